/*
 * Backs the test clocks by polling rather than by notification. Each wait lists its deadline in a
 * shared multiset and then checks the manual time every millisecond of real time. Tests read that
 * multiset to see which waits are pending before they call advance. The wall clock installs a
 * function that reads a mutex-guarded instant, and utc turns stamps into instants for it.
 */
#include "manual_clock.h"

#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

// How often a wait looks at the clock, in real time.
constexpr auto LOOK_EVERY = 1ms;
// Real-time limit on how long await_deadlines keeps checking before it gives up.
constexpr auto PATIENCE = 10s;

}  // namespace

net::Timers ManualClock::timers() {
    net::Timers timers;
    // Both lambdas hold this, so the clock must outlive the timers it returns.
    timers.sleep_until = [this](Clock::time_point deadline, net::CancellationToken token) {
        return wait(deadline, std::move(token));
    };
    timers.now = [this] { return now(); };
    return timers;
}

ManualClock::Clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::advance(Clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
}

std::multiset<ManualClock::Clock::time_point> ManualClock::deadlines() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

// Compares the whole multiset, so a wait that ended and a wait that started both count; the limit
// is checked only after a mismatch, so a match on the last check still returns true.
bool ManualClock::await_deadlines(const std::multiset<Clock::time_point>& expected) const {
    const auto give_up = std::chrono::steady_clock::now() + PATIENCE;
    while (deadlines() != expected) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(LOOK_EVERY);
    }
    return true;
}

net::Task<bool> ManualClock::wait(Clock::time_point deadline, net::CancellationToken token) {
    // Listed while it waits, however the wait ends (a cancelled task ends inside sleep_for).
    struct Listing {
        ManualClock& clock;
        std::multiset<Clock::time_point>::iterator at;
        ~Listing() {
            std::lock_guard lock(clock.mutex_);
            // Erasing by iterator removes only this wait's entry, even when another wait has the
            // same deadline.
            clock.waits_.erase(at);
        }
    };
    std::multiset<Clock::time_point>::iterator at;
    {
        std::lock_guard lock(mutex_);
        at = waits_.insert(deadline);
    }
    const Listing listing{*this, at};
    for (;;) {
        // Cancellation is checked first, so a cancelled wait returns false even when its deadline
        // has already passed.
        if (token.cancelled()) co_return false;
        if (now() >= deadline) co_return true;
        const bool looked = co_await net::sleep_for(LOOK_EVERY, token);
        if (!looked) co_return false;
    }
}

FixedWallClock::FixedWallClock(std::chrono::system_clock::time_point at) : at_(at) {
    set_wall_clock([this] {
        std::lock_guard lock(mutex_);
        return at_;
    });
}

FixedWallClock::~FixedWallClock() { set_wall_clock(nullptr); }

void FixedWallClock::set(std::chrono::system_clock::time_point at) {
    std::lock_guard lock(mutex_);
    at_ = at;
}

std::chrono::system_clock::time_point utc(const char* stamp) {
    std::tm parts{};
    const char* end = ::strptime(stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
    // Any text after the final Z, such as a trailing space, throws instead of being ignored;
    // timegm reads the parts as UTC rather than local time.
    if (end == nullptr || *end != '\0') throw std::invalid_argument(std::string("stamp ") + stamp);
    return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

}  // namespace vorn::testing
