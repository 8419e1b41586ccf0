// The page's files in serve mode: a request names a file inside the page folder or nothing.
#include "kelmar_sorter/webui/serve/static_files.hpp"

#include <gtest/gtest.h>

#include "kelmar_sorter/support/files.hpp"
#include "support/test_support.hpp"

namespace kelmar_test {
namespace {

using kelmar_sorter::read_static_file;

using StaticFiles = TempDirTest;

TEST_F(StaticFiles, RequestsReachFilesInsideThePageFolderOnly) {
  write("web/index.html", "<p>page</p>");
  write("web/js/app.js", "export {};");
  // Decoded request paths are UTF-8 on every host, also where paths are wide.
  write("web/图标.svg", "<svg/>");
  const fs::path secret = write("secret.txt", "no");
  const fs::path pages = dir() / "web";

  struct Case {
    std::string request;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases{
      {"/", "<p>page</p>"},
      {"/js/app.js", "export {};"},
      {"/图标.svg", "<svg/>"},
      {"/../secret.txt", std::nullopt},
      {"/js/../../secret.txt", std::nullopt},
      {"/js\\..\\..\\secret.txt", std::nullopt},
      {"/" + kelmar_sorter::path_text(secret), std::nullopt},
      {"/missing.js", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto file = read_static_file(pages, c.request);
    EXPECT_EQ(file ? std::optional<std::string>(file->body) : std::nullopt, c.body) << c.request;
  }
  EXPECT_EQ(read_static_file(pages, "/图标.svg")->content_type, "image/svg+xml");
}

}  // namespace
}  // namespace kelmar_test
