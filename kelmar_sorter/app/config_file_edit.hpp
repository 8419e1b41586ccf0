// Changes option values in the text of an INI configuration file while keeping everything the
// operator wrote: comments, blank lines, unknown sections and keys, and the order of lines. Only
// the lines of the options it sets change (a continued value loses its continuation lines); a
// missing option is added at the end of its section, a missing section at the end of the file.
// Any thread.
#pragma once

#include <filesystem>
#include <functional>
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

// Sets the values in the configuration file `path`. A value is one line of the file, so a line
// break or another control character in one is refused (it could add options of its own). A
// linked file is changed where the link points, so a shared file stays shared; a read-only file
// is refused. The new text must read back with every value as given and pass `check` (which
// loads it as a configuration and throws when it cannot) before it atomically takes the file's
// place; any refusal is an InvalidValueError and leaves the file as it was.
void write_ini_values(const std::filesystem::path& path, const std::vector<IniAssignment>& assignments,
                      const std::function<void(const std::filesystem::path& new_file)>& check);

}  // namespace kelmar_sorter
