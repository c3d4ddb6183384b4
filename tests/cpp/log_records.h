// A log sink for tests: it keeps the records of the test that installs it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace vorn::testing {

/// Keeps every record at `threshold` or more severe while it lives, as "{level} {target}
/// {message}" with the level in lower case ("warn", "debug"...).
class LogRecords {
  public:
    explicit LogRecords(log::Level threshold) {
        log::set_sink(
            [this](log::Level level, std::string_view target, std::string_view message) {
                static constexpr const char* NAMES[] = {"error", "warn", "info", "debug", "trace"};
                std::lock_guard lock(mutex_);
                records_.push_back(std::string(NAMES[static_cast<int>(level)]) + " " +
                                   std::string(target) + " " + std::string(message));
            },
            threshold);
    }
    ~LogRecords() { log::set_sink(nullptr); }
    LogRecords(const LogRecords&) = delete;
    LogRecords& operator=(const LogRecords&) = delete;

    std::vector<std::string> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> records_;
};

}  // namespace vorn::testing
