// The pieces of the vector ranking that tests and benchmarks reach directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "search/ranked.h"
#include "search/vector_search.h"

namespace vorn::search {

/// The best `capacity` of the scores offered to it: by IEEE 754 total order, then lower position.
class TopK {
  public:
    explicit TopK(std::size_t capacity) : capacity_(capacity) {}

    /// Offers a score; `accept(position)` is asked only when the score would enter.
    template <class Accept>
    void offer(float score, std::size_t position, const Accept& accept) {
        const std::int32_t key = total_order_key(score);
        if (key < threshold_ || !admits(key, position) || !accept(position)) return;
        insert({key, score, position});
    }

    /// Adds the entries of another selection (already accepted) to this one.
    void merge(const TopK& other);

    /// The selection, best first.
    Ranked take_sorted() &&;

  private:
    struct Entry {
        std::int32_t key;
        float score;
        std::size_t position;
    };

    // The heap order: a ranks before b. The heap's front is its worst entry.
    static bool ranks_before(const Entry& a, const Entry& b) {
        return a.key > b.key || (a.key == b.key && a.position < b.position);
    }

    bool admits(std::int32_t key, std::size_t position) const {
        if (heap_.size() < capacity_) return true;
        return capacity_ > 0 && ranks_before({key, 0.0f, position}, heap_.front());
    }

    void insert(const Entry& entry);

    std::size_t capacity_;
    // The key of the worst entry once full: anything below cannot enter (the fast rejection).
    std::int32_t threshold_ = std::numeric_limits<std::int32_t>::min();
    std::vector<Entry> heap_;
};

/// How embedding_search scores the rows.
enum class ScanMode { automatic, sequential, sliced };

/// embedding_search with the choice between the sequential and the sliced scan forced.
Ranked embedding_search_with(VectorRows rows, const float* query, std::size_t k,
                             const std::function<bool(std::size_t)>& accept, ScanMode mode);

}  // namespace vorn::search
