/*
 * Implements the environment calls over the C library, passing bytes through without conversion.
 */
#include <stdlib.h>

#include <string_view>

#include "kelmar_sorter/support/environment.hpp"

extern char** environ;

namespace kelmar_sorter {

const char SEARCH_PATH_SEPARATOR = ':';

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (!value) return std::nullopt;
  // Copied at once, because a later setenv or unsetenv may invalidate getenv's pointer.
  return std::string(value);
}

void set_environment_variable(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_environment_variable(const std::string& name) {
  ::unsetenv(name.c_str());
}

std::vector<std::pair<std::string, std::string>> environment_entries() {
  std::vector<std::pair<std::string, std::string>> entries;
  // `environ` itself can be null, for example after clearenv.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view item(*entry);
    // Splits at the first "=", so "A=b=c" gives A and "b=c"; entries without one are skipped.
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    entries.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  return entries;
}

}  // namespace kelmar_sorter
