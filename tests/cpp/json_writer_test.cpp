/*
 * Tests Writer, a streaming JSON builder in which begin, end and key calls drive comma placement
 * and take hands over the text while resetting the writer. Strings are escaped only where JSON
 * requires it. f64 values follow Python's repr layout, f32 values get the shortest decimal that
 * reads back as the same float, and non-finite values become null. Random bit patterns check that
 * every finite value reads back identically through from_chars and, for floats, through the
 * reader's Vector decoding.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/json_decode.h"

namespace vorn::json {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();

std::string f64_text(double value) {
    Writer out;
    out.f64(value);
    return out.take();
}

std::string f32_text(float value) {
    Writer out;
    out.f32(value);
    return out.take();
}

// The caller never writes separators. Commas go between array elements and between object members,
// while a key is followed directly by its value, and empty nested containers still count as one
// element.
TEST(Writer, PlacesCommasBetweenMembersAndElements) {
    Writer out;
    out.begin_object();
    out.key("a");
    out.begin_array();
    out.u64(1);
    out.boolean(true);
    out.null();
    out.begin_object();
    out.end_object();
    out.begin_array();
    out.end_array();
    out.end_array();
    out.key("b");
    out.begin_object();
    out.key("c");
    out.i64(-5);
    out.key("d");
    out.i64(std::numeric_limits<std::int64_t>::min());
    out.end_object();
    out.key("e");
    out.u64(std::numeric_limits<std::uint64_t>::max());
    out.end_object();
    EXPECT_EQ(out.text(), R"({"a":[1,true,null,{},[]],"b":{"c":-5,"d":-9223372036854775808},)"
                          R"("e":18446744073709551615})");
}

// After take, the next value starts a new document: no comma, and none of the earlier text.
TEST(Writer, TakeLeavesAFreshWriter) {
    Writer out;
    out.u64(1);
    EXPECT_EQ(out.take(), "1");
    out.u64(2);
    EXPECT_EQ(out.take(), "2");
}

TEST(Writer, EscapesStrings) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f é 😀", "\"\x7f é 😀\""},
        {"", R"("")"},
    };
    for (const Case& c : cases) {
        Writer out;
        out.string(c.input);
        EXPECT_EQ(out.text(), c.expected) << "input: " << c.input;
    }
}

TEST(Writer, KeysAreEscapedLikeStrings) {
    Writer out;
    out.begin_object();
    out.key("a\"b\n");
    out.null();
    out.end_object();
    EXPECT_EQ(out.text(), R"({"a\"b\n":null})");
}

// Values whose decimal exponent lies from -4 to 15 are laid out positionally, with ".0" added to
// integral values. Other values use scientific notation with a signed exponent of at least two
// digits. So 9999999999999998.0 stays positional while 1e16 becomes "1e+16", and 0.0001 stays
// positional while 0.00001 becomes "1e-05".
TEST(Writer, F64IsLaidOutAsPythonRepr) {
    struct Case {
        double value;
        const char* repr;
    };
    // Each repr is what Python 3 prints for the same double.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {100000.0, "100000.0"},
        {0.0001, "0.0001"},
        {0.00009999999999999999, "9.999999999999999e-05"},
        {0.00001, "1e-05"},
        {1.5e-5, "1.5e-05"},
        {1e-7, "1e-07"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.7, "1234567890123456.8"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {1e22, "1e+22"},
        {1.2345e100, "1.2345e+100"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {9007199254740992.0, "9007199254740992.0"},
        {123.456, "123.456"},
        {0.001234, "0.001234"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {INF, "null"},
        {-INF, "null"},
        {NAN_, "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(f64_text(c.value), c.repr) << "expected " << c.repr;
}

// The digits are the shortest that identify the float, not those of its widened double. 0.1f as a
// double is about 0.10000000149, yet it is written "0.1". The layout rules are those of f64.
TEST(Writer, F32IsTheShortestDecimalOfTheFloat) {
    struct Case {
        float value;
        const char* repr;
    };
    const Case cases[] = {
        {0.1f, "0.1"},
        {0.3f, "0.3"},
        {1.0f, "1.0"},
        {-1.0f, "-1.0"},
        {16777216.0f, "16777216.0"},
        {33554432.0f, "33554432.0"},
        {123456.79f, "123456.79"},
        {0.0001f, "0.0001"},
        {0.00012345678f, "0.00012345678"},
        {1e-5f, "1e-05"},
        {1e15f, "1000000000000000.0"},
        {1e16f, "1e+16"},
        {7e22f, "7e+22"},
        {3.4028235e38f, "3.4028235e+38"},
        {1.1754944e-38f, "1.1754944e-38"},
        {1e-45f, "1e-45"},
        {-0.0f, "-0.0"},
        {std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(f32_text(c.value), c.repr) << "expected " << c.repr;
}

// A fresh sample on each run; VORN_TEST_SEED replays one.
std::uint64_t test_seed() {
    // The environment value is parsed as a base-10 integer. Without it, one draw from
    // random_device seeds the run.
    if (const char* given = std::getenv("VORN_TEST_SEED")) return std::strtoull(given, nullptr, 10);
    return std::random_device{}();
}

// Bits must be the unsigned integer type of the same width as Real, so that bit_cast works in both
// directions.
template <class Real, class Bits>
void expect_random_values_read_back(const char* type) {
    const std::uint64_t seed = test_seed();
    std::cout << type << " sample seed " << seed << " (rerun with VORN_TEST_SEED=" << seed << ")\n";
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<Bits> bits;
    std::vector<Real> values;
    for (int i = 0; i < 20000; ++i) {
        // Drawing raw bit patterns covers every exponent and the subnormals evenly. Infinities and
        // NaNs are skipped because the writer turns them into null.
        const Real value = std::bit_cast<Real>(bits(random));
        if (!std::isfinite(value)) continue;
        Writer out;
        if constexpr (std::is_same_v<Real, float>) {
            out.f32(value);
        } else {
            out.f64(value);
        }
        const std::string& text = out.text();
        Real back{};
        // Parsing must consume the whole text and restore identical bits, so even the sign of zero
        // has to survive.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_TRUE(ec == std::errc{} && end == text.data() + text.size()) << text;
        ASSERT_EQ(std::bit_cast<Bits>(back), std::bit_cast<Bits>(value)) << text;
        // Python must read it as a float, never as an int.
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
        values.push_back(value);
    }
    if constexpr (std::is_same_v<Real, float>) {
        // The reader rounds each decimal to float on its own: the same floats come back.
        Writer out;
        out.begin_array();
        for (float value : values) out.f32(value);
        out.end_array();
        // The whole sample is read back as one array through the reader, and elements are compared
        // bit for bit by index.
        auto read_back = read<Vector>(out.text());
        ASSERT_TRUE(read_back) << read_back.error().message;
        ASSERT_EQ(read_back->size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            ASSERT_EQ(std::bit_cast<Bits>((*read_back)[i]), std::bit_cast<Bits>(values[i]))
                << "element " << i << " written as " << f32_text(values[i]);
        }
    }
}

TEST(Writer, RandomF32ReadsBackToTheSameFloat) {
    // Writes and reads back 20000 random 32-bit patterns, the non-finite ones skipped.
    expect_random_values_read_back<float, std::uint32_t>("f32");
}

TEST(Writer, RandomF64ReadsBackToTheSameDouble) {
    expect_random_values_read_back<double, std::uint64_t>("f64");
}

}  // namespace
}  // namespace vorn::json
