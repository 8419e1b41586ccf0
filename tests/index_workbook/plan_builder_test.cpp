#include "kelmar_sorter/index_workbook/plan_builder.hpp"

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/windows_paths.hpp"
#include "workbook_fixtures.hpp"

namespace kelmar_sorter {
namespace {

namespace fs = std::filesystem;
using kelmar_test::make_workbook;
using kelmar_test::source_record;

// Rows of (序号, 款号) below the headers; column J of the first row holds `root`.
fs::path index_book(const fs::path& path, const std::vector<std::pair<Json, std::string>>& rows,
                    const std::string& root = "") {
  Json table =
      Json::array({Json::array({"序号", "款号", "图片", "品类", nullptr, nullptr, nullptr, nullptr, nullptr, "J"})});
  // The header takes sheet row 1, so rows[i] lands in sheet row i + 2; the expected index_row
  // values depend on that.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Json row = Json::array({rows[i].first, rows[i].second});
    if (i == 0 && !root.empty())
      row = Json::array(
          {rows[i].first, rows[i].second, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, root});
    table.push_back(row);
  }
  Json layout = Json::object();
  layout["sheets"] = Json::array({{{"name", "Sheet1"}, {"rows", table}}});
  make_workbook(path, layout);
  return path;
}

// The review folder of a task folder, as the plan holds it: the host's separators.
std::string review_text(const fs::path& root, const std::string& folder_name) {
  return path_text(root / path_from_text(folder_name) / path_from_text("送审图"));
}

TEST(WindowsPaths, JoinAgreesWithNtpathAfterSlashConversion) {
  const std::vector<std::vector<std::string>> cases = {
      {"D:/out", "5-A", "送审图"}, {"D:\\out\\", "5-A", "送审图"}, {"out", "x", ""}, {"C:", "x"}, {"a", "\\b"},
      {"C:\\a", "\\b", "c"},       {"\\\\srv\\share", "12-AB"},    {"a/b/", "c/"},
  };
  Json input = Json::array();
  for (const auto& parts : cases) input.push_back(parts);
  // Python's ntpath supplies the expected values, so the rules for drives, UNC roots and absolute
  // later parts are not copied by hand. Slashes become backslashes before the join, and
  // _windows_join has to match that form.
  const Json expected =
      parse_json_text(kelmar_test::run_python("import json,ntpath,sys\nprint(json.dumps([ntpath.join(*[p.replace('/', "
                                              "'\\\\') for p in c]) for c in json.loads(sys.argv[1])]))",
                                              {json_dumps(input, {-1})}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(input[i].dump());
    EXPECT_EQ(_windows_join(cases[i]), expected[i].get<std::string>());
  }
  EXPECT_EQ(_windows_basename("D:\\out\\5-A\\送审图"), "送审图");
  EXPECT_EQ(_windows_basename("D:/out/5-A/"), "");
  EXPECT_EQ(_windows_path_key("C:/Out/Book.XLSX"), _windows_path_key("c:\\out\\book.xlsx"));
}

TEST(PlanBuilder, NextAvailableSequence) {
  std::set<long long> used = {5, 6, 8};
  // Counting up from 5 passes the taken 5 and 6 and stops at 7. The result is also added to the
  // set, so a later call cannot hand it out again.
  EXPECT_EQ(_next_available_sequence(5, used), 7);
  EXPECT_TRUE(used.count(7));
  // A negative start is raised to 0. That 0 is now recorded, which is why the next call, starting
  // at 0, gives 1.
  EXPECT_EQ(_next_available_sequence(-3, used), 0);
  EXPECT_EQ(_next_available_sequence(0, used), 1);
}

class PlanBuilderFiles : public kelmar_test::TempDirTest {};

TEST_F(PlanBuilderFiles, ScansFirstLevelFolderNames) {
  const auto root = dir() / "root";
  for (const char* name : {"12-AB-3", "0012-x y", "abc", "5-", "3-N", "１２-q"})
    fs::create_directories(root / path_from_text(name));
  fs::create_directories(root / "3-N" / "4-M");
  write_file_bytes(root / "7-F", "a file");
  const auto identities = _scan_output_folder_identities(root);
  const std::map<long long, std::set<std::string>> by_sequence = {{3, {"N"}}, {12, {"AB-3", "XY", "Q"}}};
  const std::map<std::string, std::set<long long>> by_spu = {{"AB-3", {12}}, {"XY", {12}}, {"Q", {12}}, {"N", {3}}};
  EXPECT_EQ(identities.spus_by_sequence, by_sequence);
  EXPECT_EQ(identities.sequences_by_spu, by_spu);
  EXPECT_TRUE(_scan_output_folder_identities(dir() / "missing").spus_by_sequence.empty());
}

TEST_F(PlanBuilderFiles, AllocatesRowsAndSequencesAroundExistingFolders) {
  const auto root = dir() / "out";
  fs::create_directories(root / "5-OTHER");
  fs::create_directories(root / "4-OLD1");
  const auto book = index_book(dir() / "index.xlsx", {{3, "OLD1"}, {4, "OLD2"}}, "/elsewhere");
  SourceRecord first = source_record("new1", "", "T恤");
  SourceRecord old = source_record("OLD1", "o.jpg", "裤");
  old.record_ids = {"r1", "r2"};
  old.image_names = {"o.jpg", "p.jpg"};
  const TaskPlan plan = build_plan({first, old, source_record("NEW2", "n.jpg")}, book, "  " + path_text(root) + " ",
                                   "送审图", "snap.json");
  ASSERT_EQ(plan.tasks.size(), 3u);
  EXPECT_EQ(plan.schema_version, 1);
  EXPECT_EQ(plan.snapshot_source, "snap.json");
  const FolderTask& a = plan.tasks[0];
  EXPECT_EQ(a.sequence, 6);  // 5 is taken by a folder of another style
  EXPECT_EQ(a.index_row, 4);
  EXPECT_EQ(a.spu, "NEW1");
  EXPECT_EQ(a.folder_name, "6-NEW1");
  EXPECT_EQ(a.target_root, path_text(root));
  EXPECT_EQ(a.review_dir, review_text(root, "6-NEW1"));
  EXPECT_EQ(a.record_ids, std::vector<Json>{"rec-new1"});
  EXPECT_TRUE(a.image_names.empty());
  EXPECT_EQ(a.existing_index_row, false);
  EXPECT_EQ(a.folder_conflict, "");
  EXPECT_EQ(a.folder_conflict_checked, true);
  const FolderTask& b = plan.tasks[1];
  EXPECT_EQ(b.index_row, 2);
  EXPECT_EQ(b.sequence, 3);
  EXPECT_EQ(b.existing_index_row, true);
  EXPECT_EQ(b.record_ids, (std::vector<Json>{"r1", "r2"}));
  EXPECT_EQ(b.folder_conflict, "款号 OLD1 已存在于其他序号文件夹：4。本款已阻止，未重命名或覆盖任何文件夹。");
  const FolderTask& c = plan.tasks[2];
  EXPECT_EQ(c.sequence, 7);
  EXPECT_EQ(c.index_row, 5);
  EXPECT_EQ(c.image_names, std::vector<Json>{"n.jpg"});

  // A folder that already carries the task's own identity is no conflict.
  fs::create_directories(root / "6-NEW1");
  EXPECT_EQ(detect_output_folder_conflicts({plan.tasks[0], plan.tasks[2]}).size(), 0u);
}

TEST_F(PlanBuilderFiles, SharedSequenceBlocksBothStyles) {
  const auto book = index_book(dir() / "index.xlsx", {{7, "S7A"}, {7, "S7B"}}, path_text(dir() / "none"));
  const TaskPlan plan = build_plan({source_record("S7A"), source_record("S7B")}, book);
  EXPECT_EQ(plan.tasks[0].target_root, path_text(dir() / "none"));
  EXPECT_EQ(plan.tasks[0].folder_conflict,
            "序号 7 已被其他款号文件夹占用：S7B。本款已阻止，未重命名或覆盖任何文件夹。");
  EXPECT_EQ(plan.tasks[1].folder_conflict,
            "序号 7 已被其他款号文件夹占用：S7A。本款已阻止，未重命名或覆盖任何文件夹。");
}

TEST_F(PlanBuilderFiles, StyleNumbersThatCannotNameOneFolderAreBlockedAndTheOthersGoOn) {
  const auto root = dir() / "out";
  const auto book = index_book(dir() / "index.xlsx", {{1, "A"}}, path_text(root));
  const std::vector<std::pair<std::string, std::string>> hostile = {{"../../../../ESCAPE", "含路径分隔符"},
                                                                    {"/ABS/X", "含路径分隔符"},
                                                                    {"A\\B", "含路径分隔符"},
                                                                    {"..", "不能是 . 或 .."},
                                                                    {"X\x01Y", "含控制字符"},
                                                                    {"A:B", "含 Windows 不允许的字符 :"},
                                                                    {"A?", "含 Windows 不允许的字符 ?"},
                                                                    {"CON", "是 Windows 保留的名称"},
                                                                    {"lpt1.x", "是 Windows 保留的名称"},
                                                                    {"AB.", "以点或空格结尾"},
                                                                    {std::string(256, 'Z'), "超过 255 字节"}};
  std::vector<SourceRecord> records = {source_record("GOOD1")};
  for (const auto& [spu, reason] : hostile) records.push_back(source_record(spu));
  records.push_back(source_record("GOOD2"));
  const TaskPlan plan = build_plan(records, book, path_text(root));
  ASSERT_EQ(plan.tasks.size(), hostile.size() + 2);
  EXPECT_EQ(plan.tasks.front().folder_conflict, "");
  EXPECT_EQ(plan.tasks.back().folder_conflict, "");
  EXPECT_EQ(plan.tasks.back().review_dir, review_text(root, plan.tasks.back().folder_name_text()));
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i].first);
    const FolderTask& task = plan.tasks[i + 1];
    std::string shown;
    append_json_string(shown, task.spu_text());
    EXPECT_EQ(task.folder_conflict, "表格记录 " + task.record_id_text() + " 的款号 " + shown + " 不能用作文件夹名（" +
                                        hostile[i].second + "）。本款已阻止，未创建任何文件夹。");
  }
  EXPECT_EQ(folder_name_problem("12-AB"), "");
  EXPECT_EQ(folder_name_problem("春季款.010"), "");
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(PlanBuilderFiles, Refusals) {
  std::vector<std::pair<Json, std::string>> rows;
  std::vector<SourceRecord> many;
  for (int i = 1; i <= 25; ++i) {
    rows.push_back({"x", "S" + std::to_string(i)});
    many.push_back(source_record("S" + std::to_string(i)));
  }
  const auto text_sequences = index_book(dir() / "text.xlsx", rows, "/r");
  const auto plain = index_book(dir() / "plain.xlsx", {{1, "A"}});
  std::string listed = "S1";
  for (int i = 2; i <= 20; ++i) listed += "、S" + std::to_string(i);
  struct Case {
    std::string name;
    std::vector<SourceRecord> records;
    fs::path book;
    std::string root;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"duplicate forms", {source_record(" ab"), source_record("A B")}, plain, "/r", "本次任务款号为空或重复: AB"},
      {"blank", {source_record("\u3000 ")}, plain, "/r", "本次任务款号为空或重复: (空)"},
      {"non-numeric sequences", many, text_sequences, "",
       "本地人工表以下款号的序号为空或不是数字，已停止生成文件夹：" + listed + " ..."},
      {"no root", {source_record("B")}, plain, " ", "没有配置目标根目录，且 0-检索汇总表 J 列也没有可复用路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      build_plan(c.records, c.book, c.root);
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace kelmar_sorter
