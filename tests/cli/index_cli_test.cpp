// The `plan` and `sync-index` subcommands, run as the built program on real workbooks.
#include "index_workbook/workbook_fixtures.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {
namespace {

namespace fs = std::filesystem;
using kelmar_test::make_workbook;
using kelmar_test::run_program;

// Sets up a workbook with one known style, a configuration naming it and a snapshot with two
// records. The tests run the built program on these files, so they judge it by exit status, output
// and what is left on disk.
class IndexCommands : public kelmar_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    book_ = dir() / "index.xlsx";
    Json layout = Json::object();
    // Row 1 holds the headings and row 2 the style OLD with sequence 5. A new style therefore gets
    // sequence 6 and row 3, the numbers the plan is checked for.
    layout["sheets"] =
        Json::array({{{"name", "Sheet1"}, {"rows", {{"序号", "款号", "图片", "品类"}, {5, "OLD", "o.jpg", "裤"}}}}});
    make_workbook(book_, layout);
    root_ = dir() / "out";
    config_ = write("config.ini",
                    "[paths]\nrazuz_python_app = app\nrazuz_config = app/config.ini\nqueue_env = queue.env\n"
                    "local_index = " +
                        path_text(book_) + "\naudit_root = audit\n[layout]\ntarget_root = " + path_text(root_) + "\n");
    Json snapshot = Json::object();
    // r1 is not in the workbook yet. r2 is, with another category (上衣 against 裤) and a picture
    // name that differs in letter case; a warning is expected for the category alone.
    snapshot["rows"] = Json::array({
        {{"__record_id", "r1"}, {"款号", "new 1"}, {"款式图", "n.jpg"}, {"品类", "T恤"}},
        {{"__record_id", "r2"}, {"款号", "OLD"}, {"款式图", "O.JPG"}, {"品类", "上衣"}},
    });
    snapshot_ = write("snapshot.json", json_dumps(snapshot));
  }
  fs::path book_, root_, config_, snapshot_;
};

