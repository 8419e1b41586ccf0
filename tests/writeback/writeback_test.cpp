/*
 * Checks the two-step writeback of review folder paths to a DingTalk table: preparing writes a
 * manifest of the planned changes, and committing applies it once the exact confirmation text is
 * given. The tests work against a fake table whose next replies can be queued, so failures come at
 * chosen calls. Most of them prepare first, then alter the table, the manifest, the settings or
 * the clock, and look at what commit reports and what the table holds afterwards. The last three
 * start the program itself through its command line and check exit status, output and files.
 */
#include "file_ops/photo_fixture.hpp"
#include "kelmar_sorter/dingtalk/gateway_factory.hpp"
#include "kelmar_sorter/dingtalk/razuz_gateway.hpp"
#include "kelmar_sorter/support/clock.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/writeback/commit.hpp"
#include "kelmar_sorter/writeback/manifest.hpp"
#include "support/table_fakes.hpp"

namespace kelmar_sorter {
namespace {

// Shared ground for the tests: the fake table, the settings, and short forms of prepare and commit
// that both use the one manifest path.
class WritebackTest : public kelmar_test::TableFakeTest {
 protected:
  void SetUp() override {
    TableFakeTest::SetUp();
    // The three rows cover the three cases of a change: rec1 is empty, rec2 holds the planned
    // folder with blanks around it, and rec3 holds another value that would be overwritten. The
    // style of rec2, "ab 12", still counts as AB12.
    set_records(Json::parse(R"({"rec1": {"款号": "AB12", "平铺图路径": ""},
                               "rec2": {"款号": "ab 12", "平铺图路径": " D:/out/1-AB12/送审图 "},
                               "rec3": {"款号": "CD34", "平铺图路径": "old"}})"));
    settings = load_settings(write_config("[writeback]\nenabled = true\nallowed_fields = 平铺图路径\n"));
  }
  // A task as the plan builder makes it: `review_dir` is {root}/{sequence}-{spu}/{review folder}.
  FolderTask task(const std::string& spu, std::vector<Json> ids, const std::string& review_dir) {
    FolderTask t;
    // An empty id list is allowed here, because the refusal tests need tasks without a record.
    t.record_id = ids.empty() ? Json("") : ids[0];
    t.spu = spu;
    // Kept with its blanks, which are trimmed only for working out the folder below.
    t.review_dir = review_dir;
    // Paths go to and from text as UTF-8 (path::string() speaks the ANSI code page on Windows).
    const fs::path folder = path_from_text(trim(review_dir)).parent_path();
    // For D:/out/1-AB12/送审图 the folder is D:/out/1-AB12, so the root becomes D:/out and the folder
    // name 1-AB12.
    t.target_root = path_text(folder.parent_path());
    t.folder_name = path_text(folder.filename());
    // stoll stops at the first character that is no digit, so 1-AB12 gives 1. A folder name that
    // does not start with a number would throw here.
    t.sequence = std::stoll(t.folder_name_text());
    // Moved last, since record_id is copied from the first id above.
    t.record_ids = std::move(ids);
    return t;
  }
  // Two tasks but three rows, as rec1 and rec2 share the style AB12. This is where the count of 3
  // in the tests comes from.
  std::vector<FolderTask> two_tasks() {
    return {task("AB12", {"rec1", "rec2"}, "D:/out/1-AB12/送审图"), task("CD34", {"rec3"}, "D:/out/2-CD34/送审图")};
  }
  // Settings are read at the time of the call, so a test can replace them between two calls.
  // Errors pass through to the caller.
  Json prepare(const std::vector<FolderTask>& tasks) {
    auto gateway = create_aitable_gateway(settings.razuz_python_app, settings.razuz_config);
    return prepare_writeback(tasks, settings, *gateway, manifest());
  }
  // The pause function only notes the seconds asked for, so retries cost no real time and their
  // spacing can be checked.
  Json commit(const std::string& confirmation) {
    auto gateway = create_aitable_gateway(settings.razuz_python_app, settings.razuz_config);
    return commit_writeback(manifest(), settings, *gateway, confirmation,
                            [this](double seconds) { pauses.push_back(seconds); });
  }
  fs::path manifest() const { return dir() / "audit/writeback-pending.json"; }
  // Gives the message of the exception thrown by f. A call that does not throw gives "no error",
  // so a missing refusal shows up as a readable difference in the comparison.
  template <typename F>
  std::string error_of(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  AppSettings settings;
  // Seconds of each pause that commit() asked for, in order.
  std::vector<double> pauses;
};

TEST_F(WritebackTest, PreparedManifestIsSignedAndDescribesEveryChange) {
  const Json prepared = prepare(two_tasks());
  const Json file = read_json_file(manifest());
  // The confirmation goes to the caller only and is not stored in the manifest. Apart from it, the
  // returned value and the file are the same, as checked below.
  EXPECT_FALSE(file.contains("confirmation"));
  EXPECT_EQ(file.at("digest"), payload_digest(manifest_without_digest(file)));
  // Made of the number of changes and the first 12 characters of the digest, so a changed manifest
  // needs a new confirmation.
  EXPECT_EQ(prepared.at("confirmation"), "WRITE DINGTALK 3 " + file.at("digest").get<std::string>().substr(0, 12));
  Json without = prepared;
  without.erase("confirmation");
  EXPECT_EQ(without, file);
  // Joins the keys in file order, which makes the comparison cover their order as well as their
  // names.
  std::string keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(
      keys,
      "schema_version,manifest_id,state,created_at,expires_at,batch_size,batches,changes,prepare_read_error,digest,");
  const Json& changes = file.at("changes");
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].at("expected_before"), Json::parse(R"({"平铺图路径": ""})"));
  EXPECT_EQ(changes[0].at("will_overwrite"), false);
  EXPECT_EQ(changes[1].at("will_overwrite"), false);  // same folder apart from blanks
  EXPECT_EQ(changes[2].at("will_overwrite"), true);
  EXPECT_EQ(changes[2].at("updates"), Json::parse(R"({"平铺图路径": "D:/out/2-CD34/送审图"})"));
  EXPECT_EQ(changes[2].at("read_verified"), true);
  // With the default batch size the three rows fit into one batch, in the order of the tasks.
  EXPECT_EQ(file.at("batches")[0].at("record_ids"), Json::parse(R"(["rec1", "rec2", "rec3"])"));
}

TEST_F(WritebackTest, PreparationRefusals) {
  const auto table_before = table();
  struct Case {
    std::vector<FolderTask> tasks;
    std::string extra_config;
    std::string expected;
  };
  // Built from a proper path first, so the root D:/o and the folder 1-AB12 stay as they were. The
  // replaced path climbs out of that root: D:/o/1-AB12/../../elsewhere/r is D:/elsewhere/r.
  FolderTask escaping = task("AB12", {"rec1"}, "D:/o/1-AB12/r");
  escaping.review_dir = "D:/o/1-AB12/../../elsewhere/r";
  const std::vector<Case> cases = {
      {{}, "", "没有可准备写回的任务"},
      {two_tasks(), "allowed_fields =\n", "平铺图路径字段不在写回允许列表"},
      {{task("AB12", {}, "D:/o/1-AB12/r")}, "", "款号 AB12 缺少 recordId"},
      {{task("AB12", {" "}, "D:/o/1-AB12/r")}, "", "款号 AB12 包含空 recordId"},
      {{task("AB12", {"rec1"}, "D:/o/1-AB12/r"), task("AB12", {"rec1"}, "D:/o/2-AB12/r")},
       "",
       "recordId rec1 被分配到两个不同任务"},
      {{task("ZZ99", {"rec1"}, "D:/o/1-ZZ99/r")}, "", "recordId rec1 的钉钉款号为 AB12，与任务款号 ZZ99 不一致"},
      {{escaping},
       "",
       "款号 \"AB12\" 的送审图目录不安全，本款已阻止，未写入任何文件：\"D:/o/1-AB12/../../elsewhere/r\" "
       "不是输出根目录下的 " +
           // the folder as the host writes it, quoted as JSON
           json_dumps(Json(path_text(fs::path("D:/o/1-AB12/r").make_preferred())))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The settings are loaded anew for each case, so the emptied list of allowed fields does not
    // carry over into the next one.
    if (!c.extra_config.empty()) {
      settings = load_settings(write_config("[writeback]\nenabled = true\n" + c.extra_config));
    } else {
      settings = load_settings(write_config("[writeback]\nenabled = true\nallowed_fields = 平铺图路径\n"));
    }
    EXPECT_EQ(error_of([&] { prepare(c.tasks); }), c.expected);
    // A refusal must come before the manifest is written.
    EXPECT_FALSE(fs::exists(manifest()));
  }
  // The same record in two tasks of one style and folder gives one change.
  const Json merged = prepare({task("AB12", {"rec1"}, " D:/o/1-AB12/r "), task("ab12", {"rec1"}, "D:/o/1-AB12/r")});
  // Style and folder are compared loosely here: ab12 matches AB12, and the blanks around the path
  // do not count. With two different folders the same record is refused, as in the cases above.
  EXPECT_EQ(merged.at("changes").size(), 1u);
  // Neither the refusals nor the successful preparation may change the table.
  EXPECT_EQ(table()["records"], table_before["records"]);
}

TEST_F(WritebackTest, FailedPreReadDropsEveryRowRead) {
  // A batch limit of 2 splits the three changes into a batch of two and a batch of one.
  settings = load_settings(write_config("[writeback]\nenabled = true\nallowed_fields = 平铺图路径\nmax_batch = 2\n"));
  use_dws(false);
  // The first two replies carry no error and the third fails, so the failure comes after some
  // reads have already gone through.
  queue_sibling("read", Json::array({Json::object(), Json::object(), Json{{"error", "network down"}}}));
  // The failed read does not stop preparation. It is noted in the manifest, which is then built
  // from the plan's own record ids.
  const Json prepared = prepare(two_tasks());
  EXPECT_EQ(prepared.at("prepare_read_error"),
            "钉钉清单预检读取失败，已使用本地快照 recordId 直接准备写入: network down");
  EXPECT_EQ(prepared.at("batch_size"), 2);
  EXPECT_EQ(prepared.at("batches").size(), 2u);
  // Holds for the rows read before the failure too. The null says that the old value is unknown,
  // unlike the empty text of a row that was read and found blank.
  for (const auto& change : prepared.at("changes")) {
    EXPECT_EQ(change.at("read_verified"), false);
    EXPECT_EQ(change.at("expected_before"), Json::parse(R"({"平铺图路径": null})"));
  }
}

TEST_F(WritebackTest, CommitWritesVerifiesAndCannotRunTwice) {
  Json t = table();
  t["records"]["rec2"]["平铺图路径"] = "D:/out/1-AB12/送审图";  // already holds the exact text
  set_table(t);
  const Json prepared = prepare(two_tasks());
  const std::string confirmation = prepared.at("confirmation");
  // Both failures count as passing ones, whatever the case of their text. With the queue used up
  // the third attempt goes through, hence the 3 attempts below.
  queue_dws("aitable record update", Json::array({Json{{"exit", 1}, {"stderr", "Http 503 Service Unavailable"}},
                                                  Json{{"exit", 1}, {"stderr", "gateway TIMEOUT"}}}));
  const Json summary = commit(confirmation);
  EXPECT_EQ(summary.at("state"), "COMPLETED");
  EXPECT_EQ(summary.at("count"), 3);
  const Json& results = summary.at("results");
  EXPECT_EQ(results[0].at("status"), "verified");
  EXPECT_EQ(results[0].at("attempts"), 3);
  EXPECT_EQ(results[1].at("status"), "already_applied");
  // This row needed no write, so there is no number of attempts to report.
  EXPECT_FALSE(results[1].contains("attempts"));
  EXPECT_EQ(results[2].at("after"), Json::parse(R"({"平铺图路径": "D:/out/2-CD34/送审图"})"));
  // Two pauses lie between the three attempts of rec1, the second twice as long as the first. The
  // other rows add none.
  EXPECT_EQ(pauses, (std::vector<double>{0.6, 1.2}));
  EXPECT_EQ(table()["records"]["rec3"]["平铺图路径"], "D:/out/2-CD34/送审图");

  const Json committed = read_json_file(manifest());
  EXPECT_EQ(committed.at("state"), "COMPLETED");
  EXPECT_EQ((--committed.end()).key(), "committed_at");
  // The digest is worked out again after the state has changed, so the finished manifest still
  // agrees with itself.
  EXPECT_EQ(committed.at("digest"), payload_digest(manifest_without_digest(committed)));
  const Json result_file = read_json_file(dir() / "audit/writeback-pending.result.json");
  // The result names the digest of the manifest as it was prepared and confirmed, not the new one
  // written after the commit.
  EXPECT_EQ(result_file.at("manifest_digest"), prepared.at("digest"));
  EXPECT_EQ(result_file.at("verified_results").size(), 3u);
  EXPECT_EQ(summary.at("result"), path_text(dir() / "audit" / "writeback-pending.result.json"));

  // The new digest no longer fits the old confirmation either, yet the message is about the state:
  // that check comes before the confirmation is compared.
  EXPECT_EQ(error_of([&] { commit(confirmation); }), "writeback manifest is not PENDING: COMPLETED");
}

TEST_F(WritebackTest, CommitRefusalsTouchNothing) {
  const Json prepared = prepare(two_tasks());
  const std::string confirmation = prepared.at("confirmation");
  const std::string original = kelmar_test::read_text(manifest());
  // Starts from the original text each time, so the changes of one case do not pile up on those of
  // another.
  const auto edit = [&](const std::function<void(Json&)>& change) {
    Json m = Json::parse(original);
    change(m);
    write("audit/writeback-pending.json", json_dumps(m));
  };
  struct Case {
    std::function<void(Json&)> change;
    std::string confirmation;
    std::string expected;
  };
  // The order of the checks shows in these cases. An edit without a new digest fails on the
  // digest, even when the state was changed. Edits that work out the digest again get past that
  // check and reach the rule they are meant for. The confirmation is compared exactly, with no
  // trimming or change of case.
  const std::vector<Case> cases = {
      {[](Json& m) { m["state"] = "COMPLETED"; }, confirmation, "writeback manifest digest mismatch"},
      {[](Json& m) { m["changes"][0]["updates"]["平铺图路径"] = "E:/evil"; }, confirmation,
       "writeback manifest digest mismatch"},
      {[](Json&) {}, confirmation + " ", "confirmation mismatch; exact text required: " + confirmation},
      {[](Json&) {}, to_lower(confirmation), "confirmation mismatch; exact text required: " + confirmation},
      {[](Json& m) {
         // The confirmation given here no longer fits the new digest, so the expected message also
         // shows that expiry is checked before the confirmation.
         m["expires_at"] = "2020-01-01T00:00:00Z";
         m["digest"] = payload_digest(manifest_without_digest(m));
       },
       confirmation, "writeback manifest expired; prepare it again"},
      {[](Json& m) {
         // The first change already has rec1, so the manifest now names that record twice.
         m["changes"][1]["record_id"] = "rec1";
         m["digest"] = payload_digest(manifest_without_digest(m));
       },
       "", "writeback manifest contains duplicate recordId: rec1"},
      {[](Json& m) {
         m["changes"][0]["updates"] = Json{{"平铺图路径", "x"}, {"备注", "y"}};
         m["digest"] = payload_digest(manifest_without_digest(m));
       },
       "", "each DingTalk row may write exactly one path field"},
      {[](Json& m) {
         m["changes"][0]["updates"] = Json{{"备注", "y"}};
         m["digest"] = payload_digest(manifest_without_digest(m));
       },
       "", "manifest contains unauthorized fields: 备注"},
      {[](Json& m) {
         m["changes"] = Json::array();
         m["digest"] = payload_digest(manifest_without_digest(m));
       },
       "", "writeback manifest has no changes"},
  };
  const auto records_before = table()["records"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    edit(c.change);
    const std::string text_before = kelmar_test::read_text(manifest());
    // An empty confirmation in a case stands for the right one for the edited manifest, so the
    // refusal comes from the content and not from the confirmation.
    const std::string confirm = c.confirmation.empty() ? confirmation_text(read_json_file(manifest())) : c.confirmation;
    EXPECT_EQ(error_of([&] { commit(confirm); }), c.expected);
    // A refused commit must leave the manifest as it was and write no result file, so that it can
    // be tried again.
    EXPECT_EQ(kelmar_test::read_text(manifest()), text_before);
    EXPECT_FALSE(fs::exists(dir() / "audit/writeback-pending.result.json"));
  }
  EXPECT_EQ(table()["records"], records_before);
  // Re-indenting the file does not change its digest.
  write("audit/writeback-pending.json", json_dumps(Json::parse(original), JsonTextOptions{4, ",", ": ", false}));
  // The switch is looked at before the confirmation: a meaningless text still gets the message
  // about disabled writeback.
  settings.writeback_enabled = false;
  EXPECT_EQ(error_of([&] { commit("anything"); }),
            "DingTalk writeback is disabled; enable writeback before committing");
  settings.writeback_enabled = true;
  // The first confirmation still works after all the refusals, so none of them used it up.
  EXPECT_EQ(commit(confirmation).at("state"), "COMPLETED");
}

TEST_F(WritebackTest, RowFailuresAreReportedNotThrown) {
  const Json prepared = prepare(two_tasks());
  Json t = table();
  // Changed between prepare and commit: the row now belongs to another style, and writing the CD34
  // path into it would be wrong.
  t["records"]["rec3"]["款号"] = "CHANGED";
  set_table(t);
  // Just one reply is queued, for the first row. The write of rec2 after it meets the fake's
  // normal behaviour.
  queue_dws("aitable record update", Json::array({Json{{"exit", 1}, {"stderr", "permission denied"}}}));
  const Json summary = commit(prepared.at("confirmation"));
  EXPECT_EQ(summary.at("state"), "FAILED_PARTIAL");
  const Json& results = summary.at("results");
  EXPECT_EQ(results[0].at("status"), "failed");
  EXPECT_EQ(results[0].at("stage"), "write");
  EXPECT_EQ(results[0].at("attempts"), 3);
  // The failure of rec1 does not stop the rows after it. One written row makes the state
  // FAILED_PARTIAL rather than FAILED.
  EXPECT_EQ(results[1].at("status"), "verified");
  EXPECT_EQ(results[2].at("stage"), "spu_check");
  // Two rows failed, and the single error in the summary is the one of rec3.
  EXPECT_EQ(summary.at("error"), "DingTalk record rec3 SPU changed: actual=CHANGED, expected=CD34");
  // A denied permission is not something to wait out, so no pause is asked for.
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(summary.at("failed_count"), 2);
}

// A table service that keeps timing out cannot hold the commit beyond the manifest's lifetime:
// the commit stops cleanly, the rows not reached fail as retryable, and the table is unchanged.
TEST_F(WritebackTest, TheWholeCommitStopsAtItsTimeLimit) {
  const Json prepared = prepare(two_tasks());
  const auto before = table()["records"];
  // Starts after prepare, so the clock begins within the manifest's lifetime. The clock function
  // reads this variable by reference, and the pause function below moves it on.
  SystemTime now = clock_now();
  set_test_clock([&] { return now; });
  queue_dws("aitable record update", Json::array({Json{{"exit", 1}, {"stderr", "request timed out"}},
                                                  Json{{"exit", 1}, {"stderr", "request timed out"}},
                                                  Json{{"exit", 1}, {"stderr", "request timed out"}}}));
  // Calls commit_writeback directly instead of the fixture's commit(), because the pauses have to
  // move the clock.
  auto gateway = create_aitable_gateway(settings.razuz_python_app, settings.razuz_config);
  // Each pause between attempts stands for 20 minutes of waiting on the service.
  const Json summary = commit_writeback(manifest(), settings, *gateway, prepared.at("confirmation"),
                                        [&](double) { now += std::chrono::minutes(20); });
  // Taken back before the checks, since a failed ASSERT would leave the test with the clock still
  // reading a local variable that is gone.
  set_test_clock({});
  EXPECT_EQ(summary.at("state"), "FAILED");
  const Json& results = summary.at("results");
  ASSERT_EQ(results.size(), 3u);
  // After the first pause 20 minutes have passed and a second attempt is still made. After the
  // second it is 40, and the commit stops with the third queued reply unused.
  EXPECT_EQ(results[0].at("attempts"), 2);
  // All three rows report the time limit, also rec2 and rec3, whose writes were never tried.
  for (const auto& result : results) {
    EXPECT_EQ(result.at("stage"), "time_limit");
    EXPECT_TRUE(is_retryable_write_error(result.at("error").get<std::string>())) << result.at("error");
  }
  EXPECT_EQ(table()["records"], before);
}

TEST_F(WritebackTest, ReadbackMismatchAndUnverifiedWrites) {
  const Json prepared = prepare({task("AB12", {"rec1"}, "D:/o/1-AB12/r"), task("CD34", {"rec3"}, "D:/o/2-CD34/r")});
  // rec1: the tool accepts the write but stores something else; rec3: read-back fails.
  queue_dws("aitable record update", Json::array({Json{{"payload", {{"success", true}}}}}));
  // Queued after prepare, so its reads take none of these. The first two carry no error, and the
  // third lands on the read-back of rec3.
  queue_dws("aitable record get",
            Json::array({Json::object(), Json::object(), Json{{"exit", 1}, {"stderr", "read timed out"}}}));
  queue_sibling("read", Json::array({Json{{"error", "sibling read failed"}}}));  // the read fallback fails too
  const Json summary = commit(prepared.at("confirmation"));
  const Json& results = summary.at("results");
  EXPECT_EQ(results[0].at("status"), "failed");
  EXPECT_EQ(results[0].at("stage"), "readback");
  // The actual value is the empty text that rec1 had from the start, so success reported by the
  // tool is not enough for a row to count as written.
  EXPECT_EQ(results[0].at("error"),
            R"(DingTalk record rec1 readback mismatch: {"平铺图路径":{"actual":"","wanted":"D:/o/1-AB12/r"}})");
  // The write was accepted but could not be read back, so the row is neither verified nor failed
  // and has its own count.
  EXPECT_EQ(results[1].at("status"), "written_unverified");
  EXPECT_NE(results[1].at("error").get<std::string>().find("readback verification failed"), std::string::npos);
  EXPECT_EQ(summary.at("unverified_count"), 1);
  EXPECT_EQ(summary.at("state"), "FAILED_PARTIAL");
}

// prepare → show-confirmation → commit, as a user runs them.
TEST_F(WritebackTest, CommandLineRoundTrip) {
  prepare(two_tasks());
  const auto shown = kelmar_test::run_program({"--cli", "show-confirmation", "--manifest", manifest().string()});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string confirmation = Json::parse(shown.out).at("confirmation");
  // The folder of fakes stands first in PATH, so the started program finds the fake tools before
  // any installed ones.
  const std::map<std::string, std::string> env = {{"PATH", kelmar_test::tests_dir() + "/fakes:/usr/bin:/bin"}};
  // The enabled line is left out: writeback is off unless the settings turn it on.
  const fs::path disabled = write_config("[writeback]\nallowed_fields = 平铺图路径\n");
  auto refused = kelmar_test::run_program({"--cli", "commit-writeback", "--config", disabled.string(), "--manifest",
                                           manifest().string(), "--confirm", confirmation},
                                          env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "DingTalk writeback is disabled; enable writeback before committing\n");
  const fs::path enabled = write_config("[writeback]\nenabled = yes\nallowed_fields = 平铺图路径\n");
  // Same manifest and same confirmation as in the refused run, which must have left the manifest
  // pending.
  auto done = kelmar_test::run_program({"--cli", "commit-writeback", "--config", enabled.string(), "--manifest",
                                        manifest().string(), "--confirm", confirmation},
                                       env);
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(Json::parse(done.out).at("state"), "COMPLETED");
  EXPECT_EQ(table()["records"]["rec1"]["平铺图路径"], "D:/out/1-AB12/送审图");
}

// An incomplete review folder stops preparation before the table is read or a manifest written.
TEST_F(WritebackTest, PrepareCommandRefusesNotReadyFolders) {
  TaskPlan plan;
  plan.created_at = "2025-03-01T09:15:02+00:00";
  FolderTask t = task("AB12", {"rec1"}, path_text(dir() / path_from_text("out/1-AB12/送审图")));
  t.index_row = 2;
  t.sequence = 1;
  t.image_name = "";
  t.category = "";
  t.folder_name = "1-AB12";
  t.target_root = (dir() / "out").string();
  plan.tasks.push_back(t);
  plan.save(dir() / "plan.json");
  // The review folder exists but is empty, so the task fails for its missing pictures and not for
  // a missing folder.
  fs::create_directories(dir() / path_from_text("out/1-AB12/送审图"));
  const fs::path config = write_config("[writeback]\nenabled = yes\nallowed_fields = 平铺图路径\n");
  const auto result = kelmar_test::run_program({"--cli", "prepare-writeback", "--config", config.string(), "--plan",
                                                (dir() / "plan.json").string(), "--manifest", manifest().string()},
                                               {{"PATH", kelmar_test::tests_dir() + "/fakes:/usr/bin:/bin"}});
  EXPECT_EQ(result.status, 1);
  // rfind with position 0 tests only the start of the text. The details of each task follow as
  // JSON after it.
  EXPECT_EQ(result.err.rfind("存在未通过送审图验收的任务，拒绝准备钉钉写回: [{", 0), 0u) << result.err;
  EXPECT_FALSE(fs::exists(manifest()));
  EXPECT_FALSE(table().contains("calls"));  // the table was never asked
}

// The command line finds each review folder as organize made it, blanks around the plan's text
// dropped, and refuses a blocked task with its reason instead of reading a folder it may not own.
TEST_F(WritebackTest, PrepareCommandTakesReviewFoldersAsOrganizeMadeThem) {
  const fs::path folder = dir() / path_from_text("out/1-AB12/送审图");
  int seed = 0;
  // A set of pictures that passes the acceptance check, each made with a seed of its own.
  for (const char* name : {"TRVO0003.png", "F.jpg", "F-p.jpg", "B.jpg"})
    kelmar_test::write_photo(folder / name, ++seed);
  const auto prepare_command = [&](const FolderTask& t) {
    TaskPlan plan;
    plan.created_at = "2025-03-01T09:15:02+00:00";
    plan.tasks.push_back(t);
    plan.save(dir() / "plan.json");
    // Removes what an earlier run left, so a manifest found afterwards was written by this run.
    fs::remove(manifest());
    // Writeback is not enabled here, and preparing still works: the switch holds back only the
    // commit.
    const fs::path config = write_config("[writeback]\nallowed_fields = 平铺图路径\n");
    return kelmar_test::run_program({"--cli", "prepare-writeback", "--config", config.string(), "--plan",
                                     (dir() / "plan.json").string(), "--manifest", manifest().string()},
                                    {{"PATH", kelmar_test::tests_dir() + "/fakes:/usr/bin:/bin"}});
  };
  FolderTask t = task("AB12", {"rec1"}, path_text(folder) + "  ");
  auto result = prepare_command(t);
  ASSERT_EQ(result.status, 0) << result.err;
  // The table receives the plan's text as it is.
  EXPECT_EQ(Json::parse(result.out)["changes"][0]["updates"]["平铺图路径"], path_text(folder) + "  ");

  // The pictures are still complete, so the conflict alone has to cause the refusal, and its text
  // must appear among the errors.
  t.folder_conflict = "序号 1 已被其他款号文件夹占用：XY9。本款已阻止，未重命名或覆盖任何文件夹。";
  result = prepare_command(t);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("\"errors\": [\"序号 1 已被其他款号文件夹占用：XY9。"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(manifest()));
}

}  // namespace
}  // namespace kelmar_sorter
