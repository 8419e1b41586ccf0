// Named diagnostic channels (like "kelmar_sorter.dingtalk"). A channel has no destination of its
// own: messages are dropped unless a caller routes the channel to a sink. Thread-safe.
#pragma once

#include <functional>
#include <string>

namespace kelmar_sorter {

enum class LogLevel { debug, info, warning, error };

using LogSink = std::function<void(LogLevel, const std::string& channel, const std::string& message)>;

// Routes every channel whose name starts with `prefix` to `sink` (an empty sink removes the route).
void route_diagnostics(const std::string& prefix, LogSink sink);

void log_diagnostic(const std::string& channel, LogLevel level, const std::string& message);

inline void log_warning(const std::string& channel, const std::string& message) {
  log_diagnostic(channel, LogLevel::warning, message);
}

}  // namespace kelmar_sorter
