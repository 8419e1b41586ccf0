// What the Windows siblings of support/ share: UTF-8 ⇄ UTF-16 at the edge of every wide call, and
// Windows error codes as the errno kinds that errors.hpp classifies.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kelmar_sorter {

std::wstring wide_text(std::string_view utf8);
std::string utf8_text(std::wstring_view wide);
// The errno kind of a Windows error code (ENOENT, EACCES, EEXIST, EBUSY for a sharing violation…).
int errno_of_win32(DWORD error);
// Sets errno from GetLastError() and returns it.
int set_errno_from_last_error();
// A path in the form the wide calls take without the 260-character limit ("\\?\C:\…",
// "\\?\UNC\server\share\…"); relative paths are made absolute first.
std::wstring long_path(const std::filesystem::path& path);
// One argument of a command line, quoted so that the C runtime's parser (CommandLineToArgvW)
// reads it back unchanged.
std::wstring quoted_argument(const std::wstring& arg);
// 100-nanosecond ticks since 1601 as nanoseconds since 1970, and back.
long long unix_ns_of(FILETIME time);
FILETIME file_time_of(long long unix_ns);
// The event a program waiting for stop requests also takes as one: set it (SetEvent) to ask that
// process to stop, where no console can carry Ctrl+Break to it.
std::wstring stop_event_name(DWORD process_id);

}  // namespace kelmar_sorter
