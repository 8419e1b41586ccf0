// Changes option values in the text of an INI configuration file while keeping everything the
// operator wrote: comments, blank lines, unknown sections and keys, and the order of lines. Only
// the lines of the options it sets change (a continued value loses its continuation lines); a
// missing option is added at the end of its section, a missing section at the end of the file.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelmar_sorter {

struct IniAssignment {
  std::string section;
  std::string option;  // matched regardless of letter case, as the reader does
  std::string value;
};

// `text` may start with a byte-order mark, which is dropped; line endings are kept ("\r\n" when
// the file uses them).
std::string set_ini_values(std::string_view text, const std::vector<IniAssignment>& assignments);

}  // namespace kelmar_sorter
