/*
 * Tests RankHeap, which keeps up to a capacity of the best-scoring positions whose key is not
 * below a floor and returns them best first. One table of cases drives two checks. The first
 * offers everything to one heap. The second splits the offers over two heaps and merges them,
 * which must select the same positions. A third test records when the accept callback is called.
 * Scores compare by total_order_key, so NaN and signed zeros have fixed places, and equal scores
 * rank the lower position first.
 */
#include "search/rank_heap.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace vorn::search {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NAN_ = std::numeric_limits<float>::quiet_NaN();
// The lowest int32, so no key lies below it and the floor refuses nothing.
constexpr std::int32_t NO_FLOOR = std::numeric_limits<std::int32_t>::min();

struct Offer {
    std::size_t position;
    float score;
};

struct Case {
    const char* name;
    std::vector<Offer> offers;
    std::size_t capacity;
    std::int32_t floor;
    std::set<std::size_t> refused;
    std::vector<std::size_t> expected;
};

const std::vector<Case>& cases() {
    // Each case lists offers, capacity, floor, refused positions and the expected positions best
    // first. In the total order case, positive NaN ranks above infinity, 0.0 above -0.0, and -NaN
    // below -infinity. In the tie case the heap is full with 8 at 2.0 and 6 at 1.0, and 5 at 1.0
    // beats 6 by its lower position. In the floor case, 0.0, -0.0 and -NaN stay out, while 1e-45
    // enters.
    static const std::vector<Case> all = {
        {"fewer offers than room", {{0, 3.0f}, {1, 1.0f}, {2, 2.0f}}, 5, NO_FLOOR, {}, {0, 2, 1}},
        {"keeps the best", {{0, 1.0f}, {1, 5.0f}, {2, 3.0f}, {3, 4.0f}}, 2, NO_FLOOR, {}, {1, 3}},
        {"equal scores by lower position, offered in any order",
         {{9, 1.0f}, {4, 1.0f}, {7, 1.0f}, {2, 0.5f}},
         2,
         NO_FLOOR,
         {},
         {4, 7}},
        {"a later equal score at a lower position displaces the worst",
         {{8, 2.0f}, {6, 1.0f}, {5, 1.0f}},
         2,
         NO_FLOOR,
         {},
         {8, 5}},
        {"no room", {{0, 1.0f}, {1, 2.0f}}, 0, NO_FLOOR, {}, {}},
        {"IEEE total order",
         {{0, -0.0f}, {1, 0.0f}, {2, -NAN_}, {3, NAN_}, {4, INF}, {5, -INF}, {6, -2.0f}},
         7,
         NO_FLOOR,
         {},
         {3, 4, 1, 0, 6, 5, 2}},
        {"keys below the floor never enter",
         {{0, 0.0f}, {1, -0.0f}, {2, 2.0f}, {3, -NAN_}, {4, 1e-45f}, {5, NAN_}},
         4,
         total_order_key(0.0f) + 1,
         {},
         {5, 2, 4}},
        {"refused positions take no room",
         {{0, 9.0f}, {1, 8.0f}, {2, 7.0f}, {3, 6.0f}},
         2,
         NO_FLOOR,
         {0, 2},
         {1, 3}},
    };
    return all;
}

std::vector<std::size_t> positions_of(const Ranked& ranked) {
    std::vector<std::size_t> positions;
    for (const Scored& hit : ranked) positions.push_back(hit.position);
    return positions;
}

float score_at(const Case& c, std::size_t position) {
    for (const Offer& offer : c.offers) {
        if (offer.position == position) return offer.score;
    }
    return 0.0f;
}

TEST(RankHeap, KeepsTheBestInRankOrder) {
    for (const Case& c : cases()) {
        RankHeap<ByScore> heap(c.capacity, c.floor);
        // Positions in `refused` are turned away by the callback and, as the last case shows, take
        // no place in the heap.
        const auto accept = [&](std::size_t position) { return !c.refused.contains(position); };
        for (const Offer& offer : c.offers) heap.offer(offer.score, offer.position, accept);
        const Ranked ranked = std::move(heap).take_sorted();
        EXPECT_EQ(positions_of(ranked), c.expected) << c.name;
        for (const Scored& hit : ranked) {
            // Compares bit patterns so that -0.0 is told from 0.0 and a NaN matches itself,
            // neither of which == would do.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(hit.score),
                      std::bit_cast<std::uint32_t>(score_at(c, hit.position)))
                << c.name << ", position " << hit.position;
        }
    }
}

TEST(RankHeap, MergingTwoHalvesEqualsOneSelection) {
    for (const Case& c : cases()) {
        const auto accept = [&](std::size_t position) { return !c.refused.contains(position); };
        // split runs up to offers.size() inclusive, so one half is empty at each end.
        for (std::size_t split = 0; split <= c.offers.size(); ++split) {
            RankHeap<ByScore> first(c.capacity, c.floor);
            RankHeap<ByScore> second(c.capacity, c.floor);
            for (std::size_t i = 0; i < c.offers.size(); ++i) {
                RankHeap<ByScore>& half = i < split ? first : second;
                half.offer(c.offers[i].score, c.offers[i].position, accept);
            }
            // Both halves hold up to the full capacity under the same floor, so merging must drop
            // the surplus exactly as a single heap would.
            first.merge(second);
            EXPECT_EQ(positions_of(std::move(first).take_sorted()), c.expected)
                << c.name << ", split at " << split;
        }
    }
}

TEST(RankHeap, AsksAboutAPositionOnlyWhenItWouldEnter) {
    RankHeap<ByScore> heap(2);
    std::vector<std::size_t> asked;
    const auto accept = [&](std::size_t position) {
        asked.push_back(position);
        return true;
    };
    // Once full with 5 and 4, the 3, the 1 and the later 4 cannot enter; the 6 can.
    const Offer offers[] = {{0, 5.0f}, {1, 4.0f}, {2, 3.0f}, {3, 1.0f}, {4, 4.0f}, {5, 6.0f}};
    for (const Offer& offer : offers) heap.offer(offer.score, offer.position, accept);
    // The callback is not asked about 2, 3 or 4, so it runs only once a score is known to rank.
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 5}));
    // Once full, floor() reports the key of the worst score kept, here 5.0 after 6 pushed out 4.
    EXPECT_EQ(heap.floor(), total_order_key(5.0f));
    EXPECT_EQ(positions_of(std::move(heap).take_sorted()), (std::vector<std::size_t>{5, 0}));
}

}  // namespace
}  // namespace vorn::search
