// The freedesktop application entry and icon for the current user, so the assistant appears in
// the application menu and its windows group under its icon. The entry names the program by its
// absolute path; an update replaces the program folder in place, so the entry stays right.
// Pure file work; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "kelmar_sorter/app/runtime_layout.hpp"

namespace kelmar_sorter {

struct DesktopEntryPaths {
  std::filesystem::path entry;  // …/applications/kelmar-sorter.desktop
  std::filesystem::path icon;   // …/icons/hicolor/256x256/apps/kelmar-sorter.png
};

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path user_data_folder();

// An Exec value naming `program` with no arguments but the file list: the path in double quotes
// with the characters the entry format reserves escaped. A path with a line break, another
// control character or bytes that are not UTF-8 is refused (InvalidValueError).
std::string desktop_exec_value(const std::filesystem::path& program);

// Writes the entry (from assets/kelmar-sorter.desktop.in of the layout's resources) and copies the
// icon into `data_folder`, replacing earlier ones. Raises when the assets are missing.
DesktopEntryPaths install_desktop_entry(const RuntimeLayout& layout, const std::filesystem::path& program,
                                        const std::filesystem::path& data_folder);

}  // namespace kelmar_sorter
