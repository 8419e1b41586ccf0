// Helpers shared by the tests: a private temporary folder per test, a loopback HTTP server with
// scripted answers, running the built program and Debian's python3 as independent references.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http.hpp"

namespace fs = std::filesystem;

namespace kelmar_test {

// A fixture whose tests each get a fresh folder, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  fs::path dir() const { return dir_; }
  // Writes `content` to dir()/relative (parents created) and returns the path.
  fs::path write(const std::string& relative, const std::string& content) const;

 private:
  fs::path dir_;
};

std::string read_text(const fs::path& path);
// The names of a folder's entries, sorted; none for a missing folder.
std::vector<std::string> names_in(const fs::path& folder);
// Sets a file's modification time, in nanoseconds since 1970 (Windows keeps 100 ns steps). Not
// fs::last_write_time: on Windows the C++ runtime sets and reads it in whole seconds (read it back
// with kelmar_sorter::file_status).
void set_modified_ns(const fs::path& path, long long unix_ns);

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program (argument vector, no shell) with extra environment entries; stdin is empty.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          const fs::path& cwd = {});

// Runs the built kelmar-sorter with these arguments.
ProcessResult run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                          const fs::path& cwd = {});

// The built kelmar-sorter program.
std::string program_path();

// The tests/ folder of this checkout (fakes, fixtures).
std::string tests_dir();

// The folder of the fake tools built for this host (dws), put on PATH by the tests that use them.
std::string fakes_dir();

// Debian's python3 (with openpyxl and Pillow), the independent reference of the tests.
std::string system_python();
// Runs `code` in the system python with `args` (sys.argv[1:]) and returns its standard output;
// fails the test with python's standard error on a non-zero exit. On Windows (under Wine) the
// call goes to tests/windows/python_service.py on the Linux side, which ctest starts for the
// Windows tests; paths on Wine's drive of the Unix root ("Z:\tmp\...") reach python as the Unix
// paths.
std::string run_python(const std::string& code, const std::vector<std::string>& args = {});

}  // namespace kelmar_test
