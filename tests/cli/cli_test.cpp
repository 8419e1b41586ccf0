#include "kelmar_sorter/support/files.hpp"
#include "support/test_support.hpp"

namespace {

struct EntryCase {
  std::vector<std::string> args;
  int status;
  std::string in_out;
  std::string in_err;
};

void expect_entry(const EntryCase& c) {
  SCOPED_TRACE(testing::PrintToString(c.args));
  // Without a desktop session the start without --cli points to --serve.
  const auto result = kelmar_test::run_program(c.args, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_NE(result.out.find(c.in_out), std::string::npos) << result.out;
  EXPECT_NE(result.err.find(c.in_err), std::string::npos) << result.err;
  if (c.status != 0) {
    EXPECT_EQ(result.out, "");
  }
}

TEST(CommandLine, UsageHelpAndEntry) {
  // A missing settings file is named as the host writes its absolute path.
  const std::string missing = kelmar_sorter::path_text(kelmar_sorter::resolve_path("/nonexistent/c.ini"));
  const std::vector<EntryCase> cases = {
      {{"--cli"}, 2, "", "usage: kelmar-sorter"},
      {{"--cli", "nonsense"}, 2, "", "invalid choice"},
      {{"--cli", "snapshot"}, 2, "", "required: --config, --output"},
      {{"--cli", "snapshot", "--config", "c.ini", "--output"}, 2, "", "expected one argument"},
      {{"--cli", "snapshot", "--config", "c", "--output", "o", "--bogus", "1"},
       2,
       "",
       "unrecognized arguments: --bogus"},
      {{"--cli", "--help"}, 0, "snapshot", ""},
      {{"--cli", "snapshot", "--help"}, 0, "只读获取Orvik钉钉表格快照", ""},
      {{"--cli", "snapshot", "--config", "/nonexistent/c.ini", "--output", "o.json"},
       1,
       "",
       "配置文件不存在: " + missing},
      {{"snapshot", "--cli"}, 2, "", "unexpected argument: snapshot"},
  };
  for (const auto& c : cases) expect_entry(c);
}

// Where a desktop session can be missing (POSIX without a display), the start without arguments
// points to serve mode; Windows always has one and opens the desktop.
TEST(CommandLine, StartWithoutDesktopPointsToServe) {
  expect_entry({{}, 2, "", "kelmar-sorter --serve"});
}

}  // namespace
