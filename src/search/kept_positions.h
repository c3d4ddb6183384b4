// Moving the kept items of a positional array down over the removed ones.
#pragma once

#include <cstddef>
#include <span>

namespace vorn::search {

/// For each position below `size` that `removed` (ascending, unique) does not hold and that
/// moves, calls move_down(from, to), `to` being its position once the removed ones are gone, in
/// ascending order; returns how many positions are kept.
template <class MoveDown>
std::size_t move_kept_down(std::size_t size, std::span<const std::size_t> removed,
                           const MoveDown& move_down) {
    std::size_t kept = 0;
    auto next_removed = removed.begin();
    for (std::size_t position = 0; position < size; ++position) {
        if (next_removed != removed.end() && *next_removed == position) {
            ++next_removed;
            continue;
        }
        if (kept != position) move_down(position, kept);
        ++kept;
    }
    return kept;
}

}  // namespace vorn::search
