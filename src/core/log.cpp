#include "core/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace vorn::log {
namespace {

// -1: no sink. Read without the lock so that a disabled record costs one atomic load.
std::atomic<int> threshold_level{-1};
std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;

}  // namespace

void set_sink(Sink sink, Level threshold) {
    std::lock_guard lock(sink_mutex);
    if (sink) {
        current_sink = std::make_shared<const Sink>(std::move(sink));
        threshold_level = static_cast<int>(threshold);
    } else {
        current_sink.reset();
        threshold_level = -1;
    }
}

bool enabled(Level level) { return static_cast<int>(level) <= threshold_level.load(); }

void write(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = current_sink;
    }
    // Called outside the lock, so a sink may log or replace itself.
    if (sink && enabled(level)) (*sink)(level, target, message);
}

}  // namespace vorn::log
