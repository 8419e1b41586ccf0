/*
 * Keeps a mutex-guarded table from channel prefix to sink and hands each message to the sinks
 * whose prefix matches.
 */
#include "kelmar_sorter/support/diagnostics.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace kelmar_sorter {
namespace {

std::mutex& routes_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers hold routes_mutex while they use the table.
std::map<std::string, LogSink>& routes() {
  static std::map<std::string, LogSink> table;
  return table;
}

}  // namespace

void route_diagnostics(const std::string& prefix, LogSink sink) {
  std::lock_guard lock(routes_mutex());
  if (sink)
    routes()[prefix] = std::move(sink);
  else
    routes().erase(prefix);
}

void log_diagnostic(const std::string& channel, LogLevel level, const std::string& message) {
  std::vector<LogSink> sinks;
  {
    std::lock_guard lock(routes_mutex());
    // Several routes may match: "kelmar_sorter.dingtalk" reaches sinks for "kelmar_sorter" and for
    // the full name, shorter prefix first. An empty prefix matches every channel.
    for (const auto& [prefix, sink] : routes()) {
      if (channel.starts_with(prefix)) sinks.push_back(sink);
    }
  }
  // Sinks run outside the lock, so a sink may log again.
  for (const auto& sink : sinks) sink(level, channel, message);
}

}  // namespace kelmar_sorter
