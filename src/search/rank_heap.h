// Best-k selection, shared by the vector side, the keyword side and the fusion: a bounded binary
// heap whose front is the worst entry kept, ordered by a comparator trait.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "search/ranked.h"

namespace vorn::search {

/// The rank order of every ranking: a higher score by the IEEE 754 total order first, equal
/// scores by lower position. Entries carry their score's key, so that comparing is two integer
/// tests.
struct ByScore {
    struct Entry {
        std::int32_t key;
        float score;
        std::size_t position;
    };

    static Entry entry(float score, std::size_t position) {
        return {total_order_key(score), score, position};
    }
    static std::int32_t key(const Entry& entry) { return entry.key; }
    static Scored scored(const Entry& entry) { return {entry.position, entry.score}; }
    /// Whether a ranks before b.
    static bool ranks_before(const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key > b.key : a.position < b.position;
    }
};

/// The best `capacity` entries offered, in the order of the trait C (see ByScore).
template <class C>
class RankHeap {
  public:
    using Entry = typename C::Entry;

    /// Keeps at most `capacity` entries; an entry whose key is below `floor` never enters.
    explicit RankHeap(std::size_t capacity,
                      std::int32_t floor = std::numeric_limits<std::int32_t>::min())
        : capacity_(capacity), floor_(floor) {}

    /// The key below which nothing enters: the given floor, then the worst kept key once full.
    /// Scans test it first, as most scores fall below it.
    std::int32_t floor() const { return floor_; }

    /// Offers a score; `accept(position)` is asked only when the score would enter.
    template <class Accept>
    void offer(float score, std::size_t position, const Accept& accept) {
        const Entry entry = C::entry(score, position);
        if (C::key(entry) < floor_ || !admits(entry) || !accept(position)) return;
        insert(entry);
    }

    /// Offers a score that any position may have.
    void offer(float score, std::size_t position) {
        offer(score, position, [](std::size_t) { return true; });
    }

    /// Adds the entries of another selection (already accepted) to this one.
    void merge(const RankHeap& other) {
        for (const Entry& entry : other.heap_) {
            if (C::key(entry) >= floor_ && admits(entry)) insert(entry);
        }
    }

    /// The selection, best first.
    Ranked take_sorted() && {
        std::sort_heap(heap_.begin(), heap_.end(), C::ranks_before);
        Ranked ranked;
        ranked.reserve(heap_.size());
        for (const Entry& entry : heap_) ranked.push_back(C::scored(entry));
        heap_.clear();
        return ranked;
    }

  private:
    bool admits(const Entry& entry) const {
        if (heap_.size() < capacity_) return true;
        return capacity_ > 0 && C::ranks_before(entry, heap_.front());
    }

    void insert(const Entry& entry) {
        if (heap_.size() == capacity_) {
            std::pop_heap(heap_.begin(), heap_.end(), C::ranks_before);
            heap_.back() = entry;
        } else {
            heap_.push_back(entry);
        }
        std::push_heap(heap_.begin(), heap_.end(), C::ranks_before);
        if (heap_.size() == capacity_) floor_ = C::key(heap_.front());
    }

    std::size_t capacity_;
    std::int32_t floor_;
    std::vector<Entry> heap_;
};

}  // namespace vorn::search
