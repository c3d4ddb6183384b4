// A set of document positions as one bit per position: what a filter selects.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn::search {

/// Positions below `size()`, one bit each; set operations are word by word.
class RowSet {
  public:
    RowSet() = default;
    /// No positions of `size`, or all of them.
    explicit RowSet(std::size_t size, bool all = false)
        : size_(size), words_((size + 63) / 64, all ? ~std::uint64_t{0} : 0) {
        if (all && size % 64 != 0) words_.back() = (std::uint64_t{1} << (size % 64)) - 1;
    }

    std::size_t size() const { return size_; }

    /// False for a position at or past size().
    bool contains(std::size_t row) const {
        return row < size_ && (words_[row / 64] >> (row % 64) & 1) != 0;
    }

    /// Adds the positions (each below size()).
    void insert(std::span<const std::uint32_t> rows) {
        for (const std::uint32_t row : rows) words_[row / 64] |= std::uint64_t{1} << (row % 64);
    }

    /// Removes the positions (each below size()).
    void erase(std::span<const std::uint32_t> rows) {
        for (const std::uint32_t row : rows) words_[row / 64] &= ~(std::uint64_t{1} << (row % 64));
    }

    /// Keeps the positions that are in both (of equal size).
    void intersect(const RowSet& other) {
        for (std::size_t i = 0; i < words_.size(); ++i) words_[i] &= other.words_[i];
    }

    /// Adds the positions of the other (of equal size).
    void unite(const RowSet& other) {
        for (std::size_t i = 0; i < words_.size(); ++i) words_[i] |= other.words_[i];
    }

    std::size_t count() const {
        std::size_t total = 0;
        for (const std::uint64_t word : words_)
            total += static_cast<std::size_t>(std::popcount(word));
        return total;
    }

    /// The positions, ascending.
    std::vector<std::uint32_t> members() const {
        std::vector<std::uint32_t> rows;
        rows.reserve(count());
        for (std::size_t i = 0; i < words_.size(); ++i) {
            for (std::uint64_t word = words_[i]; word != 0; word &= word - 1) {
                rows.push_back(static_cast<std::uint32_t>(i * 64 + std::countr_zero(word)));
            }
        }
        return rows;
    }

  private:
    std::size_t size_ = 0;
    std::vector<std::uint64_t> words_;
};

}  // namespace vorn::search
