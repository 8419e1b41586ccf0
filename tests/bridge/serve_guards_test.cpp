// The write guards as the page reaches them: `--serve` as a process over real HTTP, on the road's
// real files and peers, one fresh server per case.
#include <thread>

#include "bridge/road_fixture.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "support/running_program.hpp"

namespace kelmar_test {
namespace {

using Names = std::vector<std::string>;

// Drives the bridge only through a child process: post() makes one HTTP call, go() adds the wait
// for a background operation, and served_workflow() chains both up to a finished workflow. Every
// helper goes through serve_, so start() has to come first in a test.
class ServeGuardTest : public RoadTest {
 protected:
  // Returns void because the ASSERT_ macros leave the function with a plain return.
  void start() {
    // Port 0 lets the system pick a free port, so the port in use is known only from the running
    // program.
    serve_ = std::make_unique<RunningProgram>(
        "--serve", std::vector<std::string>{"--port", "0", "--config",
                                            path_text(write_config("[writeback]\nallowed_fields = 平铺图路径\n"))});
    ASSERT_GT(serve_->port(), 0) << serve_->line();
  }
  // The arguments travel as one JSON array, matched by position. Only the body is handed back, so
  // refusals are recognised by their message and not by the HTTP status.
  Json post(const std::string& name, const Json& args = Json::array()) {
    return Json::parse(serve_->post(name, args.dump()).body);
  }
  Json served_state() { return post("get_state"); }
  // Starts a background operation and polls until it ends; the state after it.
  Json go(const std::string& name, const Json& args = Json::array()) {
    // This first answer only says that the operation was started; its outcome is in the state read
    // once busy is false.
    const Json answer = post(name, args);
    EXPECT_EQ(answer["started"], true) << name << " " << answer;
    EXPECT_EQ(answer["operation"], name);
    return served_idle();
  }
  // Waits at least 600 x 50 ms = 30 seconds before giving up. It then records a failure and still
  // returns a state, so the caller's own checks run on a record that may be busy.
  Json served_idle() {
    for (int i = 0; i < 600; ++i) {
      const Json s = served_state();
      if (!s["busy"].get<bool>()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the operation did not end";
    return served_state();
  }
  Json served_workflow() {
    go("refresh_catalog");
    post("save_paths", Json::array({Json{{"photo_root", path_text(photos())}, {"logo_root", path_text(logos())}}}));
    go("match_catalog");
    return go("start_selected_workflow");
  }
  // Reads the manifest from disk at the path the state names. The ids keep the order of its
  // changes, so comparisons with a Names list depend on order too.
  Names manifest_records(const Json& state) {
    Names ids;
    const fs::path manifest = state["writeback"]["manifest"].get<std::string>();
    const Json record = kelmar_sorter::read_json_file(manifest);
    for (const auto& change : record["changes"]) ids.push_back(change["record_id"]);
    return ids;
  }
  // Null until start(). A new process is constructed before the old pointer is released, so stop()
  // comes before the next start(): two servers cannot share a working folder.
  std::unique_ptr<RunningProgram> serve_;
};

TEST_F(ServeGuardTest, EachGuardOverHttp) {
  struct Case {
    std::string name;
    std::function<void()> before;  // on the disk, before the server starts
    std::function<void()> walk;    // through the running server
  };
  // With this folder already there, B2 is blocked, which leaves A1 and C3 of the three styles.
  const auto conflict_for_b2 = [&] { fs::create_directories(out_root() / "7-B2"); };
  const std::vector<Case> cases{
      {"blocked tasks never reach a manifest", conflict_for_b2,
       [&] {
         served_workflow();
         post("approve_missing_review");
         const Json s = go("prepare_writeback_manifest");
         EXPECT_EQ(s["writeback"]["prepared"], true) << s["message"] << s["error"];
         EXPECT_EQ(manifest_records(s), (Names{"recA1", "recC3"}));
       }},
      {"an undo ends the prepared manifest", [] {},
       [&] {
         served_workflow();
         post("approve_missing_review");
         // Checked as true first, so that the false after the undo is a change and not the
         // starting value.
         EXPECT_EQ(go("prepare_writeback_manifest")["writeback"]["prepared"], true);
         go("preview_undo_current");
         EXPECT_EQ(go("undo_current", Json::array({"撤销本次任务", true}))["writeback"]["prepared"], false);
         EXPECT_EQ(post("commit_prepared_writeback")["message"], "请先生成钉钉回写清单");
       }},
      {"no files for a blocked task", conflict_for_b2,
       [&] {
         served_workflow();
         const std::string message = post("add_review_files", Json::array({"B2"}))["message"];
         // rfind with position 0 tests for a prefix; the reason after the colon is left open.
         EXPECT_EQ(message.rfind("该款号已被阻止，不能补图：", 0), 0u) << message;
         EXPECT_FALSE(fs::exists(out_root() / "3-B2"));
       }},
      {"the direct workbook write passes the review gate", [] {},
       [&] {
         served_workflow();
         // approve_missing_review is left out on purpose, and the bytes are taken before the call
         // to show that the refusal left the workbook untouched.
         const std::string book = kelmar_sorter::read_file_bytes(workbook());
         EXPECT_EQ(post("apply_index")["message"], "仍有送审图未通过校验，请先人工确认缺图清单");
         EXPECT_EQ(kelmar_sorter::read_file_bytes(workbook()), book);
       }},
      {"a run failing part-way can be undone", [] {},
       [&] {
         go("refresh_catalog");
         post("save_paths",
              Json::array({Json{{"photo_root", path_text(photos())}, {"logo_root", path_text(logos())}}}));
         go("match_catalog");
         EXPECT_EQ(post("create_plan")["ok"], true);
         // The steps are written out here because this file must land between planning and
         // organizing, where it occupies a target path.
         write("out/2-A1/送审图/IMG_0101.jpg", "someone else's picture");
         const Json s = go("organize");
         EXPECT_EQ(s["message"], "操作失败");
         EXPECT_EQ(s["undo"]["available"], true);
       }},
      {"plan changes wait for the running operation", [] {},
       [&] {
         served_workflow();
         post("approve_missing_review");
         // The delayed reply keeps the write running for about 1.5 seconds, long enough for
         // create_plan to arrive in the middle. post() is used because go() would wait for the
         // end.
         queue_dws("aitable record get", Json::array({Json{{"sleep", 1.5}}}));
         EXPECT_EQ(post("write_dingtalk_paths")["started"], true);
         EXPECT_EQ(post("create_plan")["message"], "已有任务正在执行，请稍候。");
         EXPECT_EQ(served_idle()["message"], "钉钉写回完成：3 条");
       }},
      {"review folders from plans are taken or refused with their reason", [] {},
       [&] {
         served_workflow();
         // The plan file as a person may have edited it: A1 names its style folder itself, B2's
         // folder text has blanks after it.
         Json plan = kelmar_sorter::read_json_file(audit() / "plan-latest.json");
         plan["tasks"][0]["review_dir"] = path_text(out_root() / "2-A1") + "/";
         plan["tasks"][1]["review_dir"] = path_text(review_dir("3-B2")) + "  ";
         write("audit/plan-latest.json", plan.dump());
         // The server takes up the edited plan file through this call.
         Json s = go("restore_cached_state");
         EXPECT_EQ(s["tasks"][0]["validation"]["folder_conflict"], true);
         EXPECT_EQ(s["tasks"][1]["validation"]["ready"], true);
         post("approve_missing_review");
         s = go("prepare_writeback_manifest");
         EXPECT_EQ(s["message"], "钉钉写回清单已生成；尚未写入；1 款已阻止，未写入钉钉写回清单：A1（原因见日志）");
         EXPECT_EQ(manifest_records(s), (Names{"recB2", "recC3"}));
         post("set_writeback_armed", Json::array({true}));
         // s still holds the state from the prepare step, whose confirmation text belongs to this
         // manifest.
         EXPECT_EQ(go("commit_writeback_manifest", Json::array({s["writeback"]["confirmation"], true}))["message"],
                   "钉钉写回完成：2 条");
         EXPECT_EQ(go("write_local_index")["message"],
                   "本地表格已直接写回原表：2 行；1 款已阻止，未写入本地表格：A1（原因见日志）");
         // The one-click write leaves A1 out of both, and says so.
         EXPECT_EQ(go("one_click_writeback")["message"],
                   "一键回写完成：本地表格 2 行；钉钉写入 2 条；1 款已阻止，未写入本地表格和钉钉：A1（原因见日志）");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plans, manifests and output of one case must not reach the next. The wipe precedes before(),
    // which would otherwise lose its folder, and both precede start(), so the server finds the
    // disk as arranged.
    fs::remove_all(out_root());
    fs::remove_all(audit());
    c.before();
    start();
    c.walk();
    serve_->stop();
  }
}

TEST_F(ServeGuardTest, WorkingFoldersShownAsDefaultsStayDefaults) {
  start();
  // Sends back the paths as the page received them, changing only photo_root, so the default
  // folders return as if they had been entered.
  Json values = served_state()["paths"];
  values["photo_root"] = path_text(photos());
  EXPECT_EQ(post("save_paths", Json::array({values}))["ok"], true);
  const Json saved =
      kelmar_sorter::read_json_file(fs::path(served_state()["paths"]["audit_root"]) / "ui-settings.json");
  // A missing key and an empty text both pass, since value() falls back to "".
  EXPECT_EQ(saved.value("target_root", Json("")), "");
  EXPECT_EQ(saved.value("style_download_root", Json("")), "");
  serve_->stop();
}

}  // namespace
}  // namespace kelmar_test
