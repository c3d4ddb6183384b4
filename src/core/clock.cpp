#include "core/clock.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <utility>

namespace vorn {
namespace {

std::mutex clock_mutex;
WallClock replaced_clock;
// Lets now_iso skip the lock while the system clock is in use, which is always outside tests.
std::atomic<bool> clock_replaced{false};

std::chrono::system_clock::time_point wall_now() {
    if (clock_replaced.load(std::memory_order_acquire)) {
        std::lock_guard lock(clock_mutex);
        if (replaced_clock) return replaced_clock();
    }
    return std::chrono::system_clock::now();
}

}  // namespace

void set_wall_clock(WallClock clock) {
    std::lock_guard lock(clock_mutex);
    replaced_clock = std::move(clock);
    clock_replaced.store(static_cast<bool>(replaced_clock), std::memory_order_release);
}

std::string now_iso() {
    const std::time_t now = std::chrono::system_clock::to_time_t(wall_now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return {text, length};
}

}  // namespace vorn
