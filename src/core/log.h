// Diagnostics as log records with a level and a target. Nothing is shown unless the host
// program installs a sink; a record is built only when its level passes the sink's threshold.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vorn::log {

enum class Level { Error, Warn, Info, Debug, Trace };

/// Receives every record whose level passes the threshold.
using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

/// Installs `sink` for records at `threshold` or more severe; an empty sink removes it.
void set_sink(Sink sink, Level threshold = Level::Warn);

/// True when a record at `level` would reach a sink.
bool enabled(Level level);

/// Hands one record to the sink, if one takes it.
void write(Level level, std::string_view target, std::string_view message);

/// Builds the message only when a record at `level` would be shown.
template <class MakeMessage>
void emit(Level level, std::string_view target, MakeMessage&& make_message) {
    if (enabled(level)) write(level, target, std::string(make_message()));
}

}  // namespace vorn::log
