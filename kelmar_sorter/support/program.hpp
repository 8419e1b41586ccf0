// The running program: its own path and its arguments in UTF-8.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelmar_sorter {

// The program file that runs (links resolved on Linux), or nothing when the host cannot say.
std::optional<std::filesystem::path> running_program_path();

// The arguments after the program name, in UTF-8. On Windows they are read from the wide command
// line (main's narrow ones speak the ANSI code page) and the console is switched to UTF-8, so that
// Chinese names pass both ways. Call once, at the start of main.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace kelmar_sorter
