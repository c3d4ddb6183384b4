/*
 * Finds, for one query or many, the k rows of a row-major float matrix with the highest dot
 * product, over all rows or over a list of positions, skipping rows that an optional accept test
 * turns down. Many-query calls are split into groups by rank_in_passes, and every matrix path
 * except rank_rows_shared meets in rank_source, which handles k = 0 and decides whether to slice.
 * rank_range then either scans on the calling thread or runs a TBB parallel_reduce in which each
 * SliceBest keeps its own TopK per query and the slices merge. scan scores blocks of BLOCK_ROWS
 * rows at a time and offers them to each query's TopK.
 */
#include "search/vector_search.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/worker_pool.h"
#include "search/dot.h"
#include "search/vector_search_internal.h"

namespace vorn::search {

namespace {

// Rows scored per kernel call: the scores stay in L1 and the dispatch is paid once per block.
constexpr std::size_t BLOCK_ROWS = 64;
// Fewest multiply-adds per slice of a parallel scan (about 1 MB of vectors).
constexpr std::size_t SLICE_WORK = std::size_t{1} << 18;

// Fewest queries for which the many-query kernel beats scoring each query on its own (CPU time
// per query on 100,000 x 384: at 4 and 8 queries each on its own took 0.6x and 0.85x of the
// kernel's, at 16 1.2x).
constexpr std::size_t MANY_KERNEL_QUERIES = 12;

using Queries = std::span<const float* const>;

// The rows a scan scores: all of them, or only those listed (ascending positions).
struct AllRows {
    VectorRows rows;

    std::size_t size() const { return rows.rows; }
    std::size_t position(std::size_t i) const { return i; }
    // scores[q * count + r] for the rows [begin, begin + count) and queries[q].
    void score(std::size_t begin, std::size_t count, Queries queries, float* scores) const {
        // Rows lie one after another, dimension floats each, so the rows [begin, begin + count)
        // start begin * dimension floats in.
        const float* block = rows.data + begin * rows.dimension;
        // Below MANY_KERNEL_QUERIES each query calls the one-query kernel on the same block; from
        // that count on, one call scores every query.
        if (queries.size() < MANY_KERNEL_QUERIES) {
            // The block stays in the fast caches from one query to the next.
            for (std::size_t q = 0; q < queries.size(); ++q)
                dot_product_rows(block, count, rows.dimension, queries[q], scores + q * count);
        } else {
            dot_product_rows_many(block, count, rows.dimension, queries.data(), queries.size(),
                                  scores);
        }
    }
};

struct ListedRows {
    VectorRows rows;
    std::span<const std::uint32_t> listed;

