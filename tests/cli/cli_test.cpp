#include "support/test_support.hpp"

namespace {

TEST(CommandLine, UsageHelpAndEntry) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_out;
    std::string in_err;
  };
  const std::vector<Case> cases = {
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
       "配置文件不存在: /nonexistent/c.ini"},
      {{}, 2, "", "kelmar-sorter --serve"},
      {{"snapshot", "--cli"}, 2, "", "unexpected argument: snapshot"},
  };
  for (const auto& c : cases) {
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
}

}  // namespace
