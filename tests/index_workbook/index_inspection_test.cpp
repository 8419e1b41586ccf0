/*
 * Builds small workbooks and checks what is read from them: where each style stands, which row and
 * sequence come next and which output root was used last. The second half covers the binding, a
 * JSON file in the audit folder that ties it to one workbook path. Saving a binding inspects the
 * workbook first, so its counts and one of its refusals follow from the same reading, while the
 * state query works from the stored record and the path.
 */
#include "kelmar_sorter/index_workbook/index_inspection.hpp"

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "workbook_fixtures.hpp"

namespace kelmar_sorter {
namespace {

namespace fs = std::filesystem;
using kelmar_test::make_workbook;

// The first entry of rows becomes sheet row 1, so the entry at index i is row i + 1 in the
// expected values.
Json sheet_layout(const Json& rows, const std::string& name = "Sheet1") {
  Json layout = Json::object();
  layout["sheets"] = Json::array({{{"name", name}, {"rows", rows}}});
  return layout;
}

class IndexInspection : public kelmar_test::TempDirTest {};

TEST_F(IndexInspection, ReadsRowsSequencesAndRoot) {
  const Json n = nullptr;
  // Headers in any order; a later " 款号 " column wins over the first 款号 column.
  const Json rows = {
      {"品类", "序号", "款号", "图片", " 款号 ", n, n, n, n, "J"},
      {"T恤", 3, "junk", "a.jpg", " ab 1 ", n, n, n, n, n},
      {n, "7", n, n, "X", n, n, n, n, " /root/a "},
      {n, "=1+1", n, n, "y", n, n, n, n, n},
      {n, 57.9, n, n, "AB\u30001", n, n, n, n, n},
      {n, true, n, n, "Z", n, n, n, n, n},
      {n, 40, n, n, n, n, n, n, n, "/root/b "},
      {n, n, n, n, n, n, n, n, n, n},
  };
  const auto path = dir() / "index.xlsx";
  make_workbook(path, sheet_layout(rows));
  const IndexSnapshot snapshot = inspect_index(path);
  // The pairs are row and sequence. Style numbers lose inner spaces and become uppercase, so the
  // ideographic space in row 5 gives AB1 again; the first row, 2, is kept and the number is listed
  // as duplicate. Text, a formula or a boolean in the sequence column counts as 0.
  const std::map<std::string, IndexRow> expected = {{"AB1", {2, 3}}, {"X", {3, 0}}, {"Y", {4, 0}}, {"Z", {6, 0}}};
  EXPECT_EQ(snapshot.rows_by_spu, expected);
  EXPECT_EQ(snapshot.duplicate_spus, (std::set<std::string>{"AB1"}));
  // Row 6 holds the last style number, so row 7 is next although it already has a sequence and a
  // root.
  EXPECT_EQ(snapshot.next_row, 7);
  EXPECT_EQ(snapshot.next_sequence, 40);  // the pre-filled sequence, not the maximum 57 + 1
  // The lowest filled cell of column J wins, trimmed, even though its row has no style number.
  EXPECT_EQ(snapshot.default_root, "/root/b");
}

TEST_F(IndexInspection, EmptySheetsAndMissingHeaders) {
  const Json n = nullptr;
  struct Case {
    std::string name;
    Json rows;
    long long next_row, next_sequence;
    std::string error;
  };
  // Rows without a style number do not move the next row past 2, and the 12.5 in row 3 does not
  // raise the sequence above the 4 waiting in row 2. Missing headers are listed in a fixed order.
  // The row with two headers spells out Json::array because a braced pair of strings would become
  // a JSON object.
  const std::vector<Case> cases = {
      {"headers only", {{"序号", "款号", "图片", "品类"}}, 2, 0, ""},
      {"pre-filled row 2", {{"序号", "款号", "图片", "品类"}, {9, n, n, n}}, 2, 9, ""},
      {"sequences without styles", {{"序号", "款号", "图片", "品类"}, {4, n}, {12.5, n}}, 2, 4, ""},
      {"two headers missing", Json::array({Json::array({"序号", "图片"})}), 0, 0, "0-检索汇总表缺少表头: 款号, 品类"},
      {"all missing", Json::array(), 0, 0, "0-检索汇总表缺少表头: 序号, 款号, 图片, 品类"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir() / (c.name + ".xlsx");
    make_workbook(path, sheet_layout(c.rows));
    if (!c.error.empty()) {
      try {
        inspect_index(path);
        ADD_FAILURE() << "no error";
      } catch (const InvalidValueError& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
      }
      continue;
    }
    const IndexSnapshot snapshot = inspect_index(path);
    EXPECT_EQ(snapshot.next_row, c.next_row);
    EXPECT_EQ(snapshot.next_sequence, c.next_sequence);
    EXPECT_EQ(snapshot.default_root, "");
  }
}

TEST_F(IndexInspection, SheetNamedLikeSheet1InOtherCaseIsNotChosen) {
  Json layout = Json::object();
  layout["sheets"] = Json::array({{{"name", "sheet1"}, {"rows", {{"nothing"}}}},
                                  {{"name", "Index"}, {"rows", {{"序号", "款号", "图片", "品类"}, {1, "A"}}}}});
  layout["active"] = 1;
  const auto path = dir() / "case.xlsx";
  make_workbook(path, layout);
  // Only the second sheet has the headers, so taking sheet1 would throw here instead of giving one
  // style.
  EXPECT_EQ(inspect_index(path).rows_by_spu.size(), 1u);
}

TEST_F(IndexInspection, BindingRecordAndStates) {
  const auto audit = dir() / "audit";
  // The uppercase suffix must be accepted like .xlsm.
  const auto book = dir() / "Book.XLSM";
  make_workbook(book, sheet_layout({{"序号", "款号", "图片", "品类"}, {1, "A"}, {2, "A"}, {3, "B"}}));
  const Json record = save_index_binding(book, audit);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // Comparing vectors makes the order of the keys part of the check, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "path", "bound_at", "spu_count_at_binding",
                                            "duplicate_spu_count_at_binding"}));
  EXPECT_EQ(record["path"], path_text(fs::weakly_canonical(book)));
  // Three rows hold A, A and B: two different style numbers, one of them duplicated.
  EXPECT_EQ(record["spu_count_at_binding"], 2);
  EXPECT_EQ(record["duplicate_spu_count_at_binding"], 1);
  EXPECT_EQ(record["bound_at"].get<std::string>().size(), 19u);
  EXPECT_EQ(read_json_file(audit / INDEX_BINDING_FILE), record);

