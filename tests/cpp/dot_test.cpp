#include "search/dot.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "search/dot_internal.h"
#include "test_seed.h"

namespace vorn::search {
namespace {

// Integer values keep every partial sum exact, so any order of additions gives the same float.
std::vector<float> integer_floats(std::mt19937_64& random, std::size_t n) {
    std::uniform_int_distribution<int> value(-16, 16);
    std::vector<float> out(n);
    for (float& x : out) x = static_cast<float>(value(random));
    return out;
}

// Runs `check` once per instruction set that this CPU supports and the kernel was built for.
template <class Check>
void on_every_target(const Check& check) {
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(std::string("target ") + hwy::TargetName(target));
        check();
    }
    hwy::SetSupportedTargetsForTest(0);
}

TEST(DotProduct, EqualsTheReferenceForEveryLengthAndAlignment) {
    std::mt19937_64 random(testing::test_seed("dot product"));
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    for (std::size_t n : {127, 128, 129, 383, 384, 385, 1000}) lengths.push_back(n);
    // Offsets in floats from a 64-byte boundary, to cover unaligned loads and tails.
    const std::size_t offsets[][2] = {{0, 0}, {1, 0}, {0, 3}, {5, 7}, {15, 1}};
    const std::vector<float> a = integer_floats(random, 1100);
    const std::vector<float> b = integer_floats(random, 1100);
    on_every_target([&] {
        for (const std::size_t n : lengths) {
            for (const auto& offset : offsets) {
                const float* pa = a.data() + offset[0];
                const float* pb = b.data() + offset[1];
                ASSERT_EQ(dot_product(pa, pb, n), dot_product_reference(pa, pb, n))
                    << "length " << n << ", offsets " << offset[0] << " and " << offset[1];
            }
        }
    });
}

TEST(DotProduct, RowsScoreEachRowAgainstTheQuery) {
    std::mt19937_64 random(testing::test_seed("dot product rows"));
    struct Case {
        std::size_t rows;
        std::size_t dimension;
    };
    // Odd dimensions leave most rows unaligned.
    const Case cases[] = {{0, 8}, {1, 1}, {3, 0}, {7, 3}, {65, 17}, {130, 384}, {9, 385}};
    on_every_target([&] {
        for (const Case& c : cases) {
            const std::vector<float> rows = integer_floats(random, c.rows * c.dimension);
            const std::vector<float> query = integer_floats(random, c.dimension);
            std::vector<float> scores(c.rows, -1.0f);
            dot_product_rows(rows.data(), c.rows, c.dimension, query.data(), scores.data());
            for (std::size_t r = 0; r < c.rows; ++r) {
                ASSERT_EQ(scores[r], dot_product_reference(rows.data() + r * c.dimension,
                                                           query.data(), c.dimension))
                    << c.rows << " rows of " << c.dimension << ", row " << r;
            }
        }
    });
}

}  // namespace
}  // namespace vorn::search
