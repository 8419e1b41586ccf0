/*
 * Drives the `dws` gateway, the sibling-client gateway and the fallback that combines them against
 * a fake table. A test seeds records, queues scripted answers for a command, calls a gateway, and
 * then looks at the cells and the recorded command lines. Answers must be queued before the call
 * that is to meet them, and each is used up by one call. Errors are compared by their text,
 * because the messages are part of what is tested.
 */
#include "kelmar_sorter/dingtalk/dws_gateway.hpp"
#include "kelmar_sorter/dingtalk/gateway_factory.hpp"
#include "kelmar_sorter/dingtalk/razuz_gateway.hpp"
#include "kelmar_sorter/support/diagnostics.hpp"
#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "support/table_fakes.hpp"

namespace kelmar_sorter {
namespace {

class GatewayTest : public kelmar_test::TableFakeTest {
 protected:
  void SetUp() override {
    TableFakeTest::SetUp();
    // The rows cover the unfinished filter: rec1 has a style number and no path, rec2 has a path,
    // rec3 has no style number, and rec4 has a path of spaces only.
    set_records(Json::parse(R"({"rec1": {"款号": "ab12", "款式图": "filename:a.jpg", "平铺图路径": ""},
                               "rec2": {"款号": "CD34", "品类": "上衣", "平铺图路径": "D:/done"},
                               "rec3": {"款号": "", "平铺图路径": ""},
                               "rec4": {"款号": "EF56", "平铺图路径": "   "}})"));
  }
  // The limit of 5 seconds is shorter than the 8-second sleep in the failure cases, so that case
  // ends by timeout.
  DwsAitableGateway dws() { return DwsAitableGateway(app_dir(), sibling_config(), 5); }
  Json calls() { return table().value("calls", Json::array()); }
  // Returns the message of what f throws. When nothing is thrown the text "no error" fails the
  // caller's comparison, so a missing exception cannot pass unnoticed.
  template <typename F>
  std::string error_of(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST_F(GatewayTest, DwsReadsTranslateFieldIdsAndFillColumns) {
  auto gateway = dws();
  EXPECT_TRUE(gateway.read_records({}).empty());
  ASSERT_EQ(calls().size(), 1u);  // the field list is loaded even for an empty read
  // Ids are trimmed, blanks dropped and duplicates merged, so these four become "rec1,rec2". The
  // total of two calls also shows that the field list was not loaded again.
  const auto rows = gateway.read_records({" rec1", "rec1", "", "rec2"});
  const Json& calls_made = calls();
  ASSERT_EQ(calls_made.size(), 2u);
  EXPECT_EQ(calls_made[1], Json::parse(R"(["aitable", "record", "get", "--base-id", "base1", "--table-id", "tbl1",
                                           "--record-ids", "rec1,rec2", "--format", "json"])"));
  EXPECT_EQ(rows.at("rec1").at("款号"), "ab12");
  EXPECT_EQ(rows.at("rec1").at("品类"), "");  // every known column is present
  EXPECT_EQ(rows.at("rec1").at("recordId"), "rec1");
  EXPECT_EQ(rows.at("rec1").at("id"), "rec1");
  EXPECT_EQ(gateway.read_record("rec2").at("品类"), "上衣");
  // One missing record fails the whole read, and the message names just the missing id.
  EXPECT_EQ(error_of([&] { gateway.read_records({"rec1", "nope"}); }), "dws did not return DingTalk records: nope");
  std::vector<std::string> many;
  // r0 to r30 are 31 ids, one above the limit.
  for (int i = 0; i < 31; ++i) many.push_back("r" + std::to_string(i));
  EXPECT_EQ(error_of([&] { gateway.read_records(many); }), "DingTalk batch read must not exceed 30 records");
}

TEST_F(GatewayTest, DwsWritesInlineOrThroughAFileThatIsRemoved) {
  auto gateway = dws();
  gateway.update_record("rec1", Json{{"平铺图路径", "D:\\out\\1-AB12\\送审图"}});
  EXPECT_EQ(table()["records"]["rec1"]["平铺图路径"], "D:\\out\\1-AB12\\送审图");
  Json last = calls().back();
  // Indexes 0 to 2 hold the command and 3 to 6 the base and table options, so the payload option
  // is at 7 and its value at 8.
  EXPECT_EQ(last[7], "--records");
  EXPECT_EQ(last[8], R"([{"recordId":"rec1","cells":{"f_path":"D:\\out\\1-AB12\\送审图"}}])");

  // Exactly 3000 characters go inline, one more through a temporary file.
  const std::string prefix = R"([{"recordId":"rec1","cells":{"f_note":")";
  // The limit applies to the whole JSON text, not to the note. The wrapping takes 39 + 4 = 43
  // characters, so the notes are 2957 and 2958 long; "x" needs no escaping and adds nothing.
  const std::size_t fixed = prefix.size() + std::string(R"("}}])").size();
  for (std::size_t length : {std::size_t(3000), std::size_t(3001)}) {
    SCOPED_TRACE(length);
    const std::string note(length - fixed, 'x');
    gateway.update_record("rec1", Json{{"备注", note}});
    last = calls().back();
    EXPECT_EQ(table()["records"]["rec1"]["备注"], note);
    if (length == 3000) {
      EXPECT_EQ(last[7], "--records");
    } else {
      ASSERT_EQ(last[7], "--records-file");
      // The fake notes during its run whether the file exists. Together with the next check this
      // shows that the file lived through the command and was removed afterwards.
      EXPECT_TRUE(table().value("records_file_seen", false));
      EXPECT_FALSE(fs::exists(last[8].get<std::string>()));
      EXPECT_TRUE(last[8].get<std::string>().find("kelmar-dws-") != std::string::npos);
    }
  }
  const std::size_t before = calls().size();
  // One known column does not save the update: two are unknown, so nothing is sent. The message
  // lists 尺码 first although the update gave 颜色 first.
  EXPECT_EQ(error_of([&] {
              gateway.update_record("rec1", Json{{"平铺图路径", "x"}, {"颜色", "红"}, {"尺码", "L"}});
            }),
            "钉钉表格缺少准备写回的字段: 尺码, 颜色");
  EXPECT_EQ(calls().size(), before);
}

