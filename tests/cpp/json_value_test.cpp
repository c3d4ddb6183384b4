/*
 * Checks that to_json serialises Node trees as compact JSON. Object keys come out in byte order
 * whatever order they were inserted in, and RawJson text is spliced in verbatim. Integers keep the
 * full signed and unsigned 64-bit range, and doubles use the writer's form, so 1.0 keeps its ".0".
 * Also checks that object() returns a pointer only when the node holds an object.
 */
#include "core/json_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vorn::json {
namespace {

TEST(Node, WritesCompactJsonWithObjectKeysInByteOrder) {
    Object nested;
    nested["b"] = Node(Array{Node(1), Node(-2), Node(0.5), Node(nullptr)});
    nested["a"] = Node(true);
    Object root;
    root["z"] = Node("text \"quoted\"");
    // Byte order is case sensitive: "Z" (0x5A) sorts ahead of every lowercase key.
    root["Z"] = Node(std::uint64_t{18446744073709551615u});
    root["\xC3\xA9"] = Node(false);  // bytes above ASCII sort last
    root["m"] = Node(std::move(nested));
    // The raw text is copied unchanged into the output, including the "1.0" that the integer 1
    // elsewhere would not have.
    root["raw"] = Node(RawJson{"[1.0,{\"k\":null}]"});
    root["f"] = Node(1.0);
    root["i"] = Node(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(to_json(Node(std::move(root))),
              "{\"Z\":18446744073709551615,\"f\":1.0,\"i\":-9223372036854775808,"
              "\"m\":{\"a\":true,\"b\":[1,-2,0.5,null]},\"raw\":[1.0,{\"k\":null}],"
              "\"z\":\"text \\\"quoted\\\"\",\"\xC3\xA9\":false}");
}

TEST(Node, ScalarsAndEmptyContainers) {
    const std::pair<Node, const char*> cases[] = {
        {Node(), "null"},       {Node(0), "0"},         {Node(3u), "3"},
        {Node(0.1), "0.1"},     {Node(""), "\"\""},     {Node(Array{}), "[]"},
        {Node(Object{}), "{}"}, {Node(false), "false"}, {Node(std::string("s")), "\"s\""},
    };
    for (const auto& [node, text] : cases) EXPECT_EQ(to_json(node), text) << text;
}

TEST(Node, ObjectIsReachableOnlyForObjects) {
    // object() returns null for arrays and scalars, so callers must test the pointer before using
    // it.
    EXPECT_NE(Node(Object{}).object(), nullptr);
    EXPECT_EQ(Node(Array{}).object(), nullptr);
    EXPECT_EQ(Node(1).object(), nullptr);
}

}  // namespace
}  // namespace vorn::json
