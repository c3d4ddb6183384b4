// Wall-clock timestamps.
#pragma once

#include <string>

namespace vorn {

/// The current UTC time in RFC 3339 form with whole seconds and "Z": 2025-03-01T12:00:05Z.
std::string now_iso();

}  // namespace vorn
