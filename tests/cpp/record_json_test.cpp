/*
 * Tests reading records from JSON and writing them, comparing each result or error in full as the
 * one string outcome<T> gives. Records are read either from objects, with keys in any order and
 * unknown keys skipped, or from arrays with a fixed number of elements, and the model may nest in
 * either form. Errors carry the problem and a 1-based line and column. Inputs are made by editing
 * one valid text, so each expected column is computed from where the edit landed.
 */
#include "core/record_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_show.h"

namespace vorn::json {
namespace {

struct Case {
    std::string json;
    std::string expected;
};

template <class T>
void expect_outcomes(const std::vector<Case>& cases) {
    // Unlike a prefix match, the whole string must agree, so the reported column is checked too.
    for (const Case& c : cases) EXPECT_EQ(outcome<T>(c.json), c.expected) << "reading: " << c.json;
}

// IndexInfo text with `replace` substituted for `original`.
std::string index_json(std::string_view original = "", std::string_view replace = "") {
    std::string text =
        R"({"id":"ix1","name":"docs","version":"3","status":"Ready","docCount":42,)"
        R"("createdAt":"2024-01-01","updatedAt":"2024-01-02","model":{"id":"mini","version":"1.0"}})";
    // Only the first occurrence is replaced: with "42" that is docCount, and with "Ready" the
    // status.
    if (!original.empty()) text.replace(text.find(original), original.size(), replace);
    return text;
}

const std::string INDEX_SHOWN = "ix1|docs|3|Ready|42|2024-01-01|2024-01-02|mini@1.0";

std::string column(const std::string& text, std::string_view at) {
    // find is 0-based and columns 1-based, so a match at index 12 gives column 13.
    return std::to_string(text.find(at) + 1);
}

TEST(RecordJson, IndexInfo) {
    const std::string no_created = index_json(R"("createdAt":"2024-01-01",)", "");
    const std::string bad_status = index_json(R"("Ready")", R"("ready")");
    const std::string duplicate = index_json(R"("name":"docs",)", R"("name":"docs","id":"ix2",)");
    const std::string negative = index_json("42", "-1");
    const std::string no_model_version = index_json(R"(,"version":"1.0")", "");
    const std::string numeric_status = index_json(R"("Ready")", "2");
    const std::string fraction = index_json("42", "4.2");
    const std::string model_string = index_json(R"({"id":"mini","version":"1.0"})", R"("mini")");
    // A missing field is reported at the closing brace of its object. For createdAt that is the
    // last character, so the column is the size. For the model's version it is the second to last,
    // since the model closes just before the outer brace. A duplicate is reported where the second
    // key starts, and a bad value where the value starts. In `"extra":[1 2]` the 2 is character
    // 13.
    expect_outcomes<IndexInfo>({
        {index_json(), INDEX_SHOWN},
        {index_json(R"("id":"ix1",)", R"("extra":{"deep":[1,{"x":null}]},"id":"ix1",)"),
         INDEX_SHOWN},
        {index_json(R"("Ready")", R"("NotStarted")"),
         "ix1|docs|3|NotStarted|42|2024-01-01|2024-01-02|mini@1.0"},
        {no_created,
         "error: missing field `createdAt` at line 1 column " + std::to_string(no_created.size())},
        {bad_status,
         "error: unknown variant `ready`, expected one of `NotStarted`, `Building`, `Ready`, "
         "`Failed` at line 1 column " +
             column(bad_status, R"("ready")")},
        {numeric_status,
         "error: invalid type: integer `2`, expected one of `NotStarted`, `Building`, `Ready`, "
         "`Failed` at line 1 column " +
             column(numeric_status, "2,")},
        {duplicate,
         "error: duplicate field `id` at line 1 column " + column(duplicate, R"("id":"ix2")")},
        {negative, "error: invalid value: integer `-1`, expected u64 at line 1 column " +
                       column(negative, "-1")},
        {fraction, "error: invalid type: floating point `4.2`, expected u64 at line 1 column " +
                       column(fraction, "4.2")},
        {no_model_version, "error: missing field `version` at line 1 column " +
                               std::to_string(no_model_version.size() - 1)},
        {model_string,
         "error: invalid type: string \"mini\", expected an object for ModelRef at line 1 column " +
             column(model_string, R"("mini")")},
        {"null", "error: invalid type: null, expected an object for IndexInfo at line 1 column 1"},
        {index_json(R"("id":"ix1",)", R"("extra":[1 2],"id":"ix1",)"),
         "error: invalid JSON: unexpected character `2` at line 1 column 13"},
    });
}

TEST(RecordJson, IndexInfoArrayForm) {
    const std::string seven = R"(["ix1","docs","3","Ready",42,"2024-01-01","2024-01-02"])";
    const std::string nine = R"(["ix1","docs","3","Ready",42,"2024-01-01","2024-01-02",)"
                             R"(["mini","1.0"],"more"])";
    // Eight elements in field order, with the model as a two-element array or an object with keys
    // in any order. Length errors are reported at the closing bracket, so the column is the size;
    // a wrong type is reported where the element starts, and 42 at the status place begins at
    // column 19.
    expect_outcomes<IndexInfo>({
        {R"(["ix1","docs","3","Ready",42,"2024-01-01","2024-01-02",["mini","1.0"]])", INDEX_SHOWN},
        {R"(["ix1","docs","3","Ready",42,"2024-01-01","2024-01-02",)"
         R"({"version":"1.0","id":"mini"}])",
         INDEX_SHOWN},
        {seven, "error: invalid length 7, expected 8 elements at line 1 column " +
                    std::to_string(seven.size())},
        {nine, "error: invalid length 9, expected 8 elements at line 1 column " +
                   std::to_string(nine.size())},
        {R"(["ix1","docs","3",42])",
         "error: invalid type: integer `42`, expected one of `NotStarted`, `Building`, `Ready`, "
         "`Failed` at line 1 column 19"},
    });
}

TEST(RecordJson, DocumentInfo) {
    // null metadata or embedding reads as absent, and integers become floats, 1 shown as 1.0.
    // 16777217 is 2^24 + 1, which a float cannot hold, so it goes to 16777216.
    // 1.000000059604644775390626 lies just above 1 + 2^-24, the midpoint between 1.0 and the next
    // float, so direct rounding gives 1.0000001, whereas a double would land on the midpoint and
    // then tie to 1.0.
    expect_outcomes<DocumentInfo>({
        {R"({"id":"d","text":"t"})", "d|t|absent|absent"},
        {R"({"id":"d","text":"t","metadata":null,"embedding":null})", "d|t|absent|absent"},
        {R"({"embedding":[0.1,1,2.5e-1],"metadata":{"k":"v"},"text":"t","id":"d"})",
         R"(d|t|{"k":"v"}|[0.1,1.0,0.25])"},
        // Each number is rounded to float directly, not through double.
        {R"({"id":"d","text":"t","embedding":[16777217,1.000000059604644775390626,3.14159265358979]})",
         "d|t|absent|[16777216.0,1.0000001,3.1415927]"},
        {R"({"id":"d","text":"t","embedding":[]})", "d|t|absent|[]"},
        {R"(["d","t",{"k":"v"},[1,2]])", R"(d|t|{"k":"v"}|[1.0,2.0])"},
        {R"(["d","t",null,null])", "d|t|absent|absent"},
        {R"(["d","t",null])", "error: invalid length 3, expected 4 elements at line 1 column 14"},
        {R"({"id":"d"})", "error: missing field `text` at line 1 column 10"},
        {R"({"id":"d","text":"t","metadata":{"k":1}})",
         "error: invalid type: integer `1`, expected a string at line 1 column 38"},
        {R"({"id":"d","text":"t","embedding":[1,null]})",
         "error: invalid type: null, expected f32 at line 1 column 37"},
        {R"({"id":"d","text":"t","embedding":{}})",
         "error: invalid type: object, expected an array of numbers at line 1 column 34"},
    });
}

TEST(RecordJson, ListOfDocuments) {
    // Elements may mix object and array form, a column inside an element counts from the start of
    // the whole text, and an object at top level is refused.
    expect_outcomes<std::vector<DocumentInfo>>({
        {"[]", "[]"},
        {R"([{"id":"a","text":"x"},["b","y",null,[1]]])", "[a|x|absent|absent,b|y|absent|[1.0]]"},
        {R"([{"id":"a","text":"x"},{"id":"b"}])",
         "error: missing field `text` at line 1 column 33"},
        {R"({"id":"a","text":"x"})",
         "error: invalid type: object, expected an array at line 1 column 1"},
    });
}

TEST(RecordJson, WritesModelRef) {
    // Quotes and newlines are escaped on writing; the read-back checks that a backslash and a
    // non-ASCII character survive.
    EXPECT_EQ(to_json(ModelRef{"mini", "1.0"}), R"({"id":"mini","version":"1.0"})");
    EXPECT_EQ(to_json(ModelRef{"a\"b", "\n"}), R"({"id":"a\"b","version":"\n"})");
    EXPECT_EQ(show(*read<ModelRef>(to_json(ModelRef{"x\\y", "é"}))), "x\\y@é");
}

TEST(RecordJson, WritesGetDocumentsOptions) {
    struct Case {
        GetDocumentsOptions options;
        std::string json;
    };
    const Case cases[] = {
        {{}, "{}"},
        {{std::vector<std::string>{}}, R"({"docIds":[]})"},
        {{std::vector<std::string>{"a", "b\""}}, R"({"docIds":["a","b\""]})"},
    };
    // An absent list writes no key, while an empty one writes "docIds":[], so the two stay
    // distinct.
    for (const Case& c : cases) EXPECT_EQ(to_json(c.options), c.json);
}

}  // namespace
}  // namespace vorn::json
