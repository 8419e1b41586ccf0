// What only a Windows host shows: PATHEXT lookup and cmd.exe's own argument rules, paths past 260
// characters, a file another program holds without sharing, drive-letter and UNC path rules, and
// folder names Windows refuses. Built and run (under Wine here) only for Windows.
#include <windows.h>

#include "kelmar_sorter/planning/output_folders.hpp"
#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_copy.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/process.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/undo/undo_paths.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

class WindowsHost : public kelmar_test::TempDirTest {};

// The search path with one more folder in front for the test's lifetime.
class SearchPathFront {
 public:
  // The old value is taken before PATH is overwritten. An unset PATH is remembered as empty text.
  explicit SearchPathFront(const fs::path& folder) : old_(environment_variable("PATH").value_or("")) {
    set_environment_variable("PATH", path_text(folder) + ";" + old_);
  }
  // Runs on an early return from a failed ASSERT too, so a shortened search path does not leak
  // into the tests that follow.
  ~SearchPathFront() { set_environment_variable("PATH", old_); }

 private:
  std::string old_;
};

TEST_F(WindowsHost, BatchFileIsFoundThroughPathextAndCmdMetacharactersNeverReachIt) {
  const fs::path bin = dir() / "bin";
  fs::create_directories(bin);
  // %* echoes the argument text just as cmd.exe passed it on, quotes included, so the output shows
  // how each argument was quoted.
  write("bin/dws.cmd", "@echo off\r\necho ARGS:%*\r\n");
  const SearchPathFront front(bin);

  // Asked for without an extension: only .cmd from PATHEXT can turn this name into the file
  // written above.
  const auto found = find_executable("dws");
  ASSERT_TRUE(found.has_value());
  // Lower-cased first, so the case in which the extension comes back does not matter.
  EXPECT_EQ(to_lower(path_text(found->filename())), "dws.cmd");

  const auto outcome = run_command({"dws", "abc", "two words", "C:\\photos\\A-1"});
  EXPECT_EQ(outcome.exit_code, 0);
  // Every argument is quoted, even abc, which holds no blank.
  EXPECT_EQ(outcome.out, "ARGS:\"abc\" \"two words\" \"C:\\photos\\A-1\"\r\n");

  // Each of these would let cmd.exe run something of the argument's choosing, or change it.
  const fs::path marker = dir() / "marker.txt";
  for (const std::string& hostile :
       std::vector<std::string>{"a & echo x > " + path_text(marker), "50%PATH%", "x^y", "a|b", "<in",
                                ">" + path_text(marker), "q\"uote", "line\nbreak", "cr\rx", "!PATH!"}) {
    // The bad argument comes second, after a plain one, so the check has to cover the whole list
    // and not just its start.
    EXPECT_THROW(run_command({"dws", "ok", hostile}), InvalidValueError) << hostile;
  }
  // Two of the arguments above redirect into this file. If it is missing, neither was run before
  // the refusal.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(WindowsHost, PathsPastTheOldLimitOfTwoHundredSixtyCharacters) {
  // The length comes from nesting: each added name is 47 characters, far below the 255 that a
  // single name may have.
  fs::path folder = dir();
  while (path_text(folder).size() < 300) folder /= path_from_text("长路径文件夹-" + std::string(40, 'x'));
  const fs::path file = folder / "款号.txt";
  ASSERT_GT(path_text(file).size(), 300u);

  // None of the nested folders has been made yet, so this write also has to create the missing
  // parents.
  atomic_write_file(file, "content");
  EXPECT_EQ(read_file_bytes(file), "content");
  const auto status = file_status(file);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->regular);
  EXPECT_EQ(status->size, 7);

  const fs::path copy = folder / "copy.txt";
  copy_file_with_times(file, copy);
  EXPECT_EQ(read_file_bytes(copy), "content");
  EXPECT_EQ(file_status(copy)->mtime_ns, status->mtime_ns);
  // The target exists, so the answer is false and not an exception, and the copy must stay where
  // it is for the next rename to succeed.
  EXPECT_FALSE(rename_no_replace(copy, file));
  EXPECT_TRUE(rename_no_replace(copy, folder / "moved.txt"));
}

