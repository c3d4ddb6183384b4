// Vectors handed over together, packed in one buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/large_block_allocator.h"

namespace vorn {

/// A list of float vectors, each of its own length, stored back to back in one buffer: its own,
/// or (for rows of equal length) memory that a keeper object holds alive for the batch.
class VectorBatch {
  public:
    VectorBatch() = default;

    /// `count` rows of `width` floats at `data`, valid while `keeper` lives.
    static VectorBatch view(const float* data, std::size_t count, std::size_t width,
                            std::shared_ptr<const void> keeper) {
        VectorBatch batch;
        batch.external_ = data;
        batch.keeper_ = std::move(keeper);
        batch.offsets_.reserve(count + 1);
        for (std::size_t i = 1; i <= count; ++i) batch.offsets_.push_back(i * width);
        return batch;
    }

    std::size_t size() const { return offsets_.size() - 1; }

    /// The vector at index i.
    std::span<const float> row(std::size_t i) const {
        const float* data = external_ ? external_ : values_.data();
        return {data + offsets_[i], offsets_[i + 1] - offsets_[i]};
    }

    /// Appends `count` vectors of `length` floats each and returns where their values go (only
    /// for a batch that holds its own buffer).
    float* append_rows(std::size_t count, std::size_t length) {
        const std::size_t start = values_.size();
        values_.resize(start + count * length);
        if (offsets_.capacity() - offsets_.size() < count) {
            offsets_.reserve(std::max(offsets_.size() + count, 2 * offsets_.capacity()));
        }
        for (std::size_t i = 1; i <= count; ++i) offsets_.push_back(start + i * length);
        return values_.data() + start;
    }

    /// The rows back to back, taken out of a batch that holds its own buffer (the batch is left
    /// empty); none for a view, whose memory is not the batch's.
    std::optional<std::vector<float, HugePageAllocator<float>>> take_values() {
        if (external_) return std::nullopt;
        std::vector<float, HugePageAllocator<float>> values = std::move(values_);
        values_.clear();
        offsets_.assign(1, 0);
        return values;
    }

    /// Equal when the rows are equal, wherever they are stored.
    bool operator==(const VectorBatch& other) const {
        if (size() != other.size()) return false;
        for (std::size_t i = 0; i < size(); ++i) {
            const std::span<const float> a = row(i), b = other.row(i);
            if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) return false;
        }
        return true;
    }

  private:
    std::vector<float, HugePageAllocator<float>> values_;
    std::vector<std::size_t> offsets_{0};
    const float* external_ = nullptr;
    std::shared_ptr<const void> keeper_;
};

}  // namespace vorn
