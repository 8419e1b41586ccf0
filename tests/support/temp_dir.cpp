// The helpers of test_support.hpp that every host builds: temporary folders and file contents.
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "kelmar_sorter/support/files.hpp"
#include "support/test_support.hpp"

#ifdef _WIN32
#include "kelmar_sorter/support/host_win32.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace kelmar_test {

namespace {

#ifdef _WIN32
// Removes a test's folder through the "\\?\" form: the standard library's walk cannot reach
// past 260 characters, and some tests go there on purpose. Read-only entries are made writable
// first; a link or junction is removed itself, never followed.
void remove_tree(const std::wstring& folder) {
  WIN32_FIND_DATAW entry{};
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      SetFileAttributesW(path.c_str(), entry.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
      // A directory link carries both attribute bits, so it fails this check and goes to
      // RemoveDirectoryW below, which drops the link and leaves its target's contents alone.
      const bool folder_itself = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                 !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
      if (folder_itself) {
        remove_tree(path);
      } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryW(path.c_str());
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(search, &entry));
    // The search handle has to be closed first: while it is open it keeps the folder in use, and
    // the removal below would not complete.
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}
#endif

}  // namespace

void TempDirTest::SetUp() {
  std::random_device rd;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterised tests have slashes in their names, which would otherwise nest folders:
  // "Sizes/Zip.Reads/0" becomes "Sizes_Zip.Reads_0". The cast matters because isalnum is undefined
  // for negative char values.
  for (auto& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
  }
  // Under Wine they lie where Debian's python, a Unix program, reaches them too.
#ifdef KELMAR_TEST_TEMP_DEFAULT
  const fs::path base = kelmar_sorter::path_from_text(KELMAR_TEST_TEMP_DEFAULT);
#else
  const fs::path base = fs::temp_directory_path();
#endif
  // The random number keeps repeated or parallel runs of the same test out of each other's folder.
  dir_ = base / ("kelmar-test-" + name + "-" + std::to_string(rd()));
  fs::create_directories(dir_);
}

void TempDirTest::TearDown() {
#ifdef _WIN32
  remove_tree(kelmar_sorter::long_path(dir_));
#else
  std::error_code ec;
  // Restore write permission that a test may have taken away, then remove.
  for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    // The iterator yields a folder before descending into it, so the owner's rights are back by
    // the time the next step has to open it.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(dir_, ec);
#endif
}

fs::path TempDirTest::write(const std::string& relative, const std::string& content) const {
  const fs::path path = dir_ / kelmar_sorter::path_from_text(relative);
  fs::create_directories(path.parent_path());
  // Binary mode keeps the bytes as given, with no newline translation on Windows; an existing file
  // is replaced.
  std::ofstream out(path, std::ios::binary);
  out << content;
  return path;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so check
// existence separately where the difference matters.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void set_modified_ns(const fs::path& path, long long unix_ns) {
#ifdef _WIN32
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder as well as a file.
  const HANDLE file = CreateFileW(kelmar_sorter::long_path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const FILETIME time = kelmar_sorter::file_time_of(unix_ns);
  const bool set = file != INVALID_HANDLE_VALUE && SetFileTime(file, nullptr, nullptr, &time);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
#else
  // The first entry leaves the access time alone. The second splits the value: 1700000000123456789
  // becomes 1700000000 s and 123456789 ns.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unix_ns / 1000000000), unix_ns % 1000000000}};
  const bool set = ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
  // A non-fatal failure: the test is marked failed but runs on.
  if (!set) ADD_FAILURE() << "cannot set the modification time of " << kelmar_sorter::path_text(path);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(kelmar_sorter::path_text(entry.path().filename()));
  // Directory iteration has no specified order, so sorting lets tests compare against a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kelmar_test