TEST_F(GatewayTest, DwsCommandFailures) {
  struct Case {
    Json action;
    std::string expected_prefix;
  };
  // The first case shows that stderr is trimmed before it is quoted. The two payload cases exit
  // with status 0, so the failure must be recognised from "success": false or from the status
  // "ERROR" in the answer.
  const std::vector<Case> cases = {
      {Json{{"exit", 2}, {"stderr", " denied \n"}},
       "dws 命令失败: aitable record get --base-id base1 --table-id tbl1 --record-ids rec1\ndenied"},
      {Json{{"exit", 1}, {"stdout", "only stdout"}}, "dws 命令失败: aitable record get"},
      {Json{{"stdout", "not json"}},
       "dws 返回的不是 JSON: aitable record get --base-id base1 --table-id tbl1 --record-ids rec1\nnot json"},
      {Json{{"payload", {{"success", false}, {"msg", "无权限"}}}},
       "dws 操作失败: {\"success\": false, \"msg\": \"无权限\"}"},
      {Json{{"payload", {{"status", "ERROR"}}}}, "dws 操作失败: {\"status\": \"ERROR\"}"},
      {Json{{"sleep", 8}}, "dws command timed out after 5s: aitable record get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_prefix);
    auto gateway = dws();
    // Loading the fields first leaves the record read as the only command under test.
    gateway.read_records({});  // fields loaded
    queue_dws("aitable record get", Json::array({c.action}));
    const std::string error = error_of([&] { gateway.read_records({"rec1"}); });
    // Only the start is compared, since some cases give just the beginning of the message.
    EXPECT_EQ(error.substr(0, c.expected_prefix.size()), c.expected_prefix) << error;
  }
  // Empty output with status 0 is success.
  auto gateway = dws();
  // The scripted answer ends the fake before it stores anything, so this checks only that the
  // gateway accepts silence, not that the cell changed.
  queue_dws("aitable record update", Json::array({Json{{"stdout", ""}}}));
  EXPECT_NO_THROW(gateway.update_record("rec1", Json{{"备注", "x"}}));
}

TEST_F(GatewayTest, DwsFieldListFailureBeforeWriteCarriesTheMarker) {
  queue_dws("aitable field list", Json::array({Json{{"exit", 1}, {"stderr", "offline"}}}));
  auto gateway = dws();
  const std::string error = error_of([&] { gateway.update_record("rec1", Json{{"平铺图路径", "x"}}); });
  // The marker says that the failure came before any write was sent, which is what lets the
  // fallback gateway repeat a batch through the other client.
  EXPECT_EQ(error.rfind("DWS_FIELD_LIST_FAILED_BEFORE_WRITE: dws 命令失败", 0), 0u) << error;
  // The caches stayed empty: the next operation loads again and succeeds.
  EXPECT_NO_THROW(gateway.update_record("rec1", Json{{"平铺图路径", "x"}}));
}

TEST_F(GatewayTest, DwsUnfinishedSnapshotFilter) {
  auto gateway = dws();
  // Of the path candidates, the unknown column and the repeated one are dropped, which leaves
  // f_path alone in the field list and the filter below.
  const Json snapshot =
      gateway.read_unfinished_snapshot("款号", "款式图", "品类", {"平铺图路径", "不存在", "平铺图路径"});
  // The first 62 characters end just after the "rows" key, so this fixes the order of the leading
  // keys and the empty saved_at.
  EXPECT_EQ(json_dumps(snapshot, JsonTextOptions{-1, ",", ":", false}).substr(0, 62),
            R"({"source_name":"orvik-catalog-unfinished","saved_at":"","rows")");
  const Json last = calls().back();
  EXPECT_EQ(last[10], "--field-ids");
  EXPECT_EQ(last[11], "f_spu,f_img,f_cat,f_path");
  // The style number must exist and the path must not. The fake takes the style field from the
  // first operand and treats the later ones as fields that must be empty, so their order matters.
  EXPECT_EQ(
      last[13],
      R"({"operator":"and","operands":[{"operator":"exist","operands":["f_spu"]},{"operator":"un_exist","operands":["f_path"]}]})");
  ASSERT_EQ(snapshot["rows"].size(), 1u);  // the tool filters: only rec1 has a style number and no path
  EXPECT_EQ(snapshot["rows"][0]["recordId"], "rec1");
  EXPECT_EQ(snapshot["filtered"], true);
  // Unknown candidates are tolerated only while at least one is known. Missing required columns
  // are reported together, as the next check shows.
  EXPECT_EQ(error_of([&] { gateway.read_unfinished_snapshot("款号", "款式图", "品类", {"没有"}); }),
            "dws missing writeback path fields");
  EXPECT_EQ(error_of([&] { gateway.read_unfinished_snapshot("SPU", "款式图", "颜色", {"平铺图路径"}); }),
            "dws missing required fields: SPU, 颜色");
}

TEST_F(GatewayTest, DwsTimeoutFromEnvironmentAndMissingTool) {
  // Numbers are held between 5 and 300 seconds: 2 becomes 5, 900 becomes 300 and 7.5 stays. Text
  // that is no number, or no variable at all, gives 45. The unset case comes last, so the variable
  // does not stay set for the rest of the test.
  const std::vector<std::pair<const char*, double>> cases = {
      {"2", 5}, {"900", 300}, {"abc", 45}, {"7.5", 7.5}, {nullptr, 45}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value ? value : "unset");
    if (value)
      kelmar_sorter::set_environment_variable("KELMAR_DWS_TIMEOUT_SECONDS", value);
    else
      kelmar_sorter::unset_environment_variable("KELMAR_DWS_TIMEOUT_SECONDS");
    EXPECT_DOUBLE_EQ(DwsAitableGateway(app_dir(), sibling_config()).timeout_seconds(), expected);
  }
  // A missing tool does not stop construction; the error comes with the first read and has its own
  // type.
  use_dws(false);
  EXPECT_FALSE(has_dws_command());
  auto gateway = dws();
  try {
    gateway.read_records({"rec1"});
    FAIL();
  } catch (const FileNotFoundError& error) {
    EXPECT_STREQ(error.what(), "未找到 dws 命令，无法执行钉钉 AI 表格写回");
  }
}

