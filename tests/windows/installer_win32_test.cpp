// The PowerShell installer as Windows sees it: the whole script for an install folder whose path
// holds spaces, single quotes (plain and typographic) and Chinese characters, compared with the
// reviewed text in tests/windows/installer_golden.ps1 (only its random token masked). PowerShell
// itself cannot run here; the end-to-end start is tests/windows/update_under_wine.sh.
#include <fstream>
#include <sstream>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/regex.hpp"
#include "kelmar_sorter/updater/installer_host.hpp"
#include "kelmar_sorter/updater/installer_script.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

TEST(InstallerScriptWindows, GoldenTextForAPathWithSpacesQuotesAndChinese) {
  // Paths from UTF-8 text as the program makes them (a plain char string would pass through the
  // ANSI code page).
  const std::string folder = "C:\\Users\\O'Neil 王\\AppData\\Local\\Temp\\KelmarSorterUpdater\\install-1";
  const InstallerChannel channel{path_from_text(folder), path_from_text(folder + "\\status"),
                                 path_from_text(folder + "\\claim")};
  const HostInstallerScript script =
      build_host_installer_script(path_from_text("C:\\Users\\O'Neil 王\\下载\\kelmar-sorter-1.2.0.zip"),
                                  path_from_text("C:\\Program Files\\O'Brien\u2019s 款号 Kelmar\\Kelmar"), "Kelmar.exe",
                                  4242, "Kelmar/bin", channel);
  EXPECT_EQ(script.file_suffix, ".ps1");
  // PowerShell 5.1 reads a script without this mark in the ANSI code page: the Chinese would break.
  ASSERT_EQ(script.bytes.rfind("\xEF\xBB\xBF", 0), 0u);
  std::string text = script.bytes.substr(3);
  const auto token = Regex(R"('[0-9a-f]{32}')").search(text);
  ASSERT_TRUE(token.has_value());
  const std::string token_text = *token->group(0);
  for (std::size_t at = text.find(token_text); at != std::string::npos; at = text.find(token_text, at)) {
    text.replace(at, token_text.size(), "'TOKEN'");
  }
  std::ifstream golden_file(kelmar_test::tests_dir() + "/windows/installer_golden.ps1", std::ios::binary);
  std::ostringstream golden;
  golden << golden_file.rdbuf();
  EXPECT_EQ(text, golden.str());
  // After a reviewed change of the script, this file (in the build folder) is the new golden text.
  if (text != golden.str()) std::ofstream("installer_golden.ps1.actual", std::ios::binary) << text;
}

}  // namespace
}  // namespace kelmar_sorter