TEST_F(WindowsHost, FileHeldWithoutSharingIsLeftAsItWasWithNothingBesideIt) {
  const fs::path workbook = write("表格/index.xlsx", "original");
  // What Excel does with an open workbook: no sharing at all.
  const HANDLE held = CreateFileW(workbook.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  // Just some exception is asked for, as neither its type nor its text is part of this rule.
  EXPECT_THROW(read_file_bytes(workbook), std::exception);
  EXPECT_THROW(atomic_write_file(workbook, "replacement"), std::exception);
  // Has to come before the reads below: a handle opened with share mode 0 shuts out this process
  // as well.
  CloseHandle(held);

  EXPECT_EQ(read_file_bytes(workbook), "original");
  // The failed replacement must not leave a temporary file beside the workbook.
  EXPECT_EQ(kelmar_test::names_in(workbook.parent_path()), std::vector<std::string>{"index.xlsx"});
  // Once it is closed the same write goes through.
  atomic_write_file(workbook, "replacement");
  EXPECT_EQ(read_file_bytes(workbook), "replacement");
}

// Within means strictly below: C:\photos is not within itself. Whole names are compared, so
// C:\photos2 is outside C:\photos although the text starts the same, while letter case, slash
// direction and a closing separator make no difference.
TEST(WindowsPathRules, DriveLettersAndSharesUnderTheHostRules) {
  struct Case {
    std::string path, root;
    bool within;
  };
  for (const Case& c : std::vector<Case>{
           {"C:\\photos\\A-1\\front", "C:\\photos", true},
           {"c:/Photos/a-1", "C:\\PHOTOS\\", true},
           {"C:\\photos2\\A-1", "C:\\photos", false},
           {"D:\\photos\\A-1", "C:\\photos", false},
           {"C:\\photos", "C:\\photos", false},
           {"\\\\server\\share\\款号\\A-1", "\\\\SERVER\\share", true},
           {"//server/share/a", "\\\\server\\share", true},
           {"\\\\server\\share2\\a", "\\\\server\\share", false},
           {"\\\\other\\share\\a", "\\\\server\\share", false},
       }) {
    EXPECT_EQ(host_path_within(path_from_text(c.path), path_from_text(c.root)), c.within) << c.path << " in " << c.root;
  }
  EXPECT_TRUE(host_path_equal(path_from_text("C:/Photos/A-1"), path_from_text("c:\\photos\\a-1\\")));
  // Dots are resolved and the closing slash dropped: C:/a/b/../c/ loses b and becomes C:\a\c.
  EXPECT_EQ(path_text(resolve_path(path_from_text("C:/a/b/../c/"))), "C:\\a\\c");
  EXPECT_EQ(path_text(resolve_path(path_from_text("\\\\server\\share\\a\\.\\b"))), "\\\\server\\share\\a\\b");
  EXPECT_EQ(path_text(path_from_text("D:\\款号\\正面.jpg").filename()), "正面.jpg");
}

TEST_F(WindowsHost, FolderNamesTheCheckAcceptsAreFoldersWindowsKeeps) {
  // Near misses of the refused names: CONSOLE only begins like CON, and COM10 lies past COM1 to
  // COM9. Each is then really created and used, which shows that Windows keeps the name.
  for (const std::string& name : std::vector<std::string>{"春季款.010", "12-AB", "A B", "x.y.z", "CONSOLE", "COM10"}) {
    ASSERT_EQ(folder_name_problem(name), "") << name;
    const fs::path folder = dir() / path_from_text(name);
    fs::create_directory(folder);
    atomic_write_file(folder / "a.txt", "x");
    EXPECT_EQ(read_file_bytes(folder / "a.txt"), "x") << name;
  }
  // Device names are refused with an extension too (nul.txt), as are forbidden characters and a
  // final dot or blank, which Windows would silently strip, giving a folder of another name.
  for (const std::string& name :
       std::vector<std::string>{"CON", "nul.txt", "COM1", "LPT9.jpg", "A|B", "a<b", "ends.", "ends ", "a:b", "q?"}) {
    EXPECT_NE(folder_name_problem(name), "") << name;
  }
}

}  // namespace
}  // namespace kelmar_sorter
