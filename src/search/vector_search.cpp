#include "search/vector_search.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <cassert>
#include <cstddef>

#include "core/worker_pool.h"
#include "search/dot.h"
#include "search/vector_search_internal.h"

namespace vorn::search {

namespace {

// Rows scored per kernel call: the scores stay in L1 and the dispatch is paid once per block.
constexpr std::size_t BLOCK_ROWS = 64;
// Fewest multiply-adds per slice of a parallel scan (about 1 MB of vectors).
constexpr std::size_t SLICE_WORK = std::size_t{1} << 18;

// The rows a scan scores: all of them, or only those listed (ascending positions).
struct AllRows {
    VectorRows rows;

    std::size_t size() const { return rows.rows; }
    std::size_t position(std::size_t i) const { return i; }
    void score(std::size_t begin, std::size_t count, const float* query, float* scores) const {
        dot_product_rows(rows.data + begin * rows.dimension, count, rows.dimension, query, scores);
    }
};

struct ListedRows {
    VectorRows rows;
    std::span<const std::uint32_t> listed;

    std::size_t size() const { return listed.size(); }
    std::size_t position(std::size_t i) const { return listed[i]; }
    void score(std::size_t begin, std::size_t count, const float* query, float* scores) const {
        dot_product_listed_rows(rows.data, listed.data() + begin, count, rows.dimension, query,
                                scores);
    }
};

template <class Source, class Accept>
void scan(const Source& source, const float* query, std::size_t begin, std::size_t end, TopK& best,
          const Accept& accept) {
    float scores[BLOCK_ROWS];
    for (std::size_t start = begin; start < end; start += BLOCK_ROWS) {
        const std::size_t count = std::min(BLOCK_ROWS, end - start);
        source.score(start, count, query, scores);
        for (std::size_t r = 0; r < count; ++r) {
            best.offer(scores[r], source.position(start + r), accept);
        }
    }
}

// The parallel_reduce body: each slice keeps its own best k, and the halves merge.
template <class Source, class Accept>
class SliceBest {
  public:
    SliceBest(const Source& source, const float* query, std::size_t capacity, const Accept& accept)
        : source_(source), query_(query), capacity_(capacity), accept_(accept), best_(capacity) {}
    SliceBest(SliceBest& other, tbb::split)
        : SliceBest(other.source_, other.query_, other.capacity_, other.accept_) {}

    void operator()(const tbb::blocked_range<std::size_t>& range) {
        scan(source_, query_, range.begin(), range.end(), best_, accept_);
    }
    void join(SliceBest& other) { best_.merge(other.best_); }

    TopK& best() { return best_; }

  private:
    const Source& source_;
    const float* query_;
    std::size_t capacity_;
    const Accept& accept_;
    TopK best_;
};

template <class Source, class Accept>
Ranked rank(const Source& source, std::size_t dimension, const float* query, std::size_t k,
            const Accept& accept, bool sliced) {
    const std::size_t capacity = std::min(k, source.size());
    if (!sliced) {
        TopK best(capacity);
        scan(source, query, 0, source.size(), best, accept);
        return std::move(best).take_sorted();
    }
    SliceBest<Source, Accept> body(source, query, capacity, accept);
    const std::size_t grain =
        std::max<std::size_t>(SLICE_WORK / std::max<std::size_t>(dimension, 1), 1);
    run_in_pool([&] {
        tbb::parallel_reduce(tbb::blocked_range<std::size_t>(0, source.size(), grain), body);
    });
    return std::move(body.best()).take_sorted();
}

template <class Source>
Ranked rank_source(const Source& source, std::size_t dimension, const float* query, std::size_t k,
                   const std::function<bool(std::size_t)>& accept, ScanMode mode) {
    if (k == 0 || source.size() == 0) return {};
    const bool sliced =
        mode == ScanMode::sliced ||
        (mode == ScanMode::automatic && source.size() >= vector_parallel_rows(dimension));
    if (accept) return rank(source, dimension, query, k, accept, sliced);
    return rank(
        source, dimension, query, k, [](std::size_t) { return true; }, sliced);
}

}  // namespace

Ranked embedding_search_with(VectorRows rows, const float* query, std::size_t k,
                             const std::function<bool(std::size_t)>& accept, ScanMode mode) {
    assert(rows.data != nullptr || rows.rows == 0 || rows.dimension == 0);
    assert(query != nullptr || rows.dimension == 0);
    return rank_source(AllRows{rows}, rows.dimension, query, k, accept, mode);
}

Ranked embedding_search_listed_with(VectorRows rows, std::span<const std::uint32_t> listed,
                                    const float* query, std::size_t k,
                                    const std::function<bool(std::size_t)>& accept, ScanMode mode) {
    assert(listed.empty() || listed.back() < rows.rows);
    return rank_source(ListedRows{rows, listed}, rows.dimension, query, k, accept, mode);
}

Ranked embedding_search(VectorRows rows, const float* query, std::size_t k,
                        const std::function<bool(std::size_t)>& accept) {
    return embedding_search_with(rows, query, k, accept, ScanMode::automatic);
}

Ranked embedding_search(VectorRows rows, std::span<const std::uint32_t> listed, const float* query,
                        std::size_t k, const std::function<bool(std::size_t)>& accept) {
    return embedding_search_listed_with(rows, listed, query, k, accept, ScanMode::automatic);
}

Ranked embedding_search(std::span<const std::vector<float>> rows, std::span<const float> query,
                        std::size_t k, const std::function<bool(std::size_t)>& accept) {
    TopK best(std::min(k, rows.size()));
    for (std::size_t position = 0; position < rows.size(); ++position) {
        const std::vector<float>& row = rows[position];
        if (row.size() != query.size()) continue;
        const float score = dot_product(row.data(), query.data(), query.size());
        if (accept) {
            best.offer(score, position, accept);
        } else {
            best.offer(score, position);
        }
    }
    return std::move(best).take_sorted();
}

}  // namespace vorn::search