  Json state = index_binding_state(book, audit);
  EXPECT_EQ(state["bound"], true);
  EXPECT_EQ(state["message"], "已绑定当前本地人工表");
  EXPECT_EQ(state["bound_at"], record["bound_at"]);
  // Edited later (rows added): still bound, the workbook is never opened.
  make_workbook(book, sheet_layout({{"序号", "款号", "图片", "品类"}, {1, "A"}, {2, "C"}}));
  EXPECT_EQ(index_binding_state(book, audit)["bound"], true);
  // Windows rules: the same path in other letter case is the same workbook.
  Json upper = record;
  upper["path"] = to_upper(record["path"].get<std::string>());
  write_json_file(audit / INDEX_BINDING_FILE, upper);
  EXPECT_EQ(index_binding_state(book, audit)["bound"], true);

  struct Case {
    std::string name;
    std::optional<std::string> binding;  // nothing: no binding file
    fs::path workbook;
    bool require_marker;
    bool bound;
    std::string message;
  };
  const auto other = dir() / "other.xlsx";
  make_workbook(other, sheet_layout({{"序号", "款号", "图片", "品类"}}));
  // The first row shows that a missing workbook is reported before the binding is judged. Content
  // that is not a JSON object counts as no binding at all, while an object whose path is not text
  // counts as bound to some other path. Without the marker requirement, a workbook with no binding
  // file is accepted.
  const std::vector<Case> cases = {
      {"missing workbook", "{}", dir() / "gone.xlsx", true, false, "未选择有效的本地人工表"},
      {"development mode", std::nullopt, book, false, true, "开发模式：使用配置中的本地人工表"},
      {"no binding file", std::nullopt, book, true, false, "本地人工表尚未绑定，请重新选择并保存"},
      {"list content", "[1, 2]", book, true, false, "本地人工表尚未绑定，请重新选择并保存"},
      {"not json", "{", book, true, false, "本地人工表尚未绑定，请重新选择并保存"},
      {"other workbook", json_dumps(record), other, true, false, "配置路径已变化，请重新选择并绑定本地人工表"},
      {"path not text", "{\"path\": 5}", book, true, false, "配置路径已变化，请重新选择并绑定本地人工表"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first lets the row without a binding start from nothing, whatever the row
    // before it wrote.
    fs::remove(audit / INDEX_BINDING_FILE);
    if (c.binding) write_file_bytes(audit / INDEX_BINDING_FILE, *c.binding);
    const Json s = index_binding_state(c.workbook, audit, c.require_marker);
    EXPECT_EQ(s["bound"], c.bound);
    EXPECT_EQ(s["message"], c.message);
    EXPECT_EQ(s["path"], path_text(fs::weakly_canonical(c.workbook)));
    // The key appears once a record was read but its path did not match, even for the record that
    // has no bound_at of its own.
    EXPECT_EQ(s.contains("bound_at"), c.name == "other workbook" || c.name == "path not text");
  }
}

TEST_F(IndexInspection, BindingRefusals) {
  const auto audit = dir() / "audit";
  const auto old = dir() / "old.xls";
  // The file exists, so the suffix alone is the reason for the refusal.
  write_file_bytes(old, "x");
  try {
    save_index_binding(old, audit);
    ADD_FAILURE();
  } catch (const InvalidValueError& error) {
    EXPECT_EQ(std::string(error.what()), "本地人工表必须是 .xlsx 或 .xlsm 文件");
  }
  try {
    save_index_binding(dir() / "none.xlsx", audit);
    ADD_FAILURE();
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()), "本地人工表不存在：" + path_text(dir() / "none.xlsx"));
  }
  const auto headless = dir() / "headless.xlsx";
  make_workbook(headless, sheet_layout({{"序号"}}));
  EXPECT_THROW(save_index_binding(headless, audit), InvalidValueError);
  // All three refusals used this audit folder, so the absent file shows that nothing is stored
  // before the checks have passed.
  EXPECT_FALSE(fs::exists(audit / INDEX_BINDING_FILE));
}

}  // namespace
}  // namespace kelmar_sorter
