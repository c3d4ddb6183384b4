// Wall-clock timestamps.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vorn {

/// A source of wall-clock time.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

/// Replaces the clock behind now_iso for the whole process, so that tests can fix the stamps;
/// an empty function restores the system clock.
void set_wall_clock(WallClock clock);

/// The current UTC time in RFC 3339 form with whole seconds and "Z": 2025-03-01T12:00:05Z.
std::string now_iso();

}  // namespace vorn
