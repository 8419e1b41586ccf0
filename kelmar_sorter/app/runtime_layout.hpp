// Installed or development mode, and the folders each mode decides: the runtime root (installed:
// the running program's folder; development: the project root, the top of the source tree) and the
// candidates of the configuration search. Pure functions over the file system; any thread.
#pragma once

#include <filesystem>
#include <vector>

namespace kelmar_sorter {

struct RuntimeLayout {
  bool installed = false;
  std::filesystem::path runtime_root;
  // Where the page and other resources lie (both modes: the runtime root).
  std::filesystem::path resource_root;
};

// Development mode when a folder above the running program holds this source tree (its
// CMakeLists.txt and kelmar_sorter/app/web_entry.cpp): a program built inside the checkout is never
// the installed one. Otherwise installed, rooted at the program's own folder.
RuntimeLayout detect_runtime_layout();

// The front end page folder of a layout.
std::filesystem::path page_folder(const RuntimeLayout& layout);

// The configuration candidates in search order: installed mode tries the runtime root first,
// development mode the working folder and the project root first.
std::vector<std::filesystem::path> config_candidates(const RuntimeLayout& layout,
                                                     const std::filesystem::path& working_folder);

}  // namespace kelmar_sorter
