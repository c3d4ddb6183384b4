// Clocks that tests move by hand: a monotonic one with the waits of the polling and flush tasks
// on it, so that periodic work runs without waiting out its period, and a fixed wall clock for
// the time stamps of indexes.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "core/clock.h"
#include "net/runtime.h"

namespace vorn::testing {

/// A monotonic clock that stands still until advance() moves it. Its waits end once the clock
/// has reached their deadline, or as soon as their task or token is cancelled. It must outlive
/// every task that waits on it (declare it before the runtime).
class ManualClock {
  public:
    using Clock = std::chrono::steady_clock;

    /// Timers reading this clock and waiting on it.
    net::Timers timers();

    Clock::time_point now() const;
    /// Moves the clock forward; the waits it passes end at once.
    void advance(Clock::duration by);
    /// The deadlines of the waits under way, earliest first.
    std::multiset<Clock::time_point> deadlines() const;
    /// Blocks until the waits under way have exactly these deadlines, for a few seconds at most;
    /// false when they never had. A task that waits again after a step has finished that step.
    bool await_deadlines(const std::multiset<Clock::time_point>& expected) const;

  private:
    net::Task<bool> wait(Clock::time_point deadline, net::CancellationToken token);

    mutable std::mutex mutex_;
    // An arbitrary start, far from the epoch so that no deadline is negative.
    Clock::time_point now_ = Clock::time_point(std::chrono::hours(1000));
    std::multiset<Clock::time_point> waits_;
};

/// Fixes the clock behind now_iso at an instant the test sets, and gives the system clock back
/// on destruction.
class FixedWallClock {
  public:
    explicit FixedWallClock(std::chrono::system_clock::time_point at);
    ~FixedWallClock();
    FixedWallClock(const FixedWallClock&) = delete;
    FixedWallClock& operator=(const FixedWallClock&) = delete;

    void set(std::chrono::system_clock::time_point at);

  private:
    std::mutex mutex_;
    std::chrono::system_clock::time_point at_;
};

/// The instant of an RFC 3339 UTC stamp with whole seconds, e.g. "2030-01-02T03:04:05Z".
std::chrono::system_clock::time_point utc(const char* stamp);

}  // namespace vorn::testing
