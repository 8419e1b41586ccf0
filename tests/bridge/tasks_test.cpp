// Task records with validation, the review gate and the leftovers summary.
#include "bridge/bridge_fixture.hpp"

namespace kelmar_test {
namespace {

using kelmar_sorter::BridgeInternals;
using kelmar_sorter::FolderTask;
using kelmar_sorter::TaskPlan;

// Builds a task in memory and creates no folder or file. Row and sequence are fixed, so tasks
// under one root differ by `spu` alone: A1 gives the folder 1-A1 and the review folder 1-A1/送审图
// below `root`. An empty `conflict` means the folder is free to use.
FolderTask task(const fs::path& root, const std::string& spu, const std::string& conflict = "") {
  FolderTask t;
  t.record_id = "r-" + spu;
  t.index_row = 2;
  t.sequence = 1;
  t.spu = spu;
  t.image_name = spu + ".jpg";
  t.category = "上衣";
  t.folder_name = "1-" + spu;
  t.target_root = root.string();
  t.review_dir = (root / ("1-" + spu) / "送审图").string();
  t.folder_conflict = conflict;
  return t;
}

class TasksTest : public BridgeTest {};

// With no tasks, validation returns before it leaves any progress in the state, and an empty
// result list passes the gate without an approval.
TEST_F(TasksTest, EmptyPlanValidatesNothingAndTheGateAllows) {
  auto& b = make_bridge();
  EXPECT_TRUE(b._validate_tasks({}, "validate").empty());
  EXPECT_EQ(state()["progress"], Json::object());  // no progress for no tasks
  EXPECT_NO_THROW(b._review_gate({}));
}

TEST_F(TasksTest, ConflictTasksAreNotReadAndCountAsMissing) {
  auto& b = make_bridge();
  TaskPlan plan;
  // Neither review folder exists. A1 fails by its conflict text, B2 because there is nothing to
  // validate, so both end up in the missing count of 2 below.
  plan.tasks = {task(dir() / "out", "A1", "文件夹 1-A1 已属于其他款号"), task(dir() / "out", "B2")};
  BridgeInternals::set_plan(b, plan);
  const auto results = b._validate_plan();
  ASSERT_EQ(results.size(), 2u);
  // The whole record is compared, so a key added to or dropped from a validation result fails
  // here. The conflict text is the one error, and the file lists are present but empty.
  EXPECT_EQ(results[0], Json({{"path", plan.tasks[0].review_dir_text()},
                              {"ready", false},
                              {"errors", Json::array({"文件夹 1-A1 已属于其他款号"})},
                              {"files", Json::array()},
                              {"fronts", Json::array()},
                              {"marked", Json::array()},
                              {"reverse_candidates", Json::array()},
                              {"logos", Json::array()},
                              {"folder_conflict", true}}));
  const Json s = state();
  EXPECT_EQ(s["operation"], "validate");
  // The conflict task still takes its turn in the progress, which therefore ends at 2 of 2.
  EXPECT_EQ(s["progress"]["index"], 2);
  EXPECT_EQ(s["progress"]["total"], 2);
  // The gate refuses until the operator approves.
  try {
    b._review_gate(results);
    // Reached only when the gate lets the results through; the catch below then has nothing to
    // check, so this line is what fails the test.
    ADD_FAILURE();
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "仍有送审图未通过校验，请先人工确认缺图清单");
  }
  // The approval is set straight in the state and the results stay the same, so the flag alone
  // opens the gate.
  BridgeInternals::edit_state(b, [](Json& st) { st["manual_review_approved"] = true; });
  EXPECT_NO_THROW(b._review_gate(results));

