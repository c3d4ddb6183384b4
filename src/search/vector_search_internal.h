// The pieces of the vector ranking that tests and benchmarks reach directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "search/rank_heap.h"
#include "search/ranked.h"
#include "search/vector_search.h"

namespace vorn::search {

/// The selection of the vector side: the best scores offered, by IEEE 754 total order, then
/// lower position.
using TopK = RankHeap<ByScore>;

/// Queries that share one pass over the rows: their vectors (and the rows of a block) stay in
/// the fast caches while the rows stream by once.
constexpr std::size_t QUERIES_PER_PASS = 64;

/// For each queries[q] (at most QUERIES_PER_PASS), the best capacities[q] of the rows [begin, end)
/// that accepts[q] accepts (every row when it is null), all scored in one pass over those rows.
std::vector<TopK> rank_rows_shared(
    VectorRows rows, std::size_t begin, std::size_t end, std::span<const float* const> queries,
    std::span<const std::size_t> capacities,
    std::span<const std::function<bool(std::size_t)>* const> accepts);

/// How embedding_search scores the rows.
enum class ScanMode { automatic, sequential, sliced };

/// embedding_search with the choice between the sequential and the sliced scan forced.
Ranked embedding_search_with(VectorRows rows, const float* query, std::size_t k,
                             const std::function<bool(std::size_t)>& accept, ScanMode mode);

/// embedding_search_many with the scan forced likewise.
std::vector<Ranked> embedding_search_many_with(VectorRows rows,
                                               std::span<const float* const> queries, std::size_t k,
                                               const std::function<bool(std::size_t)>& accept,
                                               ScanMode mode);

/// The listed-rows embedding_search with the scan forced likewise.
Ranked embedding_search_listed_with(VectorRows rows, std::span<const std::uint32_t> listed,
                                    const float* query, std::size_t k,
                                    const std::function<bool(std::size_t)>& accept, ScanMode mode);

/// The listed-rows embedding_search_many with the scan forced likewise.
std::vector<Ranked> embedding_search_listed_many_with(
    VectorRows rows, std::span<const std::uint32_t> listed, std::span<const float* const> queries,
    std::size_t k, const std::function<bool(std::size_t)>& accept, ScanMode mode);

}  // namespace vorn::search
