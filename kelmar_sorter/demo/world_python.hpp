// The interpreter that runs the demo world's generator, found the way the platform's Python is
// installed.
#pragma once

#include <string>
#include <vector>

namespace kelmar_sorter {

// The command that starts Python 3 (the program and any arguments before the script's own).
// Throws RuntimeError, in words the operator can act on, when the platform has none.
std::vector<std::string> world_python_command();

}  // namespace kelmar_sorter
