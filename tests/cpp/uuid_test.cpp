/*
 * Generates 1000 identifiers with uuid_v4 and requires each to be 36 characters long, with hyphens
 * at 8, 13, 18 and 23, lowercase hex elsewhere, the version digit 4 at 14, a variant digit of 8,
 * 9, a or b at 19, and no repeats.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorn {
namespace {

TEST(Uuid, IsAVersion4UuidInLowerCaseHyphenatedForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = uuid_v4();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t at = 0; at < id.size(); ++at) {
            if (at == 8 || at == 13 || at == 18 || at == 23) {
                ASSERT_EQ(id[at], '-') << id;
            } else {
                ASSERT_NE(std::string("0123456789abcdef").find(id[at]), std::string::npos) << id;
            }
        }
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace vorn
