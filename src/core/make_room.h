// Growth of a vector that is filled both in bulk and by small adds.
#pragma once

#include <algorithm>
#include <cstddef>

namespace vorn {

/// Makes room for `extra` more items: exactly as many when the vector is filled in one go (no
/// slack in a bulk-loaded index), else by doubling, so that repeated small adds stay amortised.
template <class Items>
void make_room(Items& items, std::size_t extra) {
    if (items.capacity() - items.size() >= extra) return;
    items.reserve(std::max(items.size() + extra, 2 * items.capacity()));
}

}  // namespace vorn