  // Approval does not make a task ready: both are still listed as missing after it.
  b._refresh_task_records(results);
  const Json missing = state()["unmatched_summary"]["missing_review"];
  EXPECT_EQ(missing["count"], 2);
  EXPECT_EQ(missing["items"][0]["errors"], Json::array({"文件夹 1-A1 已属于其他款号"}));
  EXPECT_EQ(state()["tasks"][0]["validation"]["folder_conflict"], true);
}

TEST_F(TasksTest, ValidationUnderAnotherPathLeavesTheTaskEmpty) {
  auto& b = make_bridge();
  TaskPlan plan;
  plan.tasks = {task(dir() / "out", "A1")};
  BridgeInternals::set_plan(b, plan);
  // Results are joined to tasks by path, not by position. This one says ready but belongs to
  // another folder, so A1 keeps an empty validation and counts as missing.
  b._refresh_task_records({Json{{"path", "/somewhere/else"}, {"ready", true}}});
  const Json s = state();
  EXPECT_EQ(s["tasks"][0]["validation"], Json::object());
  EXPECT_EQ(s["unmatched_summary"]["missing_review"]["count"], 1);
}

TEST_F(TasksTest, UnusedPhotosLeaveOutLabelsMatchedPhotosAndTheirMarkedVariants) {
  auto& b = make_bridge();
  const fs::path front = write("photos/DSC001.jpg", "f");
  const fs::path marked = write("photos/DSC001-p.jpg", "m");
  const fs::path label = write("photos/TRVO-label.png", "l");
  const fs::path copied = write("photos/DSC005.jpg", "c");
  const fs::path spare = write("photos/DSC002.jpg", "s");
  BridgeInternals::edit_state(b, [&](Json& s) {
    // Six entries, the last one blank. Blank paths are not counted, which gives the 5 scanned
    // below.
    s["local_scan"]["image_paths"] =
        Json::array({front.string(), marked.string(), label.string(), copied.string(), spare.string(), "  "});
    // The style is in lower case here and in upper case in the items; A1 must still not be
    // reported as unmatched.
    s["auto_matched_spus"] = Json::array({"a1"});
    s["auto_matched_local_images"] = Json{{"A1", Json::array({front.string()})}};
    // DSC005 belongs to no match. Being the source of a copy is enough to make it used.
    s["organize_result"] =
        Json{{"tasks", Json::array({Json{{"copied", Json::array({Json{{"source", copied.string()}}})}}})}};
    // Only B 2 is left unmatched: A1 has its photo and C3 already has its path filled. B 2 has no
    // `path_filled` key, which counts as not filled.
    s["items"] = Json::array({Json{{"spu", "A1"}, {"processable", true}, {"path_filled", false}},
                              Json{{"spu", "B 2"}, {"image", "b.jpg"}, {"category", "裤子"}, {"processable", true}},
                              Json{{"spu", "C3"}, {"processable", true}, {"path_filled", true}}});
  });
  b._refresh_task_records();
  const Json summary = state()["unmatched_summary"];
  // Of the 5 scanned, DSC001 is matched, DSC001-p is its marked variant, TRVO-label is a label and
  // DSC005 was copied, which leaves DSC002.
  EXPECT_EQ(summary["unused_source"],
            Json({{"count", 1},
                  {"scanned", 5},
                  {"items", Json::array({Json{{"name", "DSC002.jpg"}, {"path", spare.string()}}})}}));
  EXPECT_EQ(
      summary["unmatched_dingtalk"],
      Json({{"count", 1},
            {"items",
             Json::array({Json{
                 {"spu", "B 2"}, {"image", "b.jpg"}, {"category", "裤子"}, {"reason", "未匹配到本地正面图"}}})}}));
}

// A photo is the same photo however its path reached the bridge: through a linked folder, with a
// "." in it, or as a link to it.
TEST_F(TasksTest, UsedPhotosAreKnownThroughLinksAndDots) {
  auto& b = make_bridge();
  const fs::path front = write("photos/day1/DSC001.jpg", "f");
  const fs::path copied = write("photos/day1/DSC005.jpg", "c");
  const fs::path spare = write("photos/day1/DSC002.jpg", "s");
  std::error_code ec;
  fs::create_directory_symlink(dir() / "photos" / "day1", dir() / "linked", ec);
  // Both calls report through `ec` instead of throwing. The second runs only if the first worked,
  // so its success cannot hide an earlier error, and a host that refuses links skips the test.
  if (!ec) fs::create_symlink(front, dir() / "photos" / "alias.jpg", ec);
  if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();
  const fs::path alias = dir() / "photos" / "alias.jpg";
  BridgeInternals::edit_state(b, [&](Json& s) {
    s["local_scan"]["image_paths"] = Json::array({front.string(), copied.string(), spare.string(), alias.string()});
    s["auto_matched_spus"] = Json::array({"a1"});
    // The match is a single string here, not an array as in the test above; both forms are read.
    // It names DSC001 through the linked folder, while the scan lists it under day1.
    s["auto_matched_local_images"] = Json{{"A1", (dir() / "linked" / "DSC001.jpg").string()}};
    s["organize_result"] = Json{
        {"tasks", Json::array({Json{
                      {"copied",
                       Json::array({Json{{"source", (dir() / "photos" / "." / "day1" / "DSC005.jpg").string()}}})}}})}};
    s["items"] = Json::array({Json{{"spu", "A1"}, {"processable", true}, {"path_filled", false}}});
  });
  b._refresh_task_records();
  // All four scanned paths count, the alias included, but the alias leads to the matched DSC001
  // and is used with it. Comparing paths as text would leave more than DSC002 here.
  EXPECT_EQ(state()["unmatched_summary"]["unused_source"],
            Json({{"count", 1},
                  {"scanned", 4},
                  {"items", Json::array({Json{{"name", "DSC002.jpg"}, {"path", spare.string()}}})}}));
}

TEST_F(TasksTest, SummaryListsAreCappedButCountsExact) {
  auto& b = make_bridge();
  BridgeInternals::edit_state(b, [&](Json& s) {
    Json paths = Json::array();
    // The paths are only text, no such files are written. Nothing is matched or copied, so all
    // 12,000 are unused.
    for (int i = 0; i < 12'000; ++i)
      paths.push_back((dir() / "photos" / ("IMG" + std::to_string(i) + ".jpg")).string());
    s["local_scan"]["image_paths"] = std::move(paths);
  });
  b._refresh_task_records();
  const Json unused = state()["unmatched_summary"]["unused_source"];
  EXPECT_EQ(unused["count"], 12'000);
  EXPECT_EQ(unused["scanned"], 12'000);
  // The list stops at 10,000 entries and keeps the scan order from IMG0 on, while `count` still
  // gives the full 12,000.
  EXPECT_EQ(unused["items"].size(), 10'000u);
  EXPECT_EQ(unused["items"][0]["name"], "IMG0.jpg");
}

}  // namespace
}  // namespace kelmar_test