    std::size_t size() const { return listed.size(); }
    // i counts within listed; the returned position is the row's place in the matrix, which is
    // what TopK records.
    std::size_t position(std::size_t i) const { return listed[i]; }
    // The listed kernel reads the rows named by listed[begin, begin + count) straight from the
    // matrix, with one call per query.
    void score(std::size_t begin, std::size_t count, Queries queries, float* scores) const {
        for (std::size_t q = 0; q < queries.size(); ++q) {
            dot_product_listed_rows(rows.data, listed.data() + begin, count, rows.dimension,
                                    queries[q], scores + q * count);
        }
    }
};

// Offers the source's rows [begin, end) to each query's best k, best[q] for queries[q], which
// accepts the rows that accept_of(q) accepts.
template <class Source, class AcceptOf>
void scan(const Source& source, Queries queries, std::size_t begin, std::size_t end,
          std::span<TopK> best, const AcceptOf& accept_of) {
    // One query uses the stack buffer. Several share a heap buffer of BLOCK_ROWS scores per query,
    // laid out query by query with stride count, which never exceeds BLOCK_ROWS.
    float one[BLOCK_ROWS];
    std::vector<float> many;
    if (queries.size() > 1) many.resize(queries.size() * BLOCK_ROWS);
    float* const scores = queries.size() > 1 ? many.data() : one;
    for (std::size_t start = begin; start < end; start += BLOCK_ROWS) {
        // The last block may be short: with begin 0 and end 150, the blocks hold 64, 64 and 22
        // rows.
        const std::size_t count = std::min(BLOCK_ROWS, end - start);
        source.score(start, count, queries, scores);
        for (std::size_t q = 0; q < queries.size(); ++q) {
            const float* own = scores + q * count;
            // Once the best k are found, most blocks hold no score that could enter: one
            // maximum of their keys (which vectorises) passes them over.
            std::int32_t top = std::numeric_limits<std::int32_t>::min();
            for (std::size_t r = 0; r < count; ++r) top = std::max(top, total_order_key(own[r]));
            // A block whose highest key is below this query's floor() is passed over without
            // calling accept on any of its rows.
            if (top < best[q].floor()) continue;
            // accept_of may return a reference or a fresh lambda, as rank_rows_shared's does;
            // binding the result to a const reference keeps a returned temporary alive through the
            // loop.
            const auto& accept = accept_of(q);
            for (std::size_t r = 0; r < count; ++r)
                best[q].offer(own[r], source.position(start + r), accept);
        }
    }
}

// The parallel_reduce body: each slice keeps its own best per query, and the halves merge.
template <class Source, class AcceptOf>
class SliceBest {
  public:
    // Starts one empty TopK per capacity, so best_[q] belongs to queries[q].
    SliceBest(const Source& source, Queries queries, std::span<const std::size_t> capacities,
              const AcceptOf& accept_of)
        : source_(source), queries_(queries), capacities_(capacities), accept_of_(accept_of) {
        best_.reserve(capacities.size());
        for (const std::size_t capacity : capacities) best_.emplace_back(capacity);
    }
    // TBB's splitting constructor: the new body shares the source, queries and accept test but
    // starts with empty bests.
    SliceBest(SliceBest& other, tbb::split)
        : SliceBest(other.source_, other.queries_, other.capacities_, other.accept_of_) {}

    // TBB may call this on several ranges with the same body, and each call adds to the bests the
    // body already holds.
    void operator()(const tbb::blocked_range<std::size_t>& range) {
        scan(source_, queries_, range.begin(), range.end(), std::span<TopK>(best_), accept_of_);
    }
    // Folds the other slice's bests into these, query by query; both bodies were built from the
    // same capacities, so the sizes match.
    void join(SliceBest& other) {
        for (std::size_t q = 0; q < best_.size(); ++q) best_[q].merge(other.best_[q]);
    }

    std::vector<TopK>& best() { return best_; }

