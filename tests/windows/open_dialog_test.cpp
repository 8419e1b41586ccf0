// The Windows desktop behind the bridge: its choosers are Windows' open dialog (the request's
// filters in the dialog's form, and the real dialog under Wine, driven as an operator would: a
// path typed into its name box and OK, or Cancel, from another thread), and "open" reports a file
// nothing can open as a failure that names it.
#include "kelmar_sorter/webui/shell/open_dialog.hpp"

#include <windows.h>

#include <future>

#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/webui/shell/windows_desktop.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

using namespace std::chrono_literals;

TEST(OpenDialog, FiltersTakeEitherSeparatorAndDropEmptyOnes) {
  ChooserRequest request;
  request.kind = ChooserRequest::Kind::file;
  request.filters = {
      {"Excel 文件", "*.xlsx *.xlsm"}, {"配置文件", "*.ini;*.env  *.txt"}, {"空", " "}, {"全部文件", "*.*"}};
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Excel 文件", "*.xlsx;*.xlsm"}, {"配置文件", "*.ini;*.env;*.txt"}, {"全部文件", "*.*"}};
  EXPECT_EQ(dialog_filters(request), expected);
}

class WindowsOpen : public kelmar_test::TempDirTest {};

TEST_F(WindowsOpen, AFileNoProgramTakesIsAFailureNamingIt) {
  write("款号.kelmar-unknown-type", "x");
  const fs::path file = dir() / path_from_text("款号.kelmar-unknown-type");
  WindowsDesktop desktop;
  try {
    desktop.open_path(file);
    FAIL() << "opened a file no program takes";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "无法打开：" + path_text(file) + "（没有程序可以打开这种文件）");
  }
}

class OpenDialogUnderWine : public kelmar_test::TempDirTest {
 protected:
  // The dialog titled `title`, once it is up (nothing after 30 s).
  static HWND dialog_titled(const std::string& title) {
    for (int i = 0; i < 300; ++i) {
      if (const HWND found = FindWindowW(nullptr, wide_text(title).c_str())) return found;
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }
  static BOOL CALLBACK first_edit(HWND child, LPARAM found) {
    wchar_t name[32];
    GetClassNameW(child, name, 32);
    if (std::wstring(name) != L"Edit") return TRUE;
    *reinterpret_cast<HWND*>(found) = child;
    return FALSE;
  }
};

TEST_F(OpenDialogUnderWine, ChoosesATypedFileAndAnswersNothingOnCancel) {
  // Wine shows windows only on a display: the test open_dialog_under_wine runs this under Xvfb.
  if (!environment_variable("DISPLAY")) GTEST_SKIP() << "needs a display (ctest runs it as open_dialog_under_wine)";
  write("款号 表/索引.xlsx", "x");
  const fs::path file = dir() / path_from_text("款号 表") / path_from_text("索引.xlsx");
  ChooserRequest request;
  request.kind = ChooserRequest::Kind::file;
  request.filters = {{"Excel 文件", "*.xlsx *.xlsm"}};
  request.start_folder = file.parent_path();

  const std::string title = "选择文件 " + random_hex(4);
  auto chosen = std::async(std::launch::async, [&] { return show_open_dialog(request, title); });
  HWND dialog = dialog_titled(title);
  ASSERT_NE(dialog, nullptr) << "the dialog did not come up";
  HWND name_box = nullptr;
  EnumChildWindows(dialog, first_edit, reinterpret_cast<LPARAM>(&name_box));
  ASSERT_NE(name_box, nullptr);
  SendMessageW(name_box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(file.wstring().c_str()));
  PostMessageW(dialog, WM_COMMAND, IDOK, 0);
  ASSERT_EQ(chosen.wait_for(30s), std::future_status::ready);
  const std::vector<std::string> paths = chosen.get();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(fs::path(path_from_text(paths[0])).lexically_normal(), file.lexically_normal());

  auto cancelled = std::async(std::launch::async, [&] { return show_open_dialog(request, title); });
  dialog = dialog_titled(title);
  ASSERT_NE(dialog, nullptr);
  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelmar_sorter
