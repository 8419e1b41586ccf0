#include <filesystem>

#include "kelmar_sorter/demo/world_python.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/process.hpp"

namespace kelmar_sorter {

std::vector<std::string> world_python_command() {
  // Debian's python3 carries Pillow and openpyxl (the program's declared dependencies).
  if (std::filesystem::exists("/usr/bin/python3")) return {"/usr/bin/python3"};
  const auto found = find_executable("python3");
  return {found ? path_text(*found) : "python3"};
}

}  // namespace kelmar_sorter
