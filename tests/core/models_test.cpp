/*
 * Checks how folder tasks and task plans survive the trip to JSON and back, which gaps and odd
 * values loading tolerates or refuses, and how UTC times are written and parsed. The model cases
 * start from one complete task, change or erase keys in it, and pass it to FolderTask::from_json
 * or, inside a plan file in the test's temporary folder, to TaskPlan::load. The time cases need no
 * files.
 */
#include "kelmar_sorter/planning/models.hpp"

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

class ModelsTest : public kelmar_test::TempDirTest {};

// Holds every key a task writes, in the order to_json writes them. The round trip compares dumped
// text, so moving a key here breaks it even when the values stay equal.
Json full_task() {
  return Json::parse(R"({"record_id": "rec1", "index_row": 12, "sequence": 7, "spu": "AB12", "image_name": "款式.jpg",
    "category": "上衣", "folder_name": "7-AB12", "target_root": "D:\\out", "review_dir": "D:\\out\\7-AB12\\送审图",
    "style_image_url": "https://x/a.jpg", "record_ids": ["rec1", "rec2"], "image_names": ["款式.jpg"],
    "style_image_urls": ["https://x/a.jpg"], "existing_index_row": true, "folder_conflict": "",
    "folder_conflict_checked": true})");
}

TEST_F(ModelsTest, PlanFileRoundTripKeepsOrderAndText) {
  TaskPlan plan;
  plan.created_at = "2025-03-01T09:15:02+00:00";
  plan.snapshot_source = "snapshot-latest.json";
  plan.tasks.push_back(FolderTask::from_json(full_task()));
  // Nothing here creates the folder "new", so save has to make it before it writes.
  const fs::path path = plan.save(dir() / "new/plan.json");
  const std::string text = kelmar_test::read_text(path);
  // Position 0 pins the start of the file: two-space indent, schema_version first, and 1 as its
  // value when the plan never sets it.
  EXPECT_EQ(text.find("{\n  \"schema_version\": 1,\n  \"created_at\""), 0u);
  EXPECT_NE(text.find("\"image_name\": \"款式.jpg\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(TaskPlan::load(path), plan);
  EXPECT_EQ(json_dumps(plan.tasks[0].to_json()), json_dumps(full_task()));
  // Python reads the same keys in the same order.
  const std::string keys = kelmar_test::run_python(
      "import json,sys; print(','.join(json.load(open(sys.argv[1], encoding='utf-8'))['tasks'][0]))",
      {path_text(path)});
  // The final newline comes from Python's print, not from the plan.
  EXPECT_EQ(keys,
            "record_id,index_row,sequence,spu,image_name,category,folder_name,target_root,review_dir,style_image_url,"
            "record_ids,image_names,style_image_urls,existing_index_row,folder_conflict,folder_conflict_checked\n");
}

TEST_F(ModelsTest, TolerantLoadingOfOlderTasks) {
  Json old = full_task();
  for (const char* key : {"record_ids", "image_names", "style_image_urls", "folder_conflict", "folder_conflict_checked",
                          "existing_index_row"}) {
    old.erase(key);
  }
  // With the list key erased too, an empty single link must give an empty list, not a list holding
  // one empty string.
  old["style_image_url"] = "";
  const FolderTask task = FolderTask::from_json(old);
  // A missing list is filled from its single field: record_id "rec1" becomes ["rec1"].
  EXPECT_EQ(task.record_ids, std::vector<Json>{"rec1"});
  EXPECT_EQ(task.image_names, std::vector<Json>{"款式.jpg"});
  EXPECT_TRUE(task.style_image_urls.empty());
  EXPECT_EQ(task.folder_conflict, "");
  EXPECT_EQ(task.folder_conflict_checked, false);
  EXPECT_EQ(task.existing_index_row, false);

  Json mixed = full_task();
  // Empty and null entries are dropped, and record_id "rec1" is not added back while "rec9"
  // remains.
  mixed["record_ids"] = Json::parse(R"(["", "rec9", null])");
  EXPECT_EQ(FolderTask::from_json(mixed).record_ids, std::vector<Json>{"rec9"});
}

TEST_F(ModelsTest, RefusesBrokenPlans) {
  Json unknown = full_task();
  unknown["colour"] = "red";
  Json missing = full_task();
  missing.erase("review_dir");
  // Each pair is a file's text and a piece the error message must contain, mostly the key at
  // fault.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "不是有效的 JSON"},
      {R"({"created_at": "x"})", "schema_version"},
      {R"({"schema_version": 1})", "created_at"},
      {R"({"schema_version": "one", "created_at": "x"})", "schema_version"},
      {R"({"schema_version": 1, "created_at": "x", "tasks": [)" + json_dumps(unknown) + "]}", "colour"},
      {R"({"schema_version": 1, "created_at": "x", "tasks": [)" + json_dumps(missing) + "]}", "review_dir"},
  };
  for (const auto& [text, needle] : cases) {
    SCOPED_TRACE(text);
    try {
      TaskPlan::load(write("plan.json", text));
      // Without this a plan that loads would pass unnoticed, since the check on the message runs
      // only in the handler.
      ADD_FAILURE() << "loaded";
    } catch (const InvalidValueError& error) {
      EXPECT_NE(std::string(error.what()).find(needle), std::string::npos) << error.what();
    }
  }
  // A numeric string is accepted as the version, unlike "one" above, and null tasks count as none.
  const TaskPlan minimal =
      TaskPlan::load(write("plan.json", R"({"schema_version": "3", "created_at": "x", "tasks": null})"));
  EXPECT_EQ(minimal.schema_version, 3);
  EXPECT_TRUE(minimal.tasks.empty());
  EXPECT_EQ(minimal.snapshot_source, "");
}

TEST_F(ModelsTest, NumbersNoCounterHoldsAreRefused) {
  // A damaged or forged plan file may hold any number; one outside a counter's range is refused,
  // never truncated into some other folder's sequence.
  for (const char* number : {"1e300", "-1e300", "9.3e18", "18446744073709551615", "9223372036854775808"}) {
    SCOPED_TRACE(number);
    Json task = full_task();
    task["sequence"] = Json::parse(number);
    task["index_row"] = Json::parse(number);
    // Loading keeps the raw number without complaint; the range check comes when the counter is
    // asked for.
    const FolderTask loaded = FolderTask::from_json(task);
    EXPECT_THROW(loaded.sequence_number(), InvalidValueError);
    EXPECT_THROW(loaded.index_row_number(), InvalidValueError);
    EXPECT_THROW(
        TaskPlan::load(write("plan.json", std::string(R"({"created_at": "x", "schema_version": )") + number + "}")),
        InvalidValueError);
  }
  Json task = full_task();
  task["sequence"] = Json::parse("9223372036854775807");
  // The lowest 64-bit value is a power of two, so a double holds it exactly. The highest is not,
  // which is why it is parsed as an integer above.
  task["index_row"] = -9.223372036854775808e18;
  EXPECT_EQ(FolderTask::from_json(task).sequence_number(), 9223372036854775807LL);
  EXPECT_EQ(FolderTask::from_json(task).index_row_number(), -9223372036854775807LL - 1);
  // Fractions in range are cut, not rounded: 12.9 gives 12.
  task["sequence"] = 12.9;
  EXPECT_EQ(FolderTask::from_json(task).sequence_number(), 12);
}

TEST(TimeText, UtcShapes) {
  using namespace std::chrono;
  const SystemTime whole = SystemTime(seconds(1740820502));
  EXPECT_EQ(utc_time_text(whole), "2025-03-01T09:15:02+00:00");
  // A fraction prints as six digits with leading zeros; whole seconds print none.
  EXPECT_EQ(utc_time_text(whole + microseconds(120)), "2025-03-01T09:15:02.000120+00:00");
  const auto parsed = parse_iso_time("2025-03-01T17:15:02.000120+08:00");
  ASSERT_TRUE(parsed);
  // The offset is subtracted: 17:15:02 at +08:00 is 09:15:02 UTC.
  EXPECT_EQ(*parsed, whole + microseconds(120));
  // Not a time, or not one the clock can hold (its nanosecond count ends in 2262; the same range on
  // every host): refused, not wrapped.
  for (const char* text : {"yesterday", "2025-00-10T00:00:00Z", "4051-05-13T08:00:00+00:00", "9999-12-31T23:59:59Z",
                           "1000-01-01T00:00:00Z"})
    EXPECT_FALSE(parse_iso_time(text)) << text;
  EXPECT_TRUE(parse_iso_time("2261-12-31T23:59:59Z"));
  // Before 1970 too, on every host (the Windows runtime's own conversion answers -1 there).
  EXPECT_EQ(parse_iso_time("1969-07-20T20:17:40Z"), SystemTime(seconds(-14182940)));
  // Before 1970 the seconds must be rounded down: cutting -14182939.999995 toward zero would give
  // second 41 and a negative fraction.
  EXPECT_EQ(utc_time_text(SystemTime(seconds(-14182940)) + microseconds(5)), "1969-07-20T20:17:40.000005+00:00");
  // A day past the month's end rolls over: February 2024 has 29 days, so the 30th is 1 March.
  EXPECT_EQ(parse_iso_time("2024-02-30T00:00:00Z"), parse_iso_time("2024-03-01T00:00:00Z"));
}

}  // namespace
}  // namespace kelmar_sorter
