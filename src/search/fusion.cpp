#include "search/fusion.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "search/rank_heap.h"

namespace vorn::search {
namespace {

// A NaN alpha stays NaN: every comparison with it is false, so the one-sided fusion gives
// weight to neither side and the union gives NaN values.
float clamp_weight(float alpha) {
    if (alpha < 0.0f) return 0.0f;
    if (alpha > 1.0f) return 1.0f;
    return alpha;
}

// 1 / (k + rank) in 32-bit floats; the rank is 1-based.
float reciprocal_rank(std::uint32_t k, std::size_t rank) {
    const float denominator = static_cast<float>(k) + static_cast<float>(rank);
    return 1.0f / denominator;
}

// Orders the fused values best first (equal values by lower position, so that the output never
// depends on hashing), keeps top_k and rescales by 1 / (1 / (k + 1)), so that a first rank at full
// weight scores exactly 1.
Ranked best_rescaled(const Ranked& fused, std::size_t top_k, std::uint32_t k) {
    RankHeap<ByScore> kept(std::min(top_k, fused.size()));
    for (const Scored& hit : fused) kept.offer(hit.score, hit.position);
    Ranked best = std::move(kept).take_sorted();
    const float unit = 1.0f / (static_cast<float>(k) + 1.0f);
    for (Scored& hit : best) hit.score = hit.score / unit;
    return best;
}

}  // namespace

Ranked reciprocal_rank_fusion(std::span<const NamedList> vector_lists,
                              std::span<const NamedList> keyword_lists, std::size_t top_k,
                              std::uint32_t k, float alpha) {
    if (top_k == 0) return {};
    const float h = clamp_weight(alpha);
    Ranked fused;
    std::unordered_map<std::size_t, std::size_t> slot_of;
    auto add_side = [&](std::span<const NamedList> lists, float weight) {
        for (const NamedList& named : lists) {
            for (std::size_t i = 0; i < named.list.size(); ++i) {
                const std::size_t position = named.list[i].position;
                auto [it, inserted] = slot_of.try_emplace(position, fused.size());
                if (inserted) fused.push_back({position, 0.0f});
                const float term = weight * reciprocal_rank(k, i + 1);
                fused[it->second].score = fused[it->second].score + term;
            }
        }
    };
    if (h > 0.0f) add_side(vector_lists, h);
    if (h < 1.0f) add_side(keyword_lists, 1.0f - h);
    return best_rescaled(fused, top_k, k);
}

Ranked reciprocal_rank_fusion_hybrid_union(const Ranked& vector, const Ranked& keyword,
                                           std::size_t top_k, std::uint32_t k, float alpha) {
    if (top_k == 0) return {};
    const float h = clamp_weight(alpha);
    struct Ranks {
        std::size_t position;
        std::optional<std::size_t> vector;
        std::optional<std::size_t> keyword;
    };
    std::vector<Ranks> table;
    std::unordered_map<std::size_t, std::size_t> slot_of;
    auto entry = [&](std::size_t position) -> Ranks& {
        auto [it, inserted] = slot_of.try_emplace(position, table.size());
        if (inserted) table.push_back({position, std::nullopt, std::nullopt});
        return table[it->second];
    };
    for (std::size_t i = 0; i < vector.size(); ++i) entry(vector[i].position).vector = i + 1;
    for (std::size_t i = 0; i < keyword.size(); ++i) entry(keyword[i].position).keyword = i + 1;

    Ranked fused;
    fused.reserve(table.size());
    for (const Ranks& ranks : table) {
        const float vector_term = ranks.vector ? h * reciprocal_rank(k, *ranks.vector) : 0.0f;
        const float keyword_term =
            ranks.keyword ? (1.0f - h) * reciprocal_rank(k, *ranks.keyword) : 0.0f;
        fused.push_back({ranks.position, vector_term + keyword_term});
    }
    return best_rescaled(fused, top_k, k);
}

}  // namespace vorn::search
