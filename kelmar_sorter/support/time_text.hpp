// Time texts: UTC ISO 8601 with "+00:00" for manifests and plans; local time to whole seconds
// for the desktop's own files. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kelmar_sorter/support/clock.hpp"

namespace kelmar_sorter {

// YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00, the microseconds only when not zero.
std::string utc_time_text(SystemTime when);
std::string utc_now_text();

// Local time, whole seconds, no offset: 2025-03-01T09:15:02.
std::string local_time_text(SystemTime when);
std::string local_now_text();

// Reads an ISO 8601 date-time as written by `utc_time_text` or Python's datetime.isoformat():
// YYYY-MM-DD[T ]HH:MM[:SS[.f{1,6}]][Z|±HH:MM]. A text without an offset is taken as UTC when
// `naive_is_utc`, else as local time. Returns nothing for other text.
std::optional<SystemTime> parse_iso_time(std::string_view text, bool naive_is_utc = true);

}  // namespace kelmar_sorter
