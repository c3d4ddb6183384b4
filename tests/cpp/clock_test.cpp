/*
 * Checks now_iso against a FixedWallClock: while one exists, the stamp is its time in whole UTC
 * seconds ending in Z, and once it is destroyed the system clock is read again.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "manual_clock.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::FixedWallClock;
using testing::utc;

TEST(Clock, StampsAreTheReplacedClocksTimeInWholeUtcSeconds) {
    struct Case {
        std::chrono::system_clock::time_point at;
        const char* stamp;
    };
    // The 999 ms case shows that fractions of a second are cut off, not rounded up.
    const Case cases[] = {
        {std::chrono::system_clock::time_point(), "1970-01-01T00:00:00Z"},
        {utc("2028-02-29T23:59:59Z"), "2028-02-29T23:59:59Z"},
        {utc("2030-01-02T03:04:05Z") + 999ms, "2030-01-02T03:04:05Z"},
    };
    FixedWallClock wall(cases[0].at);
    for (const Case& c : cases) {
        wall.set(c.at);
        EXPECT_EQ(now_iso(), c.stamp);
    }
}

TEST(Clock, TheSystemClockComesBackWithAnEmptyReplacement) {
    { FixedWallClock wall{std::chrono::system_clock::time_point()}; }
    const std::string stamp = now_iso();
    // Twenty characters is the length of the YYYY-MM-DDTHH:MM:SSZ form.
    ASSERT_EQ(stamp.size(), 20u) << stamp;
    EXPECT_EQ(stamp.back(), 'Z');
    EXPECT_GE(stamp, "2025-01-01T00:00:00Z");
}

}  // namespace
}  // namespace vorn
