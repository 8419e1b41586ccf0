// The text entry: unknown operations, argument defaults, wrong types and malformed argument text.
#include "kelmar_sorter/webui/bridge/operation_table.hpp"

#include "bridge/bridge_fixture.hpp"

namespace kelmar_test {
namespace {

using kelmar_sorter::CallStatus;
using kelmar_sorter::dispatch_call;

// Two kinds of failure are kept apart: an unknown name or text that is not a JSON array has a
// status of its own, while a wrong count or type counts as answered, with ok false and the reason
// in the body. The body has to parse as JSON in either kind.
TEST_F(BridgeTest, TextEntryRefusesBadCallsWithoutCrashing) {
  auto& b = make_bridge();
  struct Case {
    std::string name, arguments;
    CallStatus status;
    std::string message;
  };
  // Messages are compared as prefixes. The empty one for "[1" accepts whatever text the parser
  // gives, and the one for known_version stops before the type it asks for.
  const std::vector<Case> cases{
      {"no_such_thing", "[]", CallStatus::unknown_operation, "未知操作：no_such_thing"},
      {"get_state", "{}", CallStatus::bad_arguments, "参数必须是 JSON 数组"},
      {"get_state", "[1", CallStatus::bad_arguments, ""},
      {"get_state", "[1, 2]", CallStatus::answered, "操作 get_state 最多接受 1 个参数"},
      {"get_state", "[\"7\"]", CallStatus::answered, "操作 get_state 的参数 known_version 必须是"},
      {"set_include_completed_for_test", "[]", CallStatus::answered,
       "操作 set_include_completed_for_test 缺少参数 enabled"},
      {"set_include_completed_for_test", "[\"yes\"]", CallStatus::answered,
       "操作 set_include_completed_for_test 的参数 enabled 必须是布尔值"},
      {"choose_folder", "[null]", CallStatus::answered, "操作 choose_folder 的参数 field 必须是文本"},
      {"save_paths", "[[1]]", CallStatus::answered, "操作 save_paths 的参数 values 必须是对象或 null"},
      {"save_config_paths", "[\"x\"]", CallStatus::answered, "操作 save_config_paths 的参数 values 必须是对象或 null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.arguments);
    const auto outcome = dispatch_call(b, c.name, c.arguments);
    EXPECT_EQ(outcome.status, c.status);
    const Json body = Json::parse(outcome.body);
    EXPECT_EQ(body["ok"], false);
    EXPECT_TRUE(body["message"].get<std::string>().starts_with(c.message)) << body["message"];
  }
  // Defaults fill missing arguments; empty or blank text means no arguments.
  EXPECT_EQ(Json::parse(b.call("save_paths", ""))["ok"], true);
  // The literal pins the version that get_state reports, so a change of that version has to change
  // this line too.
  EXPECT_EQ(Json::parse(b.call("get_state", " \n"))["version"], "1.1.11");
}

TEST(OperationTable, EveryEntryHasAHandlerAndUniqueName) {
  std::set<std::string> names;
  for (const auto& entry : kelmar_sorter::operation_table()) {
    // insert gives false in second when the name is already in the set, which is how a duplicate
    // shows up.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    EXPECT_TRUE(static_cast<bool>(entry.handler)) << entry.name;
  }
  // refresh_catalog goes on running after its call has answered, so RoadTest::run waits for its
  // end; save_paths has its full result in the answer.
  EXPECT_TRUE(kelmar_sorter::find_operation("refresh_catalog")->starts_operation);
  EXPECT_FALSE(kelmar_sorter::find_operation("save_paths")->starts_operation);
}

}  // namespace
}  // namespace kelmar_test
