/*
 * Table-driven checks of the JSON reader. Each Case pairs a reading function with input text and
 * the one-line outcome expected from json_show.h's outcome: either the decoded value shown, or
 * "error: " followed by the reader's message. The reading functions are aliases that bind outcome
 * to one target type, so a single table can mix types. The tests cover integer ranges, rounding of
 * reals, numbers outside the grammar, strings and escapes, metadata objects with duplicate keys,
 * rules for the whole document with line and column positions, validation of values under unread
 * keys, and limits on nesting depth.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_decode.h"
#include "core/record_decoders.h"
#include "json_show.h"

namespace vorn::json {
namespace {

// read is a plain function pointer rather than a template parameter, so cases for different target
// types fit in one vector.
struct Case {
    std::string (*read)(std::string_view);
    std::string json;
    std::string expected;
};

void expect_outcomes(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // The input is streamed after a failure so that the failing row of a table can be
        // identified.
        EXPECT_EQ(c.read(c.json), c.expected) << "reading: " << c.json;
    }
}

// Every alias points to an instantiation of outcome with the same signature,
// std::string(std::string_view), which is why all of them fit in Case::read.
constexpr auto U32 = &outcome<std::uint32_t>;
constexpr auto U64 = &outcome<std::uint64_t>;
constexpr auto I64 = &outcome<std::int64_t>;
constexpr auto F32 = &outcome<float>;
constexpr auto F64 = &outcome<double>;
constexpr auto BOOL = &outcome<bool>;
constexpr auto STRING = &outcome<std::string>;
constexpr auto MAYBE_U32 = &outcome<std::optional<std::uint32_t>>;
constexpr auto U32S = &outcome<std::vector<std::uint32_t>>;
constexpr auto STRINGS = &outcome<std::vector<std::string>>;
constexpr auto FLOATS = &outcome<Vector>;
constexpr auto METADATA = &outcome<Metadata>;
constexpr auto MODEL = &outcome<ModelRef>;

// Only integer tokens within the target's range are accepted. "-0" reads as 0 even for u32, while
// a fraction or an exponent is refused as floating point even when the value is integral, as with
// 2.0 and 1e3. Inside a list the column is that of the element, so the -2 in "[1,-2]" is reported
// at column 4.
TEST(Reader, Integers) {
    expect_outcomes({
        {U32, "4294967295", "4294967295"},
        {U32, "4294967296",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
        {U32, "-1", "error: invalid value: integer `-1`, expected u32 at line 1 column 1"},
        {U32, "-0", "0"},
        {U32, "2.0", "error: invalid type: floating point `2.0`, expected u32 at line 1 column 1"},
        {U32, "1e3", "error: invalid type: floating point `1e3`, expected u32 at line 1 column 1"},
        {U32, "\"7\"", "error: invalid type: string \"7\", expected u32 at line 1 column 1"},
        {U64, "18446744073709551615", "18446744073709551615"},
        {U64, "18446744073709551616",
         "error: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 1"},
        {I64, "-9223372036854775808", "-9223372036854775808"},
        {I64, "9223372036854775808",
         "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 1"},
        {I64, "-9223372036854775809",
         "error: invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 1"},
        {I64, "null", "error: invalid type: null, expected i64 at line 1 column 1"},
        {U32S, "[1, 2,3]", "[1,2,3]"},
        {U32S, "[1,-2]", "error: invalid value: integer `-2`, expected u32 at line 1 column 4"},
    });
}

// Each decimal is rounded once, directly to the target type. 16777217 is 2^24+1, which float
// cannot hold; the tie goes to the even neighbour 16777216. 7.1e-46 is above half of the smallest
// subnormal (about 7.006e-46), so it rounds up to 1e-45 instead of to zero. Overflow gives a
// signed infinity and underflow gives a signed zero.
TEST(Reader, RealsRoundToTheNearestValue) {
    expect_outcomes({
        {F32, "0.1", "0.1"},
        {F32, "16777217", "16777216.0"},
        // Halfway between two floats once rounded to double; the decimal itself is not.
        {F32, "1.000000059604644775390626", "1.0000001"},
        {F32, "1.000000059604644775390624", "1.0"},
        {F32, "123456789012345678901234567890", "1.2345679e+29"},
        {F32, "7.1e-46", "1e-45"},
        {F32, "1e39", "inf"},
        {F32, "-1e400", "-inf"},
        {F32, "-1e-400", "-0.0"},
        {F32, "0.0000000000000000000000000000000000000000000000000000000001e-300", "0.0"},
        {F32, "1000000000000000000000000000000000000000e-10", "1e+29"},
        {F32, "[1]", "error: invalid type: array, expected f32 at line 1 column 1"},
        {F64, "0.1", "0.1"},
        {F64, "1E+2", "100.0"},
        {F64, "-0", "-0.0"},
        {F64, "1e400", "inf"},
        {F64, "true", "error: invalid type: boolean `true`, expected f64 at line 1 column 1"},
        {FLOATS, "[1, 0.5e1, -2E-1, 1.000000059604644775390626, 1e39]",
         "[1.0,5.0,-0.2,1.0000001,inf]"},
        {FLOATS, "[]", "[]"},
        {FLOATS, "[1,\"2\"]", "error: invalid type: string \"2\", expected f32 at line 1 column 4"},
        {FLOATS, "7",
         "error: invalid type: integer `7`, expected an array of numbers at line 1 column 1"},
    });
}

// Grammar errors come before type checks, so every number type gives the same message. Wrapped in
// an array, the token moves to column 2.
TEST(Reader, NumbersOutsideTheJsonGrammarAreRefusedByEveryNumberType) {
    const std::string malformed[] = {"01", "-01", "00",  "1.",   "1.e5",
                                     "-",  "1e",  "1e+", "1.5e", "1x"};
    for (const std::string& number : malformed) {
        // The column is left off here so the same prefix can be completed with column 1 for a bare
        // value and column 2 for an array element.
        const std::string refusal =
            "error: invalid JSON: invalid number `" + number + "` at line 1 ";
        for (auto read : {U32, U64, I64, F32, F64}) {
            EXPECT_EQ(read(number), refusal + "column 1") << "reading: " << number;
        }
        EXPECT_EQ(FLOATS("[" + number + "]"), refusal + "column 2") << "reading: " << number;
    }
}

// Escapes are decoded, and a surrogate pair becomes one code point. The shown form is rewritten by
// the Writer, so "\/" comes back as a plain slash. A lone high or low surrogate is refused at the
// column of its backslash.
TEST(Reader, StringsBoolsAndNull) {
    expect_outcomes({
        {STRING, R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", R"("a\"\\/\b\f\n\r\té😀")"},
        {STRING, R"("ab\x")", "error: invalid JSON: invalid escape in a string at line 1 column 4"},
        {STRING, R"("\ud800")",
         "error: invalid JSON: invalid escape in a string at line 1 column 2"},
        {STRING, R"("\udc00")",
         "error: invalid JSON: invalid escape in a string at line 1 column 2"},
        {STRING, "1", "error: invalid type: integer `1`, expected a string at line 1 column 1"},
        {BOOL, "false", "false"},
        {BOOL, "1", "error: invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {BOOL, "tru", "error: invalid JSON: invalid literal `tru` at line 1 column 1"},
        {MAYBE_U32, "null", "absent"},
        {MAYBE_U32, "3", "3"},
        {MAYBE_U32, "nul", "error: invalid JSON: invalid literal `nul` at line 1 column 1"},
        {MAYBE_U32, "\"3\"", "error: invalid type: string \"3\", expected u32 at line 1 column 1"},
    });
}

TEST(Reader, Metadata) {
    expect_outcomes({
        {METADATA, R"({"b":"2","a":"1"})", R"({"a":"1","b":"2"})"},
        {METADATA, "{}", "{}"},
        {METADATA, R"({"a":"1","a":"2"})", "error: duplicate key `a` at line 1 column 10"},
        {METADATA, R"({"\u0061":"1","a":"2"})", "error: duplicate key `a` at line 1 column 15"},
        {METADATA, R"({"a":1})",
         "error: invalid type: integer `1`, expected a string at line 1 column 6"},
        {METADATA, R"(["a"])",
         "error: invalid type: array, expected an object of strings at line 1 column 1"},
    });
}

// White space around the value is allowed. An empty or all-white document is refused without a
// position, and anything after the value is reported as trailing characters at its first column.
// End of input is reported one column past the last character, so "[1,2" (four characters) fails
// at column 5. In the second line of the multi-line case, `  "id": 7`, the 7 sits at column 9.
TEST(Reader, WholeDocument) {
    expect_outcomes({
        {U32, "", "error: invalid JSON: empty document"},
        {U32, " \n\t ", "error: invalid JSON: empty document"},
        {U32, " 7 \n", "7"},
        {U32, "1 2", "error: trailing characters at line 1 column 3"},
        {U32S, "[1] ]", "error: trailing characters at line 1 column 5"},
        {U32S, "[1],[2]", "error: trailing characters at line 1 column 4"},
        {STRING, "\"a\" x", "error: trailing characters at line 1 column 5"},
        {MODEL, R"({"id":"m","version":"1"}})", "error: trailing characters at line 1 column 25"},
        {MODEL, R"({"id":"m","version":"1"} {})", "error: trailing characters at line 1 column 26"},
        {U32S, "[1,2", "error: invalid JSON: unexpected end of input at line 1 column 5"},
        {U32S, "]", "error: invalid JSON: unexpected character `]` at line 1 column 1"},
        {U32S, "[1 2]", "error: invalid JSON: unexpected character `2` at line 1 column 4"},
        {U32S, "[1,]", "error: invalid JSON: unexpected character `]` at line 1 column 4"},
        {U32S, "[,1]", "error: invalid JSON: unexpected character `,` at line 1 column 2"},
        {U32S, "[1}", "error: invalid JSON: unexpected character `}` at line 1 column 3"},
        {MODEL, "{\n  \"id\": 7}",
         "error: invalid type: integer `7`, expected a string at line 2 column 9"},
        // Columns count characters: é is two bytes.
        {MODEL, R"({"id":"é","version":1})",
         "error: invalid type: integer `1`, expected a string at line 1 column 21"},
        {STRINGS, "[\"a\tb\"]",
         "error: invalid JSON: control character in a string at line 1 column 4"},
        {STRINGS, "[\"ok\", \"abc]", "error: invalid JSON: unterminated string at line 1 column 8"},
        {STRINGS, "[\"\xff\"]", "error: invalid JSON: invalid UTF-8 at line 1 column 3"},
        {STRINGS, "[\"\xc0\xaf\"]", "error: invalid JSON: invalid UTF-8 at line 1 column 3"},
    });
}

// A ModelRef with `value` under a key it does not read: the value must still be valid JSON.
std::string with_ignored(std::string_view value) {
    // The prefix `{"id":"m","x":` is 14 characters long, so the inserted value always begins at
    // column 15.
    return R"({"id":"m","x":)" + std::string(value) + R"(,"version":"1"})";
}
// This is the column of the value's first character inside with_ignored, and column offsets in the
// refusal table are added to it.
constexpr int IGNORED_COLUMN = 15;

// A value under a key the record never reads must still pass the full grammar. Valid ones leave
// the record decoding to "m@1", which is the id and version joined by "@".
TEST(Reader, ValidatesValuesNobodyReads) {
    const char* valid[] = {
        "0",
        "-0.5e+3",
        "1E400",
        R"("")",
        R"("\u00e9\"\\\ud83d\ude00")",
        "true",
        "null",
        R"([[], {}, {"k": [null, true, false, "s", 1.5]}])",
    };
    for (const char* value : valid) {
        EXPECT_EQ(outcome<ModelRef>(with_ignored(value)), "m@1") << "ignored: " << value;
    }
    struct Refused {
        const char* value;
        const char* message;
        int column;  // from the start of the value
    };
    const Refused refused[] = {
        {"01", "invalid number `01`", 0},
        {"1.", "invalid number `1.`", 0},
        {"-", "invalid number `-`", 0},
        {"1e", "invalid number `1e`", 0},
        {"0x1", "invalid number `0x1`", 0},
        {"2a", "invalid number `2a`", 0},
        {".5", "unexpected character `.`", 0},
        {"+1", "unexpected character `+`", 0},
        {"NaN", "unexpected character `N`", 0},
        {"tru", "invalid literal `tru`", 0},
        {"nulll", "invalid literal `nulll`", 0},
        {R"("\x")", "invalid escape in a string", 1},
        {R"(["ok", "\ud800"])", "invalid escape in a string", 8},
        {R"({"\q": 1})", "invalid escape in a string", 2},
        {"[1 2]", "unexpected character `2`", 3},
        {"[1,]", "unexpected character `]`", 3},
        {"[}", "unexpected character `}`", 1},
        {R"({"a" 1})", "unexpected character `1`", 5},
        {R"({"a":1,})", "unexpected character `}`", 7},
        {R"({1:2})", "unexpected character `1`", 1},
        {R"({"a":[1,2}})", "unexpected character `}`", 9},
    };
    // The expected message is built from the ignored value's start column plus the case's own
    // offset.
    for (const Refused& r : refused) {
        const std::string expected = "error: invalid JSON: " + std::string(r.message) +
                                     " at line 1 column " +
                                     std::to_string(IGNORED_COLUMN + r.column);
        EXPECT_EQ(outcome<ModelRef>(with_ignored(r.value)), expected) << "ignored: " << r.value;
    }
}

// At 100000 levels, typed targets fail with a type error at the second bracket, long before any
// depth limit is reached.
TEST(Reader, DeepNestingIsRefusedWithoutCrashing) {
    const std::string deep(100000, '[');
    const std::string balanced = [] { return std::string(1023, '[') + std::string(1023, ']'); }();
    expect_outcomes({
        {FLOATS, deep, "error: invalid type: array, expected f32 at line 1 column 2"},
        {MODEL, deep, "error: invalid type: array, expected a string at line 1 column 2"},
        // The record is level 1; 1023 brackets inside it reach the parser's limit of 1024.
        {MODEL, with_ignored(balanced), "m@1"},
        {MODEL, with_ignored("[" + balanced + "]"),
         "error: nesting deeper than 1024 levels at line 1 column " +
             std::to_string(IGNORED_COLUMN + 1023)},
        {MODEL, with_ignored(deep),
         "error: nesting deeper than 1024 levels at line 1 column " +
             std::to_string(IGNORED_COLUMN + 1023)},
    });
}

}  // namespace
}  // namespace vorn::json
