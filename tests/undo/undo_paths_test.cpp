/*
 * Checks the path rules that decide what an undo may touch. The first two tests give Windows path
 * text to functions that work on text alone, so they run on any host; the third uses POSIX paths
 * with the host's own rules and with the checks on task folders and targets. No test here creates
 * a file.
 */
#include "kelmar_sorter/undo/undo_paths.hpp"

#include <gtest/gtest.h>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/windows_paths.hpp"
#include "kelmar_sorter/undo/undo.hpp"

namespace kelmar_sorter {
namespace {

TEST(UndoPaths, WindowsKeysFoldCaseAndSeparators) {
  EXPECT_EQ(_windows_path_key("C:/Out/送审图/A.JPG"), "c:\\out\\送审图\\a.jpg");
  EXPECT_EQ(_windows_path_key("C:\\Out\\"), "c:\\out");
  // A drive root keeps its separator, unlike the folder above, because "c:" alone means the
  // current folder of that drive.
  EXPECT_EQ(_windows_path_key("C:\\"), "c:\\");
  // Letters outside ASCII are folded too.
  EXPECT_EQ(_windows_path_key("D:/ÄÖ/x"), "d:\\äö\\x");
  EXPECT_EQ(_windows_path_key("c:\\out\\a.jpg"), _windows_path_key("C:/OUT/A.jpg"));
}

TEST(UndoPaths, WindowsWithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  const Case cases[] = {
      {"C:\\out\\1-A\\送审图", "C:\\out", true},
      {"c:/OUT/1-a", "C:\\Out\\", true},
      {"C:\\out", "C:\\out", false},
      {"C:\\out\\", "C:/OUT", false},
      {"C:\\outer\\1-A", "C:\\out", false},
      {"D:\\out\\1-A", "C:\\out", false},
      {"C:\\a", "C:\\", true},
      {"\\\\server\\share\\out\\x", "\\\\server\\share\\out", true},
      {"out\\x", "\\out", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(windows_path_within(c.path, c.root), c.within);
  }
}

TEST(UndoPaths, HostRulesOnThisHost) {
  EXPECT_TRUE(host_path_within("/out/a", "/out"));
  EXPECT_FALSE(host_path_within("/out", "/out"));
  EXPECT_FALSE(host_path_within("/outer/a", "/out"));
  EXPECT_TRUE(host_path_within("/a", "/"));
  // POSIX names differ by letter case: a review folder of /Out is not within /out.
  EXPECT_FALSE(host_path_within("/Out/a/b", "/out"));
  // "a/.." cancels out, "." is dropped and so is the trailing slash, which would make the paths
  // compare unequal.
  EXPECT_EQ(undo_path_form("/out/a/../b/./c/"), fs::path("/out/b/c"));
  // A review folder lies exactly two levels below the root, and its parent is the task folder. For
  // /out/送审图 that parent would be the root itself, so it is refused.
  EXPECT_EQ(check_task_folder("/out/1-A/送审图", "/out"), fs::path("/out/1-A"));
  EXPECT_THROW(check_task_folder("/out/送审图", "/out"), UndoManifestError);
  // A target must lie directly in its review folder; x/y.jpg is one level too deep.
  EXPECT_THROW(check_undo_target("/out/1-A/送审图/x/y.jpg", "/out/1-A/送审图", "/out"), UndoManifestError);
  EXPECT_NO_THROW(check_undo_target("/out/1-A/送审图/y.jpg", "/out/1-A/送审图", "/out"));
}

}  // namespace
}  // namespace kelmar_sorter
