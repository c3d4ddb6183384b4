/*
 * Checks the embedding search functions against brute_force, which scores every row with the
 * scalar reference kernel, sorts fully and keeps the first k accepted rows. Results are compared
 * as position and score-bit pairs, so a matching order is not enough: every score must also match
 * bit for bit. Each case runs in all three scan modes, both with an accept filter and with an
 * explicit row list, and each batched query must equal its own sequential search. Further tests
 * pin down lazy filter calls, the float total order, TopK itself and searching from inside
 * fork_join.
 */
#include "search/vector_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "core/worker_pool.h"
#include "search/dot_internal.h"
#include "search/vector_search_internal.h"
#include "test_seed.h"

namespace vorn::search {
namespace {

using Accept = std::function<bool(std::size_t)>;

constexpr float INF = std::numeric_limits<float>::infinity();
// The trailing underscore keeps this name clear of the NAN macro from <cmath>.
constexpr float NAN_ = std::numeric_limits<float>::quiet_NaN();

// Owns row-major floats; view() points into data, so a view stays valid only while its Matrix
// lives unchanged.
struct Matrix {
    std::vector<float> data;
    std::size_t rows;
    std::size_t dimension;
    VectorRows view() const { return {data.data(), rows, dimension}; }
};

// Small integer components: scores are exact in any summation order, and many of them tie.
Matrix integer_matrix(std::mt19937_64& random, std::size_t rows, std::size_t dimension) {
    // With components in -3..3 and dimension 384, every score is an integer of magnitude at most 3
    // * 3 * 384 = 3456, far below 2^24, so each partial sum is exact in float.
    std::uniform_int_distribution<int> value(-3, 3);
    Matrix m{std::vector<float>(rows * dimension), rows, dimension};
    for (float& x : m.data) x = static_cast<float>(value(random));
    return m;
}

// Ranks every row with the scalar kernel and a full sort, then keeps the first k accepted.
Ranked brute_force(VectorRows rows, const float* query, std::size_t k, const Accept& accept) {
    Ranked all;
    for (std::size_t i = 0; i < rows.rows; ++i) {
        all.push_back(
            {i, dot_product_reference(rows.data + i * rows.dimension, query, rows.dimension)});
    }
    // A descending total-order key gives NaNs and signed zeros fixed ranks; equal keys put the
    // lower position first, which is the tie rule every search result must reproduce.
    std::sort(all.begin(), all.end(), [](const Scored& a, const Scored& b) {
        const auto ka = total_order_key(a.score);
        const auto kb = total_order_key(b.score);
        return ka > kb || (ka == kb && a.position < b.position);
    });
    Ranked kept;
    for (const Scored& s : all) {
        // The size check comes before the filter, so k of 0 keeps nothing and never calls accept;
        // a null accept keeps every row.
        if (kept.size() == k) break;
        if (!accept || accept(s.position)) kept.push_back(s);
    }
    return kept;
}

// Positions with the bits of their scores: comparable, and printed by the test framework.
std::vector<std::pair<std::size_t, std::uint32_t>> bits(const Ranked& ranked) {
    std::vector<std::pair<std::size_t, std::uint32_t>> out;
    for (const Scored& s : ranked)
        out.emplace_back(s.position, std::bit_cast<std::uint32_t>(s.score));
    return out;
}

const char* mode_name(ScanMode mode) {
    switch (mode) {
        case ScanMode::automatic:
            return "automatic";
        case ScanMode::sequential:
            return "sequential";
        case ScanMode::sliced:
            return "sliced";
    }
    return "?";
}

TEST(EmbeddingSearch, EqualsRankingEverythingThenKeepingTheFirstAccepted) {
    std::mt19937_64 random(testing::test_seed("embedding search"));
    struct Case {
        std::size_t rows;
        std::size_t dimension;
        std::size_t k;
    };
    // Cases include no rows, k of 0, k above the row count, k equal to it, 3999 and 4000 rows, a
    // dimension of 1 and a dimension of 0.
    const Case cases[] = {
        {0, 4, 3},      {1, 4, 1},       {10, 384, 0},    {10, 384, 3},    {10, 384, 10},
        {10, 384, 11},  {3999, 384, 10}, {4000, 384, 10}, {4000, 384, 1},  {4000, 384, 4000},
        {2500, 7, 100}, {600, 1, 50},    {600, 0, 7},     {5000, 3, 5000},
    };
    struct Filter {
        const char* name;
        Accept accept;
    };
    // 'every tenth' accepts positions ending in 3, 'nothing' must always yield an empty result,
    // and 'first 1000 positions' only cuts the cases that have more rows.
    const Filter filters[] = {
        {"none", nullptr},
        {"every tenth", [](std::size_t i) { return i % 10 == 3; }},
        {"nothing", [](std::size_t) { return false; }},
        {"first 1000 positions", [](std::size_t i) { return i < 1000; }},
    };
    for (const Case& c : cases) {
        const Matrix m = integer_matrix(random, c.rows, c.dimension);
        const Matrix query = integer_matrix(random, 1, c.dimension);
        for (const Filter& f : filters) {
            // The expected ranking depends only on the case and the filter, so it is built once
            // and compared against all three scan modes.
            const Ranked expected = brute_force(m.view(), query.data.data(), c.k, f.accept);
            for (const ScanMode mode :
                 {ScanMode::automatic, ScanMode::sequential, ScanMode::sliced}) {
                EXPECT_EQ(
                    bits(embedding_search_with(m.view(), query.data.data(), c.k, f.accept, mode)),
                    bits(expected))
                    << c.rows << " rows of " << c.dimension << ", k " << c.k << ", filter "
                    << f.name << ", " << mode_name(mode);
                // The same rows listed instead of accepted: only they are scored.
                std::vector<std::uint32_t> listed;
                // These are the ascending positions of the accepted rows; passing them as a list
                // with no filter must rank exactly like filtering all rows.
                for (std::uint32_t i = 0; i < c.rows; ++i) {
                    if (!f.accept || f.accept(i)) listed.push_back(i);
                }
                EXPECT_EQ(bits(embedding_search_listed_with(m.view(), listed, query.data.data(),
                                                            c.k, nullptr, mode)),
                          bits(expected))
                    << c.rows << " rows of " << c.dimension << ", k " << c.k << ", listed "
                    << f.name << ", " << mode_name(mode);
            }
        }
    }
}

TEST(EmbeddingSearch, ManyQueriesRankEachAsAQueryOfItsOwn) {
    std::mt19937_64 random(testing::test_seed("embedding search many"));
    std::normal_distribution<float> normal;
    struct Case {
        std::size_t rows;
        std::size_t dimension;
        std::size_t queries;
        std::size_t k;
    };
    // Up to 64 queries share a pass; 70 take two.
    const Case cases[] = {{0, 4, 3, 3},       {10, 384, 5, 0},   {10, 384, 5, 11},
                          {700, 384, 64, 10}, {700, 17, 70, 25}, {3000, 5, 9, 3000}};
    const Accept filters[] = {nullptr, [](std::size_t i) { return i % 10 == 3; }};
    for (const Case& c : cases) {
        // Integer rows tie often; real ones round differently in every summation order.
        for (const bool integers : {true, false}) {
            // Both matrices are always drawn as integers; for the real-valued pass every component
            // is then overwritten with a standard normal draw.
            Matrix m = integer_matrix(random, c.rows, c.dimension);
            Matrix queries = integer_matrix(random, c.queries, c.dimension);
            if (!integers) {
                for (float& x : m.data) x = normal(random);
                for (float& x : queries.data) x = normal(random);
            }
            // Holds one pointer per query into queries.data, which is never resized afterwards, so
            // the pointers stay valid.
            std::vector<const float*> pointers;
            for (std::size_t q = 0; q < c.queries; ++q)
                pointers.push_back(queries.data.data() + q * c.dimension);
            for (const Accept& accept : filters) {
                for (const ScanMode mode :
                     {ScanMode::automatic, ScanMode::sequential, ScanMode::sliced}) {
                    // Each of `many` as `single` ranks its query alone.
                    const auto expect_each = [&](const std::vector<Ranked>& many,
                                                 const auto& single, const char* rows) {
                        ASSERT_EQ(many.size(), c.queries);
                        for (std::size_t q = 0; q < c.queries; ++q) {
                            // With real-valued data, bit equality holds only if the batched pass
                            // sums each score in the same order as a single sequential search.
                            EXPECT_EQ(bits(many[q]), bits(single(pointers[q])))
                                << c.rows << " rows of " << c.dimension << ", " << c.queries
                                << " queries, k " << c.k << ", query " << q << rows
                                << (accept ? ", filtered" : "") << (integers ? ", integers" : "")
                                << ", " << mode_name(mode);
                        }
                    };
                    expect_each(
                        embedding_search_many_with(m.view(), pointers, c.k, accept, mode),
                        [&](const float* query) {
                            return embedding_search_with(m.view(), query, c.k, accept,
                                                         ScanMode::sequential);
                        },
                        "");
                    // Over listed rows (every row but each seventh) likewise.
                    std::vector<std::uint32_t> listed;
                    // Drops positions 0, 7, 14 and so on; the accept filter still applies on top
                    // of the list.
                    for (std::uint32_t i = 0; i < c.rows; ++i) {
                        if (i % 7 != 0) listed.push_back(i);
                    }
                    expect_each(
                        embedding_search_listed_many_with(m.view(), listed, pointers, c.k, accept,
                                                          mode),
                        [&](const float* query) {
                            return embedding_search_listed_with(m.view(), listed, query, c.k,
                                                                accept, ScanMode::sequential);
                        },
                        ", listed");
                }
            }
        }
    }
}

TEST(EmbeddingSearch, SequentialAndSlicedScansAgree) {
    std::mt19937_64 random(testing::test_seed("sequential and sliced"));
    for (const std::size_t rows : {10, 4000}) {
        const Matrix m = integer_matrix(random, rows, 384);
        const Matrix query = integer_matrix(random, 1, 384);
        // The automatic choice must match both forced modes, at 10 rows and at 4000 rows.
        const Ranked automatic = embedding_search(m.view(), query.data.data(), 25);
        for (const ScanMode mode : {ScanMode::sequential, ScanMode::sliced}) {
            EXPECT_EQ(bits(embedding_search_with(m.view(), query.data.data(), 25, nullptr, mode)),
                      bits(automatic))
                << rows << " rows, " << mode_name(mode);
        }
    }
}

TEST(EmbeddingSearch, AsksTheFilterOnlyAboutRowsThatWouldEnter) {
    // Scores fall with the position, so after the k-th accepted row nothing can enter any more.
    const std::size_t rows = 1000;
    // Only component 0 is set, to rows - i, so row 0 scores 1000, row 40 scores 960 and row 41
    // scores 959.
    Matrix m{std::vector<float>(rows * 2, 0.0f), rows, 2};
    for (std::size_t i = 0; i < rows; ++i) m.data[i * 2] = static_cast<float>(rows - i);
    const float query[] = {1.0f, 0.0f};
    std::vector<std::size_t> asked;
    const Accept every_tenth = [&](std::size_t i) {
        asked.push_back(i);
        return i % 10 == 0;
    };
    // The filter appends to asked without a lock, so the scan is forced to run sequentially.
    const Ranked best =
        embedding_search_with(m.view(), query, 5, every_tenth, ScanMode::sequential);
    ASSERT_EQ(best.size(), 5u);
    EXPECT_EQ(best.back().position, 40u);
    // The accepted rows are 0, 10, 20, 30 and 40. Row 41 scores below the 960 of the fifth kept
    // row, so the filter is asked about rows 0 through 40 once each, in order, and never again.
    std::vector<std::size_t> first_41(41);
    std::iota(first_41.begin(), first_41.end(), 0);
    EXPECT_EQ(asked, first_41);
}

TEST(EmbeddingSearch, RanksByTheTotalOrderOfFloats) {
    // Row i scores values[i] against the query (1, 0, 0, ...).
    const float values[] = {-INF, 1.0f, -NAN_, 0.0f, INF, -1.0f, NAN_, 3e38f, -3e38f, 1e-45f};
    const std::size_t dimension = 20;
    Matrix m{std::vector<float>(std::size(values) * dimension, 0.0f), std::size(values), dimension};
    for (std::size_t i = 0; i < std::size(values); ++i) m.data[i * dimension] = values[i];
    std::vector<float> query(dimension, 0.0f);
    query[0] = 1.0f;
    // Highest first: +NaN, +infinity, 3e38, 1, the subnormal 1e-45, 0, -1, -3e38, -infinity, and
    // -NaN below everything.
    const std::size_t expected_order[] = {6, 4, 7, 1, 9, 3, 5, 8, 0, 2};
    for (const ScanMode mode : {ScanMode::sequential, ScanMode::sliced}) {
        const Ranked best = embedding_search_with(m.view(), query.data(), 10, nullptr, mode);
        ASSERT_EQ(best.size(), 10u) << mode_name(mode);
        for (std::size_t i = 0; i < best.size(); ++i) {
            EXPECT_EQ(best[i].position, expected_order[i])
                << "rank " << i << ", " << mode_name(mode);
        }
    }
}

TEST(TopK, OrdersSignedZerosNaNsAndInfinities) {
    const float scores[] = {-0.0f, 0.0f, -NAN_, NAN_, INF, -INF, 2.0f, -2.0f, 0.0f};
    // Equal scores rank by position: the +0 at 1 before the +0 at 8.
    const std::size_t expected[] = {3, 4, 6, 1, 8, 0, 7, 5, 2};
    // k runs from 0 to one past the score count, covering an empty, a partly filled, an exactly
    // full and an oversized TopK; every result must be a prefix of the full order.
    for (std::size_t k = 0; k <= std::size(scores) + 1; ++k) {
        TopK best(k);
        for (std::size_t i = 0; i < std::size(scores); ++i) {
            best.offer(scores[i], i, [](std::size_t) { return true; });
        }
        const Ranked ranked = std::move(best).take_sorted();
        ASSERT_EQ(ranked.size(), std::min(k, std::size(scores))) << "k " << k;
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            EXPECT_EQ(ranked[i].position, expected[i]) << "k " << k << ", rank " << i;
            // The stored score must keep the offered bits, including the sign of a zero or a NaN.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(ranked[i].score),
                      std::bit_cast<std::uint32_t>(scores[expected[i]]))
                << "k " << k << ", rank " << i;
        }
    }
}

// Both searches run inside pool tasks while the fork_join waits on them; each must finish and
// equal the brute-force top 10 over 6000 rows.
TEST(EmbeddingSearch, RunsInsideTheTasksOfAForkJoin) {
    std::mt19937_64 random(testing::test_seed("nested search"));
    const Matrix m = integer_matrix(random, 6000, 384);
    const Matrix query = integer_matrix(random, 1, 384);
    const Ranked expected = brute_force(m.view(), query.data.data(), 10, nullptr);
    Ranked first;
    Ranked second;
    fork_join([&] { first = embedding_search(m.view(), query.data.data(), 10); },
              [&] { second = embedding_search(m.view(), query.data.data(), 10); });
    EXPECT_EQ(bits(first), bits(expected));
    EXPECT_EQ(bits(second), bits(expected));
}

}  // namespace
}  // namespace vorn::search
