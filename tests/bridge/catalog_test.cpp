// Catalog refresh with its fallback order, restore and the cached state load, against a loopback
// coordinator and the fake dws / sibling application on a test PATH.
#include "bridge/bridge_fixture.hpp"
#include "kelmar_sorter/planning/models.hpp"

namespace kelmar_test {
namespace {

// An empty record_id leaves the recordId key out altogether, which is how a case gets rows that
// cannot be tied to a table record.
Json coordinator_row(const std::string& record_id, const std::string& spu, const std::string& url = "https://h/a.jpg") {
  Json row{{"款号", spu}, {"品类", "上衣"}, {"款式图", Json::array({Json{{"filename", spu + ".jpg"}, {"url", url}}})}};
  if (!record_id.empty()) row["recordId"] = record_id;
  return row;
}

HttpReply snapshot_reply(const Json& rows, const std::string& source) {
  return HttpReply(200, Json{{"rows", rows}, {"source_name", source}, {"saved_at", "2025-03-01T09:00:00"}}.dump());
}

class CatalogTest : public BridgeTest {
 protected:
  // The intact table is kept after the records are set, so mend_live_read can put it back whole
  // once break_live_read has overwritten table.json with text that does not parse.
  void SetUp() override {
    BridgeTest::SetUp();
    set_records(Json{{"rec1", {{"款号", "LIVE1"}, {"品类", "裤子"}}}, {"rec2", {{"款号", "LIVE2"}}}});
    good_table_ = table();
  }
  void mend_live_read() { set_table(good_table_); }
  Json good_table_;
  void break_live_read() { write("table.json", "{broken"); }
  // Runs a refresh and answers the log lines it added and the state after it.
  std::pair<std::vector<std::string>, Json> refresh() {
    // The log count taken before the call marks where this refresh's own lines begin, so earlier
    // refreshes on the same bridge do not show up in the result.
    const std::size_t before = log_messages().size();
    EXPECT_EQ(call("refresh_catalog")["message"], "操作已开始");
    const Json s = wait_idle();
    std::vector<std::string> lines;
    for (std::size_t i = before; i < s["logs"].size(); ++i) {
      lines.push_back(s["logs"][i]["level"].get<std::string>() + ": " + s["logs"][i]["message"].get<std::string>());
    }
    return {lines, s};
  }
};

// Keeps the part of a log line before the peer's error text.
std::vector<std::string> heads(std::vector<std::string> lines) {
  for (auto& line : lines) {
    // The first ": " ends the level, and the search resumes two characters later for the one
    // before the error text. For example, "warning: live read failed: exit 1" becomes "warning:
    // live read failed:", while a line without a second ": " stays as it is.
    const auto colon = line.find(": ", line.find(": ") + 2);
    if (colon != std::string::npos) line = line.substr(0, colon + 1);
  }
  return lines;
}

// Each case scripts which of three sources work: the light coordinator read, the live table read
// and the full snapshot. It then checks the source that won and the log lines in order. Test scope
// starts with the full snapshot instead of the light read.
TEST_F(CatalogTest, SnapshotReadFallbackOrder) {
  const Json good = Json::array({coordinator_row("r1", "A1"), coordinator_row("r2", "A2")});
  // The link's Expires value lies far in the past, so these rows are usable except for their image
  // links.
  const Json expired = Json::array({coordinator_row("r1", "A1", "https://h/a.jpg?Expires=1000")});
  struct Case {
    std::string name;
    bool test_scope;
    std::optional<Json> light, full;  // none: the coordinator fails
    bool live_works;
    std::string source;
    std::vector<std::string> log;
  };
  const std::string done = "info: coordinator lightweight unfinished read completed";
  // The completed line belongs to the light read, not to the source finally used: "no rows, live"
  // expects it although live rows win. "expired links, live" does not expect it, because there the
  // live read replaces the snapshot before that line is reached.
  const std::vector<Case> cases{
      {"light read", false, good, std::nullopt, true, "light", {done}},
      {"light fails, live",
       false,
       std::nullopt,
       std::nullopt,
       true,
       "orvik-catalog-unfinished",
       {"info: coordinator lightweight unfinished read failed; fallback to live unfinished read:"}},
      {"light and live fail, full",
       false,
       std::nullopt,
       good,
       false,
       "full",
       {"info: coordinator lightweight unfinished read failed; fallback to live unfinished read:",
        "warning: live unfinished read failed; fallback to full coordinator snapshot:"}},
      {"no rows, live",
       false,
       Json::array(),
       std::nullopt,
       true,
       "orvik-catalog-unfinished",
       {"warning: coordinator lightweight unfinished read returned no rows; trying live unfinished read first", done}},
      {"no record ids, live fails, full",
       false,
       Json::array({coordinator_row("", "A1")}),
       good,
       false,
       "full",
       {"warning: coordinator lightweight unfinished read returned rows without usable recordId; trying live "
        "unfinished read first",
        "warning: live unfinished read failed; use full coordinator snapshot as last fallback:", done}},
      {"expired links, live",
       false,
       expired,
       std::nullopt,
       true,
       "orvik-catalog-unfinished",
       {"info: coordinator snapshot contains expired style image urls; trying live read"}},
      {"expired links, live fails",
       false,
       expired,
       std::nullopt,
       false,
       "light",
       {"info: coordinator snapshot contains expired style image urls; trying live read",
        "warning: live read failed; keep coordinator snapshot:", done}},
      {"test scope, full",
       true,
       std::nullopt,
       good,
       false,
       "full",
       {"info: test mode enabled; reading full coordinator snapshot"}},
      {"test scope, full fails, live",
       true,
       std::nullopt,
       std::nullopt,
       true,
       "orvik-catalog-unfinished",
       {"info: test mode enabled; reading full coordinator snapshot",
        "warning: full coordinator snapshot read failed; fallback to live unfinished read:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table file outlives the loop step, so it is mended before each case. Otherwise a case
    // that broke it would make the next live read fail too.
    mend_live_read();
    if (!c.live_works) break_live_read();
    coordinator_answer("unfinished-style", c.light ? snapshot_reply(*c.light, "light") : HttpReply(500, "down"));
    coordinator_answer("snapshot", c.full ? snapshot_reply(*c.full, "full") : HttpReply(500, "down"));
    // A new bridge for each case keeps the previous case's source and error out of the state being
    // checked.
    make_bridge();
    call("set_include_completed_for_test", Json::array({c.test_scope}));
    const auto [lines, s] = refresh();
    // The extra line is the summary that closes a successful refresh, so the light read with one
    // expected line must log two. A wrong count does not stop the test, hence the second bound in
    // the loop below.
    EXPECT_EQ(heads(lines).size(), c.log.size() + 1);
    for (std::size_t i = 0; i < c.log.size() && i < lines.size(); ++i) EXPECT_EQ(heads(lines)[i], c.log[i]) << i;
    // Read through value(): a const operator[] on a missing key is undefined behaviour, and an answer
    // without a source must fail this case, not end the executable.
    EXPECT_EQ(s.value(Json::json_pointer("/source/name"), Json()), c.source);
    EXPECT_EQ(s.value("error", Json()), "");
  }
}

TEST_F(CatalogTest, RefreshStoresSnapshotRowsAndResetsTheWorkflow) {
  coordinator_answer("unfinished-style",
                     snapshot_reply(Json::array({coordinator_row("r1", "A1"), coordinator_row("r2", "B2")}), ""));
  auto& b = make_bridge();
  // Plants leftovers of an earlier round, so the checks below tell a real reset from fields that
  // were empty anyway. The undo entry is planted to show the opposite, that it survives.
  kelmar_sorter::BridgeInternals::edit_state(b, [](Json& s) {
    s["auto_matched_spus"] = Json::array({"OLD"});
    s["plan_ready"] = true;
    s["writeback"]["result"] = "old";
    s["undo"]["available"] = true;
  });
  const auto [lines, s] = refresh();
  EXPECT_EQ(s["message"], "钉钉只读快照已更新，共 2 个有效款号；2 个未填写路径；active 款式图缓存 2 条");
  EXPECT_EQ(lines.back(), "info: 只读获取钉钉数据完成：2 个款号；待匹配 2 个");
  EXPECT_EQ(
      s["source"],
      Json({{"name", "Orvik商品表"}, {"saved_at", "2025-03-01T09:00:00"}, {"row_count", 2}, {"pending_count", 2}}));
  ASSERT_EQ(s["items"].size(), 2u);
  EXPECT_EQ(s["auto_matched_spus"], Json::array());
  EXPECT_EQ(s["plan_ready"], false);
  EXPECT_FALSE(s["writeback"].contains("result"));
  EXPECT_EQ(s["undo"]["available"], true);  // untouched by a refresh
  EXPECT_EQ(s["unmatched_summary"]["unmatched_dingtalk"]["count"], 2);
  const Json saved = Json::parse(read_text(audit() / "snapshot-latest.json"));
  EXPECT_EQ(saved["rows"].size(), 2u);
  EXPECT_TRUE(fs::exists(audit() / "style-identity-cache.json"));
}

TEST_F(CatalogTest, FailedRefreshChangesNothing) {
  coordinator_answer("unfinished-style", snapshot_reply(Json::array({coordinator_row("r1", "A1")}), "first"));
  make_bridge();
  refresh();
  const std::string saved = read_text(audit() / "snapshot-latest.json");
  const Json before = state();
  // All three sources are now down. The full snapshot gets its own status, 503, so the error text
  // shows which failure was reported: the light read's 500 must not appear.
  break_live_read();
  coordinator_answer("unfinished-style", HttpReply(500, "down"));
  coordinator_answer("snapshot", HttpReply(503, "also down"));
  const auto [lines, after] = refresh();
  EXPECT_EQ(after["message"], "操作失败");
  EXPECT_EQ(after["error"], "读取钉钉协调快照失败: HTTP 503 also down");  // the last source tried
  for (const char* key : {"source", "items", "auto_matched_spus", "tasks", "plan_ready", "writeback"}) {
    EXPECT_EQ(after[key], before[key]) << key;
  }
  // Comparing the file's text as well as the state shows that the failed read did not overwrite
  // the last good snapshot on disk.
  EXPECT_EQ(read_text(audit() / "snapshot-latest.json"), saved);
}

TEST_F(CatalogTest, RestoreLoadsSnapshotAndPlanWithFreshValidation) {
  write("audit/snapshot-latest.json",
        Json{{"rows", Json::array({coordinator_row("r1", "A1"), coordinator_row("r2", "A2")})}}.dump());
  // The plan holds one task while the snapshot holds two rows, so the two counts cannot be
  // confused: the message reports 2 rows and the state lists 1 task.
  kelmar_sorter::TaskPlan plan;
  kelmar_sorter::FolderTask task;
  task.record_id = "r1";
  task.index_row = 2;
  task.sequence = 7;
  task.spu = "A1";
  task.image_name = "A1.jpg";
  task.category = "上衣";
  task.folder_name = "7-A1";
  task.target_root = (dir() / "out").string();
  // This folder is never created by the test, so validating the restored task against the disk
  // finds it not ready and counts one missing review.
  task.review_dir = (dir() / "out/7-A1/送审图").string();
  plan.tasks.push_back(task);
  plan.save(audit() / "plan-latest.json");
  auto& b = make_bridge();
  // An approval given before belongs to the plan it was given for, not to the restored one.
  kelmar_sorter::BridgeInternals::edit_state(b, [](Json& st) {
    st["plan_ready"] = st["index_synced"] = st["validation_ready"] = st["manual_review_approved"] = true;
  });
  EXPECT_EQ(call("restore_cached_state")["message"], "操作已开始");
  const Json s = wait_idle();
  EXPECT_EQ(s["message"], "已恢复上次记录：2 条");
  EXPECT_EQ(s["plan_ready"], true);
  for (const char* later : {"index_synced", "validation_ready", "manual_review_approved"}) {
    EXPECT_EQ(s[later], false) << later;
  }
  ASSERT_EQ(s["tasks"].size(), 1u);
  EXPECT_EQ(s["tasks"][0]["validation"]["ready"], false);
  EXPECT_EQ(s["unmatched_summary"]["missing_review"]["count"], 1);
  EXPECT_EQ(s["logs"].back()["message"], "手动恢复上次记录：2 条");
}

TEST_F(CatalogTest, RestoreWithoutPlanAndWithAListSnapshot) {
  // The file is valid JSON but a list, not an object with rows. The restore must treat it as
  // holding no rows and finish without an error.
  write("audit/snapshot-latest.json", "[1, 2, 3]");
  make_bridge();
  call("restore_cached_state");
  Json s = wait_idle();
  EXPECT_EQ(s["message"], "已恢复上次记录：0 条");
  EXPECT_EQ(s["items"], Json::array());
  EXPECT_EQ(s["plan_ready"], false);
  EXPECT_EQ(s["error"], "");
  write("audit/plan-latest.json", "{not json");
  call("restore_cached_state");
  s = wait_idle();
  EXPECT_EQ(s["message"], "已恢复上次记录：0 条");
  // The restore's own closing line comes last, so the warning about the unreadable plan is the one
  // before it. The broken plan does not fail the operation.
  EXPECT_EQ(s["logs"][s["logs"].size() - 2]["level"], "warning");
  EXPECT_TRUE(s["logs"][s["logs"].size() - 2]["message"].get<std::string>().starts_with("载入上次状态失败："));
}

TEST_F(CatalogTest, AutoStartLoadsTheSnapshotButNotThePlan) {
  write("audit/snapshot-latest.json", Json{{"rows", Json::array({coordinator_row("r1", "A1")})}}.dump());
  // The plan is broken on purpose: a manual restore logs a warning for such a file, so an empty
  // log shows that the automatic start left it alone.
  write("audit/plan-latest.json", "{not json");
  make_bridge(true);
  // The state is read without wait_idle, so the snapshot must already be loaded when the bridge's
  // constructor returns.
  const Json s = state();
  EXPECT_EQ(s["message"], "已载入上次的钉钉只读快照");
  EXPECT_EQ(s["items"].size(), 1u);
  EXPECT_EQ(s["logs"], Json::array());  // the plan file is not read
}

}  // namespace
}  // namespace kelmar_test
