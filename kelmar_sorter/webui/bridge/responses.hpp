// The response record of every bridge operation: `ok` and `message` first, then the keys the
// operation names; the start values of state keys that several operation groups reset; and the
// names of the files the operation groups keep in the cache folder.
#pragma once

#include <string>

#include "kelmar_sorter/settings.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/undo/undo.hpp"

namespace kelmar_sorter {

inline Json response(bool ok, const std::string& message) {
  return Json{{"ok", ok}, {"message", message}};
}

Json initial_style_precache();
Json initial_local_writeback();
Json initial_writeback(bool enabled, bool completed);
Json initial_unmatched_summary();

// The last catalog snapshot read, in the audit root; written by the refresh and the background pass.
inline constexpr const char* SNAPSHOT_FILE = "snapshot-latest.json";
inline constexpr const char* PLAN_FILE = "plan-latest.json";
inline constexpr const char* MATCH_DIAGNOSTICS_FILE = "match-diagnostics-latest.json";
inline constexpr const char* UNDO_FILE = UNDO_CURRENT_FILE;
inline constexpr const char* WRITEBACK_FILE = "writeback-pending.json";
// The `undo` record of the undo manifest `manifest` saved at `path`.
Json undo_record(const std::string& path, const Json& manifest);
// The `source` record of a snapshot: name, saved_at, row_count, pending_count.
Json source_summary(const Json& snapshot, const AppSettings& settings);

}  // namespace kelmar_sorter