TEST_F(GatewayTest, SiblingGatewayReadsWritesAndFilters) {
  RazuzDingTalkGateway gateway(app_dir(), sibling_config());
  EXPECT_EQ(gateway.read_record("rec2").at("品类"), "上衣");
  gateway.update_records({{"rec1", Json{{"平铺图路径", "新 路径"}}}, {"rec3", Json{{"备注", "n"}}}});
  EXPECT_EQ(table()["records"]["rec1"]["平铺图路径"], "新 路径");
  // Here a path of spaces counts as empty, so rec1 is unfinished, while a style number of spaces
  // counts as missing and drops rec3. The `dws` filter above leaves out the row with a path of
  // spaces.
  set_records(Json::parse(R"({"rec1": {"款号": "AB12", "平铺图路径": " "}, "rec2": {"款号": "CD", "平铺图路径": "x"},
                             "rec3": {"款号": "  "}})"));
  Json t = table();
  // The number 5 is not a row and must be skipped. r9 has no path column at all, which counts as
  // unfinished.
  t["extra_rows"] = Json::parse(R"([5, {"recordId": "r9", "款号": "GH", "品类": "裤"}])");
  set_table(t);
  const Json snapshot = gateway.read_unfinished_snapshot("款号", "款式图", "品类", {"平铺图路径"});
  ASSERT_EQ(snapshot["rows"].size(), 2u);
  EXPECT_EQ(snapshot["rows"][0]["id"], "rec1");
  EXPECT_EQ(snapshot["rows"][0]["recordId"], "rec1");
  // rec1 has no category, so the gateway fills in an empty one.
  EXPECT_EQ(snapshot["rows"][0]["品类"], "");
  EXPECT_EQ(snapshot["rows"][1]["id"], "r9");
  EXPECT_EQ(snapshot["source_name"], "orvik-catalog-unfinished-bundled");
  // By now the process environment names the config file that the gateway was built with.
  EXPECT_EQ(kelmar_sorter::environment_variable("RAZUZ_CONFIG_FILE"), kelmar_sorter::path_text(sibling_config()));
}

