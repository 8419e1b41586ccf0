// What the fake tools share with the programs they stand in for: answers on one line as Python's
// json module writes them, and what that language counts as empty.
#pragma once

#include <string>

#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_fakes {

using kelmar_sorter::Json;

// The answers print on one line, as the real tools print them.
inline std::string one_line(const Json& value) {
  return kelmar_sorter::json_dumps(value, {.indent = -1, .item_separator = ", ", .key_separator = ": "});
}

// What the tools' own language counts as empty: null, false, 0, "", [] and {}.
inline bool truthy(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  // nlohmann's empty() counts a string as one value: its text is asked instead.
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

}  // namespace kelmar_fakes
