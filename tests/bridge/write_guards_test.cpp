// Guards in front of what reaches the table and the workbook, each through the text entry: blocked
// tasks never in a manifest, a prepared manifest that outlives its folders, files added to a
// blocked task, the direct workbook write, a run that fails part-way, plan changes during a run,
// working folders that follow the configuration until the operator changes them, and review
// folders taken from plans.
#include "bridge/road_fixture.hpp"
#include "index_workbook/workbook_fixtures.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/windows_paths.hpp"

namespace kelmar_test {
namespace {

using Names = std::vector<std::string>;

class WriteGuardTest : public RoadTest {
 protected:
  // The record ids of the changes in the prepared manifest file.
  Names manifest_records() {
    Names ids;
    const Json manifest = kelmar_sorter::read_json_file(audit() / "writeback-pending.json");
    for (const auto& change : manifest["changes"]) ids.push_back(change["record_id"]);
    return ids;
  }
  // Workflow, C3's missing back added by hand, the gaps accepted, a manifest prepared.
  Json prepared() {
    through_workflow();
    const fs::path extra = write("extra/IMG_0302.jpg", kelmar_sorter::read_file_bytes(photos() / "dayA/IMG_0102.jpg"));
    desktop_->window_answers.push_back({path_text(extra)});
    EXPECT_EQ(call("add_review_files", Json::array({"C3"}))["ok"], true);
    call("approve_missing_review");
    return run("prepare_writeback_manifest");
  }
};

TEST_F(WriteGuardTest, ApprovedGapWithAConflictKeepsBlockedTasksOutOfTheManifest) {
  // Another folder already holds B2 under another sequence: B2's task is blocked.
  fs::create_directories(out_root() / "7-B2");
  Json s = through_workflow();
  ASSERT_NE(s["tasks"][1]["folder_conflict"], "");
  EXPECT_EQ(call("approve_missing_review")["conflict_count"], 1);
  s = run("prepare_writeback_manifest");
  EXPECT_EQ(manifest_records(), (Names{"recA1", "recC3"}));
  EXPECT_EQ(s["writeback"]["count"], 2);
  for (const auto& row : s["writeback"]["preview_rows"]) EXPECT_NE(row["spu"], "B2");
  // The quick write takes the same road: the table never gets B2's folder that was never made.
  s = run("write_dingtalk_paths");
  EXPECT_FALSE(table()["records"]["recB2"].contains("平铺图路径"));
  EXPECT_EQ(table()["records"]["recA1"]["平铺图路径"], path_text(review_dir("2-A1")));
}

TEST_F(WriteGuardTest, PreparedManifestEndsWithItsFoldersAndTheCommitChecksThemAgain) {
  // After an undo the manifest names folders whose copies are gone.
  prepared();
  run("preview_undo_current");
  Json s = run("undo_current", Json::array({"撤销本次任务", true}));
  EXPECT_EQ(s["writeback"]["prepared"], false);
  EXPECT_EQ(s["writeback"]["manifest"], "");
  call("set_writeback_armed", Json::array({true}));
  EXPECT_EQ(call("commit_prepared_writeback")["message"], "请先生成钉钉回写清单");
  EXPECT_EQ(table()["records"]["recA1"].value("平铺图路径", Json("")), "");

  // Each change of the plan or its folders drops a prepared manifest, with a log line.
  const auto dropped_lines = [&] {
    std::size_t n = 0;
    for (const auto& line : log_messages()) n += line.find("未提交的钉钉写回清单已作废") != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_EQ(dropped_lines(), 1u);  // the undo's
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases{
      {"a new plan", [&] { EXPECT_EQ(call("create_plan")["ok"], true); }},
      {"a new match", [&] { run("match_catalog"); }},
      {"organize", [&] { run("organize"); }},
      {"files added by hand",
       [&] {
         desktop_->window_answers.push_back({path_text(photos() / "dayD/IMG_0900.jpg")});
         EXPECT_EQ(call("add_review_files", Json::array({"A1"}))["ok"], true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!state()["plan_ready"].get<bool>()) run("start_selected_workflow");
    call("approve_missing_review");
    ASSERT_EQ(run("prepare_writeback_manifest")["writeback"]["prepared"], true);
    const std::size_t before = dropped_lines();
    c.change();
    EXPECT_EQ(state()["writeback"]["prepared"], false);
    EXPECT_EQ(dropped_lines(), before + 1);
  }

  // A folder removed by hand after the preparation: the commit looks at the disk again.
  call("approve_missing_review");
  const Json writeback = run("prepare_writeback_manifest")["writeback"];
  fs::remove_all(out_root() / "3-B2");
  const Json refused = call("commit_writeback_manifest", Json::array({writeback["confirmation"], true}));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["message"].get<std::string>().find("个送审图目录已不存在"), std::string::npos) << refused;
  EXPECT_EQ(call("commit_prepared_writeback")["ok"], false);
  EXPECT_FALSE(table()["records"]["recA1"].contains("平铺图路径"));
}

TEST_F(WriteGuardTest, FilesAreNeverAddedToABlockedTask) {
  fs::create_directories(out_root() / "7-B2");
  through_workflow();
  const fs::path extra = write("extra/IMG_0302.jpg", "x");
  desktop_->window_answers.push_back({path_text(extra)});
  Json answer = call("add_review_files", Json::array({"B2"}));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["message"].get<std::string>().rfind("该款号已被阻止，不能补图：", 0), 0u) << answer;
  EXPECT_FALSE(fs::exists(out_root() / "3-B2"));
  EXPECT_TRUE(desktop_->requests.empty());  // no chooser was opened

  // A plan that names a folder outside the task's own is refused the same way.
  auto plan = kelmar_sorter::TaskPlan::load(audit() / "plan-latest.json");
  plan.tasks[0].review_dir = path_text(out_root() / "elsewhere" / path_from_text("送审图"));
  kelmar_sorter::BridgeInternals::set_plan(bridge(), plan);
  answer = call("add_review_files", Json::array({"A1"}));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_NE(answer["message"].get<std::string>().find("送审图目录不安全"), std::string::npos) << answer;
  EXPECT_FALSE(fs::exists(out_root() / "elsewhere"));
}

TEST_F(WriteGuardTest, DirectWorkbookWritePassesTheReviewGate) {
  through_workflow();  // C3 lacks its back; nobody accepted the gap
  const std::string book = kelmar_sorter::read_file_bytes(workbook());
  Json answer = call("apply_index");
  EXPECT_EQ(answer, Json({{"ok", false}, {"message", "仍有送审图未通过校验，请先人工确认缺图清单"}}));
  EXPECT_EQ(kelmar_sorter::read_file_bytes(workbook()), book);
  EXPECT_EQ(call("preview_index")["ok"], true);  // a preview only reads
  call("approve_missing_review");
  EXPECT_EQ(call("apply_index")["ok"], true);
  EXPECT_NE(kelmar_sorter::read_file_bytes(workbook()), book);
}

TEST_F(WriteGuardTest, OrganizeFailingPartWayCanBeUndone) {
  refresh_and_match();
  EXPECT_EQ(call("create_plan")["ok"], true);
  // A different file where A1's front would go stops the run after the other styles' copies.
  write("out/2-A1/送审图/IMG_0101.jpg", "someone else's picture");
  EXPECT_EQ(call("organize")["ok"], true);
  Json s = wait_idle();
  ASSERT_EQ(s["message"], "操作失败");
  ASSERT_TRUE(fs::exists(review_dir("3-B2") / "IMG_0201.jpg"));
  EXPECT_EQ(s["undo"]["available"], true);
  EXPECT_GT(s["undo"]["eligible_count"].get<int>(), 0);
  run("preview_undo_current");
  s = run("undo_current", Json::array({"撤销本次任务", true}));
  EXPECT_FALSE(fs::exists(review_dir("3-B2") / "IMG_0201.jpg"));
  EXPECT_EQ(kelmar_sorter::read_file_bytes(review_dir("2-A1") / "IMG_0101.jpg"), "someone else's picture");
}

TEST_F(WriteGuardTest, PlanAndGateChangesWaitForTheRunningOperation) {
  prepared();
  queue_dws("aitable record get", Json::array({Json{{"sleep", 1.5}}}));
  EXPECT_EQ(call("write_dingtalk_paths")["ok"], true);
  desktop_->window_answers.push_back({path_text(photos() / "dayD/IMG_0900.jpg")});
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, Json>>{{"create_plan", Json::array()},
                                                 {"validate_current", Json::array()},
                                                 {"approve_missing_review", Json::array()},
                                                 {"apply_index", Json::array()},
                                                 {"add_review_files", Json::array({"A1"})}}) {
    EXPECT_EQ(call(name, args), Json({{"ok", false}, {"message", "已有任务正在执行，请稍候。"}})) << name;
  }
  const Json s = wait_idle();
  EXPECT_EQ(s["message"], "钉钉写回完成：3 条") << s["error"];
  EXPECT_EQ(names_in(review_dir("2-A1")).size(), 4u);  // nothing was added meanwhile
}

TEST_F(WriteGuardTest, WorkingFoldersShownAsDefaultsStayDefaults) {
  make_bridge();
  // The page sends every folder as it shows it; only the photo folder was typed.
  Json values = state()["paths"];
  values["photo_root"] = path_text(photos());
  ASSERT_EQ(call("save_paths", Json::array({values}))["ok"], true);
  const Json saved = kelmar_sorter::read_json_file(audit() / "ui-settings.json");
  EXPECT_EQ(saved.value("target_root", Json("")), "");
  EXPECT_EQ(saved.value("style_download_root", Json("")), "");
  EXPECT_EQ(saved["photo_root"], path_text(photos()));
  // Saved again as shown: nothing the matching reads changed, so the matches stay.
  kelmar_sorter::BridgeInternals::edit_state(bridge(), [](Json& s) { s["auto_matched_spus"] = Json::array({"A1"}); });
  values = state()["paths"];
  ASSERT_EQ(call("save_paths", Json::array({values}))["ok"], true);
  EXPECT_EQ(state()["auto_match_count"], 1);  // the style folder did not change: matches stay
  // A folder the operator changes is theirs.
  values["target_root"] = path_text(dir() / "mine");
  call("save_paths", Json::array({values}));
  EXPECT_EQ(kelmar_sorter::read_json_file(audit() / "ui-settings.json")["target_root"], path_text(dir() / "mine"));
}

TEST_F(WriteGuardTest, ReviewFoldersFromPlansAreTakenOrRefusedWithTheirReason) {
  through_workflow();
  // A plan as a person may have edited it: A1 names its style folder itself, B2's folder text has
  // blanks after it, C3 names a review folder of another name inside its own folder.
  auto plan = kelmar_sorter::TaskPlan::load(audit() / "plan-latest.json");
  plan.tasks[0].review_dir = path_text(out_root() / "2-A1") + "/";
  plan.tasks[1].review_dir = path_text(review_dir("3-B2")) + "  ";
  const fs::path other = out_root() / "4-C3" / path_from_text("审图资料");
  plan.tasks[2].review_dir = path_text(other);
  kelmar_sorter::BridgeInternals::set_plan(bridge(), plan);
  Json s = run("organize");
  ASSERT_NE(s["message"], "操作失败") << s["error"];
  const std::string reason = s["tasks"][0]["validation"]["errors"][0];
  EXPECT_EQ(reason.rfind("款号 \"A1\" 的送审图目录不安全", 0), 0u) << reason;
  EXPECT_EQ(s["tasks"][1]["validation"]["ready"], true);
  EXPECT_EQ(names_in(out_root() / "3-B2"), Names{"送审图"});  // no second folder with the blanks
  EXPECT_TRUE(fs::exists(other / "IMG_0301.jpg"));

  EXPECT_EQ(call("approve_missing_review")["conflict_count"], 1);
  s = run("prepare_writeback_manifest");
  EXPECT_EQ(s["message"], "钉钉写回清单已生成；尚未写入；1 款已阻止，未写入钉钉写回清单：A1（原因见日志）");
  EXPECT_EQ(manifest_records(), (Names{"recB2", "recC3"}));
  call("set_writeback_armed", Json::array({true}));
  EXPECT_EQ(call("commit_writeback_manifest", Json::array({s["writeback"]["confirmation"], true}))["ok"], true);
  EXPECT_EQ(wait_idle()["message"], "钉钉写回完成：2 条");
  const Json records = table()["records"];
  EXPECT_FALSE(records["recA1"].contains("平铺图路径"));
  EXPECT_EQ(records["recB2"]["平铺图路径"], path_text(review_dir("3-B2")) + "  ");  // the plan's text as it is
  EXPECT_EQ(records["recC3"]["平铺图路径"], path_text(other));

  const Json answer = call("apply_index");
  EXPECT_EQ(answer["message"], "本地台账已直接写回原表；1 款已阻止，未写入本地台账：A1（原因见日志）");
  const Json cells = read_workbook(workbook())["Sheet1"]["cells"];
  EXPECT_EQ(cells.value("B3", Json::array({"NoneType"}))[0], "NoneType");  // A1's row stays empty
  const std::string separator(1, kelmar_sorter::host_path_separator());
  EXPECT_EQ(cells["K4"][1], separator + "送审图");
  EXPECT_EQ(cells["K5"][1], separator + "审图资料");
  std::size_t reasons = 0;
  for (const auto& line : log_messages())
    reasons += line.rfind("A1 未写入", 0) == 0 && line.find(reason) != std::string::npos;
  EXPECT_EQ(reasons, 2u);  // the manifest's and the workbook's
}

}  // namespace
}  // namespace kelmar_test