TEST_F(IndexCommands, PlanThenPreviewThenApply) {
  const auto plan_file = dir() / "plans" / "plan.json";
  // "NEW1" and " new 1" name the same style once blanks and case are evened out, so three --spu
  // values give two tasks. The plans folder does not exist yet; the command has to create it.
  const auto planned =
      run_program({"--cli", "plan", "--config", path_text(config_), "--snapshot", path_text(snapshot_), "--spu", "NEW1",
                   "--spu", " new 1", "--spu", "old", "--output", path_text(plan_file)});
  ASSERT_EQ(planned.status, 0) << planned.err;
  const Json plan = parse_json_text(planned.out);
  // Standard output and the file carry the same text, except that the output ends with a line
  // break.
  EXPECT_EQ(planned.out, json_dumps(plan) + "\n");
  EXPECT_EQ(read_file_bytes(plan_file), json_dumps(plan));
  EXPECT_EQ(plan["snapshot_source"], path_text(snapshot_));
  ASSERT_EQ(plan["tasks"].size(), 2u);
  EXPECT_EQ(plan["tasks"][0]["folder_name"], "6-NEW1");
  EXPECT_EQ(plan["tasks"][0]["index_row"], 3);
  EXPECT_EQ(plan["tasks"][0]["review_dir"], path_text(root_ / "6-NEW1" / path_from_text("送审图")));
  EXPECT_EQ(plan["tasks"][1]["folder_name"], "5-OLD");
  EXPECT_EQ(plan["tasks"][1]["existing_index_row"], true);

  // Without --apply the command reports what it would do. The plan brings 上衣 for row 2, but the
  // cell already says 裤, so the cell's value wins and the warning names it.
  const auto preview =
      run_program({"--cli", "sync-index", "--config", path_text(config_), "--plan", path_text(plan_file)});
  ASSERT_EQ(preview.status, 0) << preview.err;
  const Json previewed = parse_json_text(preview.out);
  EXPECT_EQ(previewed["apply"], false);
  ASSERT_EQ(previewed["warnings"].size(), 1u);
  EXPECT_EQ(previewed["warnings"][0]["message"], "本地表第 2 行 OLD 的品类已有人工值，已保留: 裤");

  const auto applied =
      run_program({"--cli", "sync-index", "--config", path_text(config_), "--plan", path_text(plan_file), "--apply"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  const Json result = parse_json_text(applied.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  // The keys are compared as a list, so their order in the printed result is checked too.
  EXPECT_EQ(keys, (std::vector<std::string>{"workbook", "apply", "warnings", "rows", "backup", "saved"}));
  EXPECT_EQ(result["warnings"], previewed["warnings"]);
  EXPECT_TRUE(fs::exists(path_from_text(result["backup"].get<std::string>())));
  const Json cells = kelmar_test::read_workbook(book_)["Sheet1"]["cells"];
  // Each cell is read as a pair, with its value at index 1. Row 3 is the new style; row 2 gains
  // its formula and keeps its category.
  EXPECT_EQ(cells["B3"][1], "NEW1");
  EXPECT_EQ(cells["A3"][1], "6");
  EXPECT_EQ(cells["L2"][1], "=J2&H2&K2");
  EXPECT_EQ(cells["D2"][1], "裤");
}

TEST_F(IndexCommands, FailuresExitWithStatusOneAndKeepTheWorkbook) {
  const auto plan_file = dir() / "plan.json";
  const auto planned = run_program({"--cli", "plan", "--config", path_text(config_), "--snapshot", path_text(snapshot_),
                                    "--spu", "NEW1", "--output", path_text(plan_file)});
  ASSERT_EQ(planned.status, 0) << planned.err;
  // Taken after planning, so any later difference comes from sync-index.
  const std::string before = read_file_bytes(book_);

  // A file-size limit just above the workbook's size lets the backup through and makes the
  // larger new package fail half-written.
  const std::string script = R"PY(
import json, resource, signal, subprocess, sys
limit = int(sys.argv[1])
def restrict():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
p = subprocess.run(sys.argv[2:], capture_output=True, preexec_fn=restrict)
print(json.dumps({"status": p.returncode, "out": p.stdout.decode(), "err": p.stderr.decode()}))
)PY";
  // The first argument is the limit and the rest is the command to run. The limit is set in the
  // child process alone, and SIGXFSZ is ignored there so that an oversized write returns an error
  // the program can report, instead of killing it.
  const Json limited = parse_json_text(kelmar_test::run_python(
      script, {std::to_string(before.size() + 1), kelmar_test::program_path(), "--cli", "sync-index", "--config",
               path_text(config_), "--plan", path_text(plan_file), "--apply"}));
  EXPECT_EQ(limited["status"], 1);
  EXPECT_EQ(limited["out"], "");
  EXPECT_NE(limited["err"].get<std::string>().find("写入 Excel 文件失败"), std::string::npos) << limited["err"];
  // The failed save must leave the workbook byte for byte as it was, not half replaced.
  EXPECT_EQ(read_file_bytes(book_), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir())) {
    const std::string name = path_text(entry.path().filename());
    // The half-written package must not stay behind under a temporary name.
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    if (name.starts_with("index.")) names.push_back(name);
  }
  EXPECT_EQ(names.size(), 2u);  // the workbook and the backup made before the save

  // A workbook that is no workbook.
  write_file_bytes(book_, "not a zip");
  // The plan from above is still good, so the failure comes from reading the workbook. The bad
  // file must also be left as found.
  const auto broken =
      run_program({"--cli", "sync-index", "--config", path_text(config_), "--plan", path_text(plan_file), "--apply"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find("不是有效的 Excel 文件"), std::string::npos) << broken.err;
  EXPECT_EQ(read_file_bytes(book_), "not a zip");

  // Leaving out required options is a usage error with status 2, distinct from status 1 for a
  // command that started and failed.
  const auto usage = run_program({"--cli", "plan", "--config", path_text(config_)});
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
}  // namespace kelmar_sorter
