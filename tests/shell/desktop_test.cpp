// The window's desktop services that need no display: "open" through GIO's default handler (a
// fake handler installed through the XDG folders, as a desktop would have one) and the chooser
// filter patterns. GIO reads the XDG folders once per process, so each "open" case runs in a
// child process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "kelmar_sorter/webui/shell/gtk_desktop.hpp"
#include "support/test_support.hpp"

namespace {

using kelmar_sorter::gtk_filter_patterns;
using kelmar_sorter::open_with_default_handler;

class OpenPathTest : public kelmar_test::TempDirTest {
 protected:
  // Points GIO at this test's folders (no application of the machine counts); with `handler`,
  // a fake application that writes the path it is asked to open to dir()/opened.txt is the
  // default for JPEG images and folders. It writes beside and renames, so the file never appears
  // empty to the test.
  void use_desktop(bool handler) {
    setenv("XDG_DATA_HOME", (dir() / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir() / "system-data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir() / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir() / "system-config").c_str(), 1);
    fs::create_directories(dir() / "data" / "applications");
    // The system's content type database without the system's applications.
    if (fs::create_directories(dir() / "system-data")) {
      fs::create_directory_symlink("/usr/share/mime", dir() / "system-data" / "mime");
    }
    if (!handler) return;
    const std::string opened = (dir() / "opened.txt").string();
    const fs::path script = write("fake-open.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + opened + ".part' && mv '" +
                                                      opened + ".part' '" + opened + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    write("data/applications/fake-open.desktop", "[Desktop Entry]\nType=Application\nName=Fake Open\nExec=" +
                                                     script.string() + " %f\nMimeType=image/jpeg;inode/directory;\n");
    write("config/mimeapps.list",
          "[Default Applications]\nimage/jpeg=fake-open.desktop\ninode/directory=fake-open.desktop\n");
  }

  std::string opened_after_launch() const {
    for (int i = 0; i < 100 && !fs::exists(dir() / "opened.txt"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fs::exists(dir() / "opened.txt") ? kelmar_test::read_text(dir() / "opened.txt") : "";
  }
};

TEST_F(OpenPathTest, LaunchesTheDefaultHandlerForFilesAndFolders) {
  const fs::path image = write("photos/KM1.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11));
  const fs::path folder = dir() / "photos";
  for (const fs::path& target : {image, folder}) {
    SCOPED_TRACE(target.string());
    fs::remove(dir() / "opened.txt");
    EXPECT_EXIT(
        {
          use_desktop(true);
          open_with_default_handler(target);
          std::exit(opened_after_launch() == target.string() + "\n" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST_F(OpenPathTest, WithoutAHandlerTheCallerGetsTheFailure) {
  const fs::path image = write("photos/KM1.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11));
  EXPECT_EXIT(
      {
        use_desktop(false);
        try {
          open_with_default_handler(image);
        } catch (const std::exception& error) {
          std::cerr << error.what() << std::endl;
          std::exit(0);
        }
        std::exit(1);
      },
      testing::ExitedWithCode(0), "没有可以打开它的默认程序（image/jpeg）：.*photos/KM1.jpg");
}

TEST(ChooserFilters, PatternsMatchEitherCaseAndStarDotStarIsEveryFile) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"*.xlsx;*.xlsm", {"*.[xX][lL][sS][xX]", "*.[xX][lL][sS][mM]"}},
      {"*.ini *.env *.txt", {"*.[iI][nN][iI]", "*.[eE][nN][vV]", "*.[tT][xX][tT]"}},
      {"*.*", {"*"}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(gtk_filter_patterns(text), expected) << text;
}

}  // namespace
