// The response record of every bridge operation: `ok` and `message` first, then the keys the
// operation names; the start values of state keys that several operation groups reset; and the
// names of the files the operation groups keep in the cache folder.
#pragma once

#include <string>

#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/operations/undo.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

inline Json response(bool ok, const std::string& message) {
  return Json{{"ok", ok}, {"message", message}};
}

// A message with what the operator should also know after it ("；" between), or as it is.
inline std::string with_note(std::string message, const std::string& note) {
  if (!note.empty()) message += "；" + note;
  return message;
}

// The answer of an operation that started its run; the answer also carries `started` true and the
// operation's name, which is what the page reads.
inline constexpr const char* STARTED_MESSAGE = "操作已开始";
// The refusal of anything that must wait for the running operation (the runner gives it too).
inline constexpr const char* BUSY_REFUSAL = "已有任务正在执行，请稍候。";

Json initial_style_precache();
Json initial_unmatched_summary();

// The last catalog snapshot read, in the audit root; written by the refresh and the background pass.
inline constexpr const char* SNAPSHOT_FILE = "snapshot-latest.json";
inline constexpr const char* PLAN_FILE = "plan-latest.json";
inline constexpr const char* MATCH_DIAGNOSTICS_FILE = "match-diagnostics-latest.json";
inline constexpr const char* UNDO_FILE = UNDO_CURRENT_FILE;
inline constexpr const char* WRITEBACK_FILE = "writeback-pending.json";
// The number under `counts`.`key` of a result record (organize, undo); 0 when absent.
long long count_of(const Json& result, const char* key);
// The `source` record of a snapshot: name, saved_at, row_count, pending_count.
Json source_summary(const Json& snapshot, const AppSettings& settings);

}  // namespace kelmar_sorter