  private:
    // Held by reference: the source and accept_of belong to rank_range's caller and outlive the
    // reduce.
    const Source& source_;
    Queries queries_;
    std::span<const std::size_t> capacities_;
    const AcceptOf& accept_of_;
    std::vector<TopK> best_;
};

// The best capacities[q] of the source's rows [begin, end) for each of the queries.
template <class Source, class AcceptOf>
std::vector<TopK> rank_range(const Source& source, std::size_t dimension, Queries queries,
                             std::span<const std::size_t> capacities, const AcceptOf& accept_of,
                             std::size_t begin, std::size_t end, bool sliced) {
    // Unsliced, one scan over [begin, end) fills the bests on the calling thread.
    if (!sliced) {
        std::vector<TopK> best;
        best.reserve(capacities.size());
        for (const std::size_t capacity : capacities) best.emplace_back(capacity);
        scan(source, queries, begin, end, std::span<TopK>(best), accept_of);
        return best;
    }
    SliceBest<Source, AcceptOf> body(source, queries, capacities, accept_of);
    // A slice holds at least SLICE_WORK / dimension rows: with dimension 384, 262144 / 384 gives
    // 682. A dimension of 0 divides by 1, and the grain is never below one row.
    const std::size_t grain =
        std::max<std::size_t>(SLICE_WORK / std::max<std::size_t>(dimension, 1), 1);
    run_in_pool(
        [&] { tbb::parallel_reduce(tbb::blocked_range<std::size_t>(begin, end, grain), body); });
    // The body's bests hold the joined result of every slice.
    return std::move(body.best());
}

// Turns each TopK into its sorted ranking, leaving best moved-from; the rankings keep the order of
// best.
std::vector<Ranked> take_sorted(std::vector<TopK>& best) {
    std::vector<Ranked> ranked;
    ranked.reserve(best.size());
    for (TopK& one : best) ranked.push_back(std::move(one).take_sorted());
    return ranked;
}

template <class Source, class Accept>
std::vector<Ranked> rank(const Source& source, std::size_t dimension, Queries queries,
                         std::size_t k, const Accept& accept, bool sliced) {
    // Every query keeps min(k, rows) entries, so k = 10 over 4 rows gives capacity 4. All queries
    // share one accept test.
    const std::vector<std::size_t> capacities(queries.size(), std::min(k, source.size()));
    const auto accept_of = [&accept](std::size_t) -> const Accept& { return accept; };
    std::vector<TopK> best =
        rank_range(source, dimension, queries, capacities, accept_of, 0, source.size(), sliced);
    return take_sorted(best);
}

template <class Source>
std::vector<Ranked> rank_source(const Source& source, std::size_t dimension, Queries queries,
                                std::size_t k, const std::function<bool(std::size_t)>& accept,
                                ScanMode mode) {
    // With k = 0 or no rows, each query gets an empty ranking without any scan.
    if (k == 0 || source.size() == 0) return std::vector<Ranked>(queries.size());
    // The work grows with the queries that share the pass.
    const bool sliced = mode == ScanMode::sliced ||
                        (mode == ScanMode::automatic &&
                         source.size() * queries.size() >= vector_parallel_rows(dimension));
    // The sliced check weighs rows times queries: 1,000 rows and 8 queries count as 8,000 against
    // vector_parallel_rows(dimension). Without an accept test, a lambda that accepts every row is
    // passed instead, so the per-row test never goes through an empty std::function.
    if (accept) return rank(source, dimension, queries, k, accept, sliced);
    return rank(
        source, dimension, queries, k, [](std::size_t) { return true; }, sliced);
}

// rank_source for the queries in groups of QUERIES_PER_PASS, each group in passes of its own.
template <class Source>
std::vector<Ranked> rank_in_passes(const Source& source, std::size_t dimension, Queries queries,
                                   std::size_t k, const std::function<bool(std::size_t)>& accept,
                                   ScanMode mode) {
    std::vector<Ranked> ranked;
    ranked.reserve(queries.size());
    // With QUERIES_PER_PASS written as P, queries [0, P) form the first pass, [P, 2P) the next,
    // and the last group holds whatever is left; results are appended in query order.
    for (std::size_t first = 0; first < queries.size(); first += QUERIES_PER_PASS) {
        const Queries pass =
            queries.subspan(first, std::min(QUERIES_PER_PASS, queries.size() - first));
        for (Ranked& one : rank_source(source, dimension, pass, k, accept, mode))
            ranked.push_back(std::move(one));
    }
    return ranked;
}

}  // namespace

// Unlike rank_source, each query may lack an accept test (a null pointer accepts every row), the
// capacities come from the caller, and no ScanMode is consulted: slicing depends only on the
// segment's rows times the queries. It returns unsorted TopKs so the caller can merge segment
// after segment.
std::vector<TopK> rank_rows_shared(
    VectorRows rows, std::size_t begin, std::size_t end, std::span<const float* const> queries,
    std::span<const std::size_t> capacities,
    std::span<const std::function<bool(std::size_t)>* const> accepts) {
    assert(queries.size() == capacities.size() && queries.size() == accepts.size());
    assert(begin <= end && end <= rows.rows);
    // Each call builds a fresh lambda over that query's pointer.
    const auto accept_of = [accepts](std::size_t q) {
        return
            [accept = accepts[q]](std::size_t position) { return !accept || (*accept)(position); };
    };
    const bool sliced = (end - begin) * queries.size() >= vector_parallel_rows(rows.dimension);
    return rank_range(AllRows{rows}, rows.dimension, queries, capacities, accept_of, begin, end,
                      sliced);
}

// The asserts allow a null matrix or query only when there is nothing to read.
Ranked embedding_search_with(VectorRows rows, const float* query, std::size_t k,
                             const std::function<bool(std::size_t)>& accept, ScanMode mode) {
    assert(rows.data != nullptr || rows.rows == 0 || rows.dimension == 0);
    assert(query != nullptr || rows.dimension == 0);
    return std::move(
        rank_source(AllRows{rows}, rows.dimension, Queries(&query, 1), k, accept, mode).front());
}

Ranked embedding_search_listed_with(VectorRows rows, std::span<const std::uint32_t> listed,
                                    const float* query, std::size_t k,
                                    const std::function<bool(std::size_t)>& accept, ScanMode mode) {
    // Checks only the last position, which bounds all of them when listed is ascending, as
    // ListedRows expects.
    assert(listed.empty() || listed.back() < rows.rows);
    return std::move(
        rank_source(ListedRows{rows, listed}, rows.dimension, Queries(&query, 1), k, accept, mode)
            .front());
}

std::vector<Ranked> embedding_search_many_with(VectorRows rows,
                                               std::span<const float* const> queries, std::size_t k,
                                               const std::function<bool(std::size_t)>& accept,
                                               ScanMode mode) {
    assert(rows.data != nullptr || rows.rows == 0 || rows.dimension == 0);
    return rank_in_passes(AllRows{rows}, rows.dimension, queries, k, accept, mode);
}

std::vector<Ranked> embedding_search_listed_many_with(
    VectorRows rows, std::span<const std::uint32_t> listed, std::span<const float* const> queries,
    std::size_t k, const std::function<bool(std::size_t)>& accept, ScanMode mode) {
    assert(listed.empty() || listed.back() < rows.rows);
    return rank_in_passes(ListedRows{rows, listed}, rows.dimension, queries, k, accept, mode);
}

// This and the overloads below run in ScanMode::automatic, so they slice once rows times queries
// reach vector_parallel_rows(dimension).
std::vector<Ranked> embedding_search_many(VectorRows rows, std::span<const std::uint32_t> listed,
                                          std::span<const float* const> queries, std::size_t k,
                                          const std::function<bool(std::size_t)>& accept) {
    return embedding_search_listed_many_with(rows, listed, queries, k, accept, ScanMode::automatic);
}

std::vector<Ranked> embedding_search_many(VectorRows rows, std::span<const float* const> queries,
                                          std::size_t k,
                                          const std::function<bool(std::size_t)>& accept) {
    return embedding_search_many_with(rows, queries, k, accept, ScanMode::automatic);
}

Ranked embedding_search(VectorRows rows, const float* query, std::size_t k,
                        const std::function<bool(std::size_t)>& accept) {
    return embedding_search_with(rows, query, k, accept, ScanMode::automatic);
}

Ranked embedding_search(VectorRows rows, std::span<const std::uint32_t> listed, const float* query,
                        std::size_t k, const std::function<bool(std::size_t)>& accept) {
    return embedding_search_listed_with(rows, listed, query, k, accept, ScanMode::automatic);
}

// Runs apart from the matrix paths: one thread, one dot_product per row, and no blocks. A row
// whose length differs from the query's is skipped, yet it still counts toward the capacity min(k,
// rows.size()).
Ranked embedding_search(std::span<const std::vector<float>> rows, std::span<const float> query,
                        std::size_t k, const std::function<bool(std::size_t)>& accept) {
    TopK best(std::min(k, rows.size()));
    for (std::size_t position = 0; position < rows.size(); ++position) {
        const std::vector<float>& row = rows[position];
        if (row.size() != query.size()) continue;
        const float score = dot_product(row.data(), query.data(), query.size());
        // An empty accept takes the offer overload that has no test.
        if (accept) {
            best.offer(score, position, accept);
        } else {
            best.offer(score, position);
        }
    }
    return std::move(best).take_sorted();
}

}  // namespace vorn::search
