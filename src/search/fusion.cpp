#include "search/fusion.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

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

// Ties go to the lower position, so that the output never depends on hashing.
bool ranks_before(const Scored& a, const Scored& b) {
    const auto key_a = total_order_key(a.score);
    const auto key_b = total_order_key(b.score);
    return key_a != key_b ? key_a > key_b : a.position < b.position;
}

// Orders the fused values best first, keeps top_k and rescales by 1 / (1 / (k + 1)), so that a
// first rank at full weight scores exactly 1.
Ranked best_rescaled(Ranked fused, std::size_t top_k, std::uint32_t k) {
    if (top_k < fused.size()) {
        std::partial_sort(fused.begin(), fused.begin() + static_cast<std::ptrdiff_t>(top_k),
                          fused.end(), ranks_before);
        fused.resize(top_k);
    } else {
        std::sort(fused.begin(), fused.end(), ranks_before);
    }
    const float unit = 1.0f / (static_cast<float>(k) + 1.0f);
    for (Scored& hit : fused) hit.score = hit.score / unit;
    return fused;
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
    return best_rescaled(std::move(fused), top_k, k);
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
    return best_rescaled(std::move(fused), top_k, k);
}

}  // namespace vorn::search
