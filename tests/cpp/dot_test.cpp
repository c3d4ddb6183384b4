#include "search/dot.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <bit>
#include <cstddef>
#include <cstdint>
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

// Values of any magnitude and sign, whose sums round differently in different orders.
std::vector<float> real_floats(std::mt19937_64& random, std::size_t n) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> out(n);
    for (float& x : out) x = value(random) * static_cast<float>(1 << (random() % 12));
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

// The dot product lengths of the tests: every length up to a few vectors of the widest target,
// and lengths about the common dimensions.
std::vector<std::size_t> test_lengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    for (std::size_t n : {127, 128, 129, 383, 384, 385, 1000}) lengths.push_back(n);
    return lengths;
}

TEST(DotProduct, EqualsTheReferenceForEveryLengthAndAlignment) {
    std::mt19937_64 random(testing::test_seed("dot product"));
    const std::vector<std::size_t> lengths = test_lengths();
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

TEST(DotProduct, ManyQueriesEqualTheReferenceAndTheSingleQueryKernelBitForBit) {
    std::mt19937_64 random(testing::test_seed("dot product many"));
    constexpr std::size_t ROWS = 3;
    constexpr std::size_t MOST_QUERIES = 9;
    // Offsets in floats from a 64-byte boundary, of the rows and of the queries.
    const std::size_t offsets[][2] = {{0, 0}, {1, 0}, {0, 3}, {5, 7}, {15, 1}};
    const std::size_t query_counts[] = {0, 1, 2, 3, 4, 5, 8, MOST_QUERIES};
    const std::vector<std::size_t> lengths = test_lengths();
    const std::size_t space = ROWS * 1000 + 16;
    // Integer values are checked against the reference (exact in any order), real ones against
    // the single-query kernel, whose order of additions they must follow.
    for (const bool integers : {true, false}) {
        std::vector<std::vector<float>> values;
        for (std::size_t i = 0; i <= MOST_QUERIES; ++i) {
            values.push_back(integers ? integer_floats(random, space) : real_floats(random, space));
        }
        on_every_target([&] {
            for (const std::size_t n : lengths) {
                for (const auto& offset : offsets) {
                    const float* rows = values[0].data() + offset[0];
                    std::vector<const float*> queries;
                    for (std::size_t q = 1; q <= MOST_QUERIES; ++q)
                        queries.push_back(values[q].data() + offset[1] + q);
                    for (const std::size_t count : query_counts) {
                        std::vector<float> scores(count * ROWS, -1.0f);
                        dot_product_rows_many(rows, ROWS, n, queries.data(), count, scores.data());
                        for (std::size_t q = 0; q < count; ++q) {
                            float single[ROWS];
                            dot_product_rows(rows, ROWS, n, queries[q], single);
                            for (std::size_t r = 0; r < ROWS; ++r) {
                                const float expected =
                                    integers ? dot_product_reference(rows + r * n, queries[q], n)
                                             : single[r];
                                ASSERT_EQ(std::bit_cast<std::uint32_t>(scores[q * ROWS + r]),
                                          std::bit_cast<std::uint32_t>(expected))
                                    << "length " << n << ", offsets " << offset[0] << " and "
                                    << offset[1] << ", " << count << " queries, query " << q
                                    << ", row " << r << (integers ? ", integers" : ", reals");
                            }
                        }
                    }
                }
            }
        });
    }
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
