// The version of this library.
#pragma once

#include <string_view>

namespace vorn {

/// Version of this library: sent with every request and usage report, and the model version of a
/// local index.
inline constexpr std::string_view SDK_VERSION_NUMBER = "0.7.0";

}  // namespace vorn
