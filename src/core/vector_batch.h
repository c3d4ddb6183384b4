// Vectors handed over together, packed in one buffer.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vorn {

/// A list of float vectors, each of its own length, stored back to back in one buffer.
class VectorBatch {
  public:
    std::size_t size() const { return offsets_.size() - 1; }

    /// The vector at index i.
    std::span<const float> row(std::size_t i) const {
        return {values_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]};
    }

    /// Appends `count` vectors of `length` floats each and returns where their values go.
    float* append_rows(std::size_t count, std::size_t length) {
        const std::size_t start = values_.size();
        values_.resize(start + count * length);
        offsets_.reserve(offsets_.size() + count);
        for (std::size_t i = 1; i <= count; ++i) offsets_.push_back(start + i * length);
        return values_.data() + start;
    }

  private:
    std::vector<float> values_;
    std::vector<std::size_t> offsets_{0};
};

}  // namespace vorn
