// Ranked lists: the common currency of the vector side, the keyword side and the fusion.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::search {

/// A document position in its index together with a score.
struct Scored {
    std::size_t position;
    float score;
};

/// Scored positions, best first.
using Ranked = std::vector<Scored>;

/// A key whose integer order is the IEEE 754 total order of the float: -NaN < -inf < ... < -0 <
/// +0 < ... < +inf < +NaN.
constexpr std::int32_t total_order_key(float value) {
    const auto bits = std::bit_cast<std::int32_t>(value);
    // Negative floats order backwards as integers: flip their magnitude bits.
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

/// True when a scores higher than b in the IEEE 754 total order.
constexpr bool scores_higher(float a, float b) { return total_order_key(a) > total_order_key(b); }

}  // namespace vorn::search
