// The process environment in UTF-8 (the wide calls on Windows, where the narrow ones speak the
// ANSI code page). Setting a variable is for the main thread before other threads start: the C
// library's environment is not safe to change while others read it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmar_sorter {

std::optional<std::string> environment_variable(const std::string& name);
void set_environment_variable(const std::string& name, const std::string& value);
void unset_environment_variable(const std::string& name);
// Every NAME=VALUE pair, in the environment's order.
std::vector<std::pair<std::string, std::string>> environment_entries();
// Separates the folders of PATH.
extern const char SEARCH_PATH_SEPARATOR;

}  // namespace kelmar_sorter
