// Reciprocal-rank fusion of the vector and keyword rankings into the final scored hits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "search/ranked.h"

namespace vorn::search {

/// The rank constant the index fuses with.
inline constexpr std::uint32_t RRF_K = 30;

/// A ranked list with a label ("embedding", "keyword"); the label takes no part in fusion.
struct NamedList {
    std::string name;
    Ranked list;
};

/// Fuses any number of lists per side by weighted reciprocal rank: the vector side weighs
/// alpha and the keyword side 1 - alpha (alpha clamped to [0, 1]; a side of weight 0 is left
/// out). Returns the best top_k positions, scores rescaled so that rank 1 at full weight is 1.
Ranked reciprocal_rank_fusion(std::span<const NamedList> vector_lists,
                              std::span<const NamedList> keyword_lists, std::size_t top_k,
                              std::uint32_t k, float alpha);

/// Fuses one vector and one keyword list over the union of their positions; a position found
/// by one side only gets that side's term alone. Equal values come out by ascending position.
Ranked reciprocal_rank_fusion_hybrid_union(const Ranked& vector, const Ranked& keyword,
                                           std::size_t top_k, std::uint32_t k, float alpha);

}  // namespace vorn::search
