// The helpers of test_support.hpp that every host builds: temporary folders and file contents.
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "kelmar_sorter/support/files.hpp"
#include "support/test_support.hpp"

namespace kelmar_test {

void TempDirTest::SetUp() {
  std::random_device rd;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (auto& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
  }
  // Under Wine they lie where Debian's python, a Unix program, reaches them too.
#ifdef KELMAR_TEST_TEMP_DEFAULT
  const fs::path base = kelmar_sorter::path_from_text(KELMAR_TEST_TEMP_DEFAULT);
#else
  const fs::path base = fs::temp_directory_path();
#endif
  dir_ = base / ("kelmar-test-" + name + "-" + std::to_string(rd()));
  fs::create_directories(dir_);
}

void TempDirTest::TearDown() {
  std::error_code ec;
  // Restore write permission that a test may have taken away, then remove.
  for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(dir_, ec);
}

fs::path TempDirTest::write(const std::string& relative, const std::string& content) const {
  const fs::path path = dir_ / kelmar_sorter::path_from_text(relative);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  return path;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(kelmar_sorter::path_text(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kelmar_test