TEST_F(GatewayTest, SiblingHelperFailuresAndRestart) {
  RazuzDingTalkGateway gateway(app_dir(), sibling_config());
  // Three reads meet these in turn: an error reported by the helper, a helper that dies, and an
  // answer of the wrong shape. The fourth read finds the queue empty and gets the real record.
  queue_sibling("read", Json::array({Json{{"error", "token expired"}}, Json{{"crash", true}},
                                     Json{{"result", {{"fields", "not a map"}}}}}));
  EXPECT_EQ(error_of([&] { gateway.read_record("rec1"); }), "token expired");
  EXPECT_EQ(error_of([&] { gateway.read_record("rec1"); }),
            "Veskar DingTalk helper failed: helper process ended unexpectedly: fatal: helper crashed");
  EXPECT_EQ(error_of([&] { gateway.read_record("rec1"); }), "钉钉记录 rec1 缺少 fields");
  EXPECT_EQ(gateway.read_record("rec1").at("款号"), "ab12");  // a new helper serves the next call

  // Construction accepts missing paths and the first read reports them. With both missing, the
  // application folder is named before the config file.
  RazuzDingTalkGateway no_app(dir() / "missing-app", dir() / "missing.json");
  EXPECT_EQ(error_of([&] { no_app.read_record("rec1"); }),
            "Veskar python_app 不存在: " + (dir() / "missing-app").string());
  RazuzDingTalkGateway no_config(app_dir(), dir() / "missing.json");
  EXPECT_EQ(error_of([&] { no_config.read_record("rec1"); }), "Veskar配置不存在: " + (dir() / "missing.json").string());
}

