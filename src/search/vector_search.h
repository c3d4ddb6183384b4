// Exact ranking of stored vectors by their dot product with a query vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "search/ranked.h"

namespace vorn::search {

/// Multiply-adds (rows x dimension) from which a scan is sliced across the worker pool.
constexpr std::size_t VECTOR_PARALLEL_BASE = 1536000;
/// Fewest rows that are ever sliced.
constexpr std::size_t VECTOR_PARALLEL_MIN = 500;

/// The number of rows of the given dimension from which a scan runs on the worker pool.
constexpr std::size_t vector_parallel_rows(std::size_t dimension) {
    return std::max(VECTOR_PARALLEL_BASE / std::max<std::size_t>(dimension, 1),
                    VECTOR_PARALLEL_MIN);
}

/// Stored vectors: `rows` vectors of `dimension` floats each, one after another in `data`.
struct VectorRows {
    const float* data;
    std::size_t rows;
    std::size_t dimension;
};

/// The k rows with the highest dot product with `query` (`rows.dimension` floats), best first by
/// the IEEE 754 total order, equal scores by lower position. With `accept`, only the rows it
/// accepts count; it is asked only about rows that would enter the best k found so far, possibly
/// from several pool threads at once.
Ranked embedding_search(VectorRows rows, const float* query, std::size_t k,
                        const std::function<bool(std::size_t)>& accept = nullptr);

/// For each of `queries`, what embedding_search(rows, query, k, accept) gives, ranked together
/// in shared passes over the rows: each pass reads the rows once for up to 64 queries.
std::vector<Ranked> embedding_search_many(VectorRows rows, std::span<const float* const> queries,
                                          std::size_t k,
                                          const std::function<bool(std::size_t)>& accept = nullptr);

/// As embedding_search, over the listed rows only (ascending positions below `rows.rows`): the
/// same result as accepting just those rows, without scoring the others.
Ranked embedding_search(VectorRows rows, std::span<const std::uint32_t> listed, const float* query,
                        std::size_t k, const std::function<bool(std::size_t)>& accept = nullptr);

/// For each of `queries`, what the listed-rows embedding_search gives, ranked together in shared
/// passes over the listed rows.
std::vector<Ranked> embedding_search_many(VectorRows rows, std::span<const std::uint32_t> listed,
                                          std::span<const float* const> queries, std::size_t k,
                                          const std::function<bool(std::size_t)>& accept = nullptr);

/// As embedding_search, for vectors each of its own length, scored one by one: only those as long
/// as `query` can be scored; the others are passed over.
Ranked embedding_search(std::span<const std::vector<float>> rows, std::span<const float> query,
                        std::size_t k, const std::function<bool(std::size_t)>& accept = nullptr);

}  // namespace vorn::search
