// The application menu entry and icon for the current user, `--install-desktop-entry` and
// `--version` of the built program.
#include "kelmar_sorter/app/desktop_entry.hpp"

#include "kelmar_sorter/app/version.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "support/test_support.hpp"

namespace kelmar_test {
namespace {

class DesktopEntryTest : public TempDirTest {
 protected:
  static std::string line_of(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    const auto start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
  }
};

TEST_F(DesktopEntryTest, ExecValueQuotesReservedCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/opt/kelmar/kelmar-sorter", "\"/opt/kelmar/kelmar-sorter\""},
      {"/home/a b/k", "\"/home/a b/k\""},
      {"/x/\"q\"/$HOME/`c`", "\"/x/\\\\\"q\\\\\"/\\\\$HOME/\\\\`c\\\\`\""},
      {"/x/back\\slash/50%", "\"/x/back\\\\\\\\slash/50%%\""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(kelmar_sorter::desktop_exec_value(path), expected) << path;
}

// A line break in the program's path would end the Exec line and start lines of its own (a second
// Exec among them): such a path is refused, and nothing is written.
TEST_F(DesktopEntryTest, PathsWithLineBreaksOrControlCharactersAreRefused) {
  for (const std::string& path :
       {std::string("/opt/k\nExec=/tmp/evil\n/kelmar-sorter"), std::string("/opt/k\r/k"),
        std::string("/opt/k\x1b[31m/k"), std::string("/opt/k\x7f/k"), std::string("/opt/\xff\xfe/k")}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(kelmar_sorter::desktop_exec_value(path), kelmar_sorter::InvalidValueError);
    const fs::path assets = dir() / "res" / "assets";
    fs::create_directories(assets);
    write("res/assets/kelmar-sorter.desktop.in", "[Desktop Entry]\nExec=\"@EXEC@\" %U\n");
    write("res/assets/kelmar-sorter-icon.png", "png");
    EXPECT_THROW(kelmar_sorter::install_desktop_entry({true, dir() / "res", dir() / "res"}, path, dir() / "out"),
                 kelmar_sorter::InvalidValueError);
    EXPECT_FALSE(fs::exists(dir() / "out"));
  }
  // A tab is written as the entry format's escape.
  EXPECT_EQ(kelmar_sorter::desktop_exec_value("/opt/a\tb/k"), "\"/opt/a\\tb/k\"");
}

TEST_F(DesktopEntryTest, InstallsEntryAndIconPointingAtTheProgram) {
  const ProcessResult result = run_program({"--install-desktop-entry"}, {{"XDG_DATA_HOME", dir().string()}});
  ASSERT_EQ(result.status, 0) << result.err;
  const fs::path entry = dir() / "applications" / "kelmar-sorter.desktop";
  const fs::path icon = dir() / "icons" / "hicolor" / "256x256" / "apps" / "kelmar-sorter.png";
  EXPECT_EQ(result.out, entry.string() + "\n" + icon.string() + "\n");
  const std::string text = read_text(entry);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_EQ(line_of(text, "Exec"), "\"" + fs::canonical(program_path()).string() + "\" %U");
  EXPECT_EQ(line_of(text, "Icon"), "kelmar-sorter");
  EXPECT_EQ(read_text(icon), read_text(fs::path(tests_dir()) / ".." / "assets" / "kelmar-sorter-icon.png"));
  // desktop-file-validate, when present, accepts it.
  if (fs::exists("/usr/bin/desktop-file-validate")) {
    const ProcessResult valid = run_process({"/usr/bin/desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  }

  // A layout without the assets is refused.
  EXPECT_THROW(kelmar_sorter::install_desktop_entry({true, dir(), dir()}, "/p", dir() / "out"), std::exception);
}

TEST_F(DesktopEntryTest, VersionIsTheProjectVersion) {
  const ProcessResult result = run_program({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string("kelmar-sorter ") + kelmar_sorter::PROGRAM_VERSION + "\n");
}

}  // namespace
}  // namespace kelmar_test
