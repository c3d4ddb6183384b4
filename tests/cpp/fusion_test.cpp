/*
 * Checks reciprocal rank fusion: reciprocal_rank_fusion over named lists for a vector side and a
 * keyword side, and the hybrid union over one list per side, both weighted by alpha. Inputs come
 * from ranked, which lists positions best first with falling scores, and results are compared by
 * position and by exact float score. The expected values fit a term of 1/31 for rank 1 and 1/32
 * for rank 2, with each score divided by the rank-1 term.
 */
#include "search/fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vorn::search {
namespace {

// A ranked list of the given positions, best first; fusion ignores the scores.
Ranked ranked(std::vector<std::size_t> positions) {
    Ranked list;
    float score = 100.0f;
    // The post-decrement hands out 100, 99, 98 and so on, so every input list is strictly sorted.
    for (std::size_t position : positions) list.push_back({position, score--});
    return list;
}

std::vector<std::size_t> positions_of(const Ranked& hits) {
    std::vector<std::size_t> positions;
    for (const Scored& hit : hits) positions.push_back(hit.position);
    return positions;
}

const Ranked TEN = ranked({40, 41, 42, 43, 44, 45, 46, 47, 48, 49});

TEST(ReciprocalRankFusion, OneSidedScoresByRank) {
    struct Case {
        const char* name;
        float alpha;
        bool vector_side;
    };
    const Case cases[] = {
        {"vector, alpha 1", 1.0f, true},     {"vector, alpha above 1", 7.5f, true},
        {"keyword, alpha 0", 0.0f, false},   {"keyword, alpha below 0", -3.0f, false},
        {"keyword, alpha -0", -0.0f, false},
    };
    // The fused scores of ranks 1, 2, 3 and 10 as 32-bit floats, widened exactly.
    const std::pair<std::size_t, double> expected[] = {
        {0, 1.0}, {1, 0.96875}, {2, 0.9393939971923828}, {9, 0.7750000357627869}};
    // 0.96875 is 31/32, the rank-2 term over the rank-1 term, and 0.775 is 31/40 for rank 10. The
    // values are the same for every alpha in the table, so a lone side's scores do not scale with
    // the weight.
    for (const Case& c : cases) {
        const std::vector<NamedList> lists = {{c.vector_side ? "embedding" : "keyword", TEN}};
        // The other side gets no lists at all.
        const std::span<const NamedList> none;
        const Ranked hits = c.vector_side ? reciprocal_rank_fusion(lists, none, 10, RRF_K, c.alpha)
                                          : reciprocal_rank_fusion(none, lists, 10, RRF_K, c.alpha);
        ASSERT_EQ(positions_of(hits), positions_of(TEN)) << c.name;
        for (const auto& [rank, score] : expected) {
            EXPECT_EQ(static_cast<double>(hits[rank].score), score) << c.name << ", rank " << rank;
        }
    }
}

TEST(ReciprocalRankFusion, ASideOfWeightZeroIsLeftOut) {
    const std::vector<NamedList> vector = {{"embedding", ranked({1, 2})}};
    const std::vector<NamedList> keyword = {{"keyword", ranked({3, 4})}};
    EXPECT_EQ(positions_of(reciprocal_rank_fusion(vector, keyword, 10, RRF_K, 1.0f)),
              (std::vector<std::size_t>{1, 2}));
    // Alpha 1 leaves out the keyword list and alpha 0 the vector list, so each result holds only
    // the weighted side's positions.
    EXPECT_EQ(positions_of(reciprocal_rank_fusion(vector, keyword, 10, RRF_K, 0.0f)),
              (std::vector<std::size_t>{3, 4}));
    // A NaN weight gives weight to neither side.
    EXPECT_TRUE(
        reciprocal_rank_fusion(vector, keyword, 10, RRF_K, std::numeric_limits<float>::quiet_NaN())
            .empty());
}

TEST(ReciprocalRankFusion, ListsOfOneSideAddUp) {
    const std::vector<NamedList> vector = {{"a", ranked({5, 6})}, {"b", ranked({6})}};
    // Position 6 is second in list a and first in list b, so it scores (1/32 + 1/31) / (1/31),
    // about 2.03. Position 5, first in a only, scores 1. Scores thus add up across one side's
    // lists and are not capped at 1.
    const Ranked hits = reciprocal_rank_fusion(vector, {}, 10, RRF_K, 1.0f);
    ASSERT_EQ(positions_of(hits), (std::vector<std::size_t>{6, 5}));
    const float second_plus_first = 1.0f / 32.0f + 1.0f / 31.0f;
    EXPECT_EQ(hits[0].score, second_plus_first / (1.0f / 31.0f));
}

// With alpha 0.8, a score is 0.8 times the vector term plus 0.2 times the keyword term, each over
// the rank-1 term. Second by vector and first by keyword gives 0.8 × 31/32 + 0.2 = 0.975, and the
// reverse gives 0.8 + 0.2 × 31/32 = 0.99375, both rounded to floats.
TEST(HybridUnionFusion, WeighsEachSideByAlpha) {
    struct Case {
        const char* name;
        Ranked vector;
        Ranked keyword;
        double expected;  // the score of position 7, a 32-bit float widened exactly
    };
    const Case cases[] = {
        {"first on both sides", ranked({7}), ranked({7}), 1.0},
        {"first by vector only", ranked({7}), ranked({}), 0.800000011920929},
        {"first by keyword only", ranked({}), ranked({7}), 0.19999998807907104},
        {"second by vector, first by keyword", ranked({1, 7}), ranked({7}), 0.9750000238418579},
        {"first by vector, second by keyword", ranked({7}), ranked({1, 7}), 0.9937499761581421},
    };
    for (const Case& c : cases) {
        const Ranked hits =
            reciprocal_rank_fusion_hybrid_union(c.vector, c.keyword, 10, RRF_K, 0.8f);
        ASSERT_FALSE(hits.empty()) << c.name;
        EXPECT_EQ(hits[0].position, 7u) << c.name;
        EXPECT_EQ(static_cast<double>(hits[0].score), c.expected) << c.name;
    }
}

TEST(HybridUnionFusion, EqualValuesComeOutByAscendingPosition) {
    struct Case {
        const char* name;
        Ranked vector;
        Ranked keyword;
        float alpha;
        std::vector<std::size_t> expected;
    };
    const Case cases[] = {
        {"one per side", ranked({9}), ranked({3}), 0.5f, {3, 9}},
        {"crossed ranks", ranked({8, 2}), ranked({2, 8}), 0.5f, {2, 8}},
        {"ties behind a leader", ranked({5, 30, 10}), ranked({5, 20, 1}), 0.5f, {5, 20, 30, 1, 10}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(positions_of(
                      reciprocal_rank_fusion_hybrid_union(c.vector, c.keyword, 10, RRF_K, c.alpha)),
                  c.expected)
            << c.name;
    }
}

// A top_k of 0, lists that are empty, or no lists at all give an empty result from both functions.
TEST(Fusion, NothingToFuseGivesNoHits) {
    const std::vector<NamedList> lists = {{"embedding", TEN}};
    const std::vector<NamedList> empty_lists = {{"embedding", {}}};
    EXPECT_TRUE(reciprocal_rank_fusion(lists, lists, 0, RRF_K, 0.5f).empty());
    EXPECT_TRUE(reciprocal_rank_fusion(empty_lists, empty_lists, 5, RRF_K, 0.5f).empty());
    EXPECT_TRUE(reciprocal_rank_fusion({}, {}, 5, RRF_K, 0.5f).empty());
    EXPECT_TRUE(reciprocal_rank_fusion_hybrid_union(TEN, TEN, 0, RRF_K, 0.5f).empty());
    EXPECT_TRUE(reciprocal_rank_fusion_hybrid_union({}, {}, 5, RRF_K, 0.5f).empty());
}

// With one list at alpha 1, a top_k of 3 keeps the first three positions in their given order, not
// sorted by position.
TEST(Fusion, CutsToTopKInInputOrder) {
    const Ranked input = ranked({12, 3, 40, 5, 6, 7, 8, 9, 10, 11});
    const std::vector<NamedList> lists = {{"embedding", input}};
    const std::vector<std::size_t> first_three = {12, 3, 40};
    EXPECT_EQ(positions_of(reciprocal_rank_fusion(lists, {}, 3, RRF_K, 1.0f)), first_three);
    EXPECT_EQ(positions_of(reciprocal_rank_fusion_hybrid_union(input, {}, 3, RRF_K, 1.0f)),
              first_three);
}

// A NaN alpha still yields all three distinct positions, each with a NaN score, whereas the
// named-list function returns nothing for a NaN weight.
TEST(HybridUnionFusion, NaNAlphaGivesNaNScoresWithoutFailing) {
    const Ranked hits = reciprocal_rank_fusion_hybrid_union(
        ranked({1, 2}), ranked({2, 3}), 10, RRF_K, std::numeric_limits<float>::quiet_NaN());
    ASSERT_EQ(hits.size(), 3u);
    for (const Scored& hit : hits) EXPECT_TRUE(std::isnan(hit.score)) << hit.position;
}

}  // namespace
}  // namespace vorn::search
