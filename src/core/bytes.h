// Raw bytes: downloaded files and binary containers.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn {

using Bytes = std::vector<std::uint8_t>;

}  // namespace vorn
