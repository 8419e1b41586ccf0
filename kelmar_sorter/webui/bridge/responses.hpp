// The response record of every bridge operation: `ok` and `message` first, then the keys the
// operation names; and the start values of state keys that several operation groups reset.
#pragma once

#include <string>

#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

inline Json response(bool ok, const std::string& message) {
  return Json{{"ok", ok}, {"message", message}};
}

Json initial_style_precache();
Json initial_local_writeback();
Json initial_writeback(bool enabled, bool completed);
Json initial_unmatched_summary();

}  // namespace kelmar_sorter