TEST_F(GatewayTest, FallbackReadsAndWrites) {
  std::vector<std::string> warnings;
  route_diagnostics(DINGTALK_LOG_CHANNEL,
                    [&](LogLevel, const std::string&, const std::string& message) { warnings.push_back(message); });
  auto gateway = create_aitable_gateway(app_dir(), sibling_config());
  auto* composite = dynamic_cast<ReadFallbackDingTalkGateway*>(gateway.get());
  ASSERT_NE(composite, nullptr);
  // Two failures are queued because the field list is tried twice: by the first read, and again by
  // the batch write, since a failed load is not remembered.
  queue_dws("aitable field list",
            Json::array({Json{{"exit", 1}, {"stderr", "dws down"}}, Json{{"exit", 1}, {"stderr", "dws down"}}}));
  EXPECT_EQ(gateway->read_record("rec1").at("款号"), "ab12");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("DWS read failed; using bundled DingTalk reader for this session: dws 命令失败"),
            std::string::npos);
  // After one failure the gateway stays with the sibling client for reads, so the next read must
  // add no `dws` call.
  const std::size_t dws_calls = calls().size();
  gateway->read_record("rec2");
  EXPECT_EQ(calls().size(), dws_calls);  // straight to the sibling client

  // The field-list marker sends a batch through the sibling client.
  gateway->update_records({{"rec1", Json{{"平铺图路径", "via sibling"}}}});
  // The second queued failure was met before anything was written, so repeating the batch could
  // not write twice.
  EXPECT_EQ(table()["records"]["rec1"]["平铺图路径"], "via sibling");
  EXPECT_EQ(warnings.size(), 2u);

  // A single write never fails over.
  queue_dws("aitable record update", Json::array({Json{{"exit", 1}, {"stderr", "HTTP 503"}}}));
  // This write still goes to `dws` although reads have switched. The field list now loads and the
  // update itself fails, so the error must reach the caller with no sibling call added.
  const std::size_t sibling_updates = table().value("sibling_calls", Json::array()).size();
  EXPECT_NE(error_of([&] {
              gateway->update_record("rec1", Json{{"平铺图路径", "x"}});
            }).find("HTTP 503"),
            std::string::npos);
  EXPECT_EQ(table().value("sibling_calls", Json::array()).size(), sibling_updates);

  // Both failing: both messages, dws first.
  auto fresh = create_aitable_gateway(app_dir(), sibling_config());
  // A new gateway is needed here, because the first one no longer tries `dws` for reads.
  queue_dws("aitable field list", Json::array({Json{{"exit", 1}, {"stderr", "dws down"}}}));
  queue_sibling("read", Json::array({Json{{"error", "sibling down"}}}));
  const std::string both = error_of([&] { fresh->read_record("rec1"); });
  EXPECT_EQ(both.rfind("DingTalk read failed in both DWS and bundled client; DWS=dws 命令失败", 0), 0u) << both;
  EXPECT_NE(both.find("; bundled=sibling down"), std::string::npos);
  // The handler holds a reference to the local warnings list, so it must be taken off before that
  // list goes away.
  route_diagnostics(DINGTALK_LOG_CHANNEL, nullptr);

  // Without the tool there is nothing to fall back from, so the factory returns a gateway that is
  // not the composite.
  use_dws(false);
  EXPECT_EQ(dynamic_cast<ReadFallbackDingTalkGateway*>(create_aitable_gateway(app_dir(), sibling_config()).get()),
            nullptr);
}

}  // namespace
}  // namespace kelmar_sorter
