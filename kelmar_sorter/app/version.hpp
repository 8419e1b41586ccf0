// The program version, set once in the build (the project version) and shown by the command
// line, the desktop state and the updater.
#pragma once

namespace kelmar_sorter {

extern const char* const PROGRAM_VERSION;

}  // namespace kelmar_sorter
