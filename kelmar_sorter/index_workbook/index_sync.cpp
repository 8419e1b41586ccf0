#include "kelmar_sorter/index_workbook/index_sync.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "kelmar_sorter/index_workbook/index_inspection.hpp"
#include "kelmar_sorter/index_workbook/xlsx_package.hpp"
#include "kelmar_sorter/planning/output_folders.hpp"
#include "kelmar_sorter/planning/planning.hpp"
#include "kelmar_sorter/support/clock.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_copy.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/local_time.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/windows_paths.hpp"

namespace kelmar_sorter {

namespace {

// Literals, not references into HEADERS: namespace-scope objects of other files may not be built yet.
const std::string kImageHeader = "图片";
const std::string kCategoryHeader = "品类";

Json warning(const Json& row, const Json& spu, const std::string& field, const std::string& current,
             const std::string& wanted, const std::string& action, const std::string& message) {
  Json record = Json::object();
  record["row"] = row;
  record["spu"] = spu;
  record["field"] = field;
  record["current"] = current;
  record["wanted"] = wanted;
  record["action"] = action;
  record["message"] = message;
  return record;
}

// Why the task's rows stay untouched: its folder conflicts with another, or its review folder is
// not its own (the path columns would point elsewhere). Empty when it may be written.
std::string blocked_reason(const FolderTask& task) {
  return task_block_reason(task);
}
constexpr const char* kHeldOpenText = "本地表格可能正被 Excel 打开，无法直接写回原文件；请关闭表格后重试：";

bool has_conflict(const FolderTask& task) {
  return !blocked_reason(task).empty();
}

int checked_row(const FolderTask& task) {
  const long long row = task.index_row_number();
  // Row 1 holds the headers; anything else outside the sheet is a damaged plan.
  if (row < 2 || row > MAX_SHEET_ROW) throw InvalidValueError("计划中的本地表行号无效: " + std::to_string(row));
  return static_cast<int>(row);
}

std::string local_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock_now());
  const std::tm local = local_time_parts(now);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Copies the untouched workbook beside itself, content and times. A backup made earlier in the
// same second is never replaced: the new one takes a numbered name.
std::filesystem::path make_backup(const std::filesystem::path& workbook) {
  const std::string base = path_text(workbook.stem()) + ".backup-" + local_stamp();
  const std::string suffix = path_text(workbook.extension());
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path backup =
        workbook.parent_path() / (base + (attempt ? "-" + std::to_string(attempt) : "") + suffix);
    std::error_code ec;
    if (std::filesystem::exists(backup, ec)) continue;
    // The program's own copy: it reports the system's reason as it is (a full disk says so, where
    // the library copy said "Input/output error") and removes a partial backup.
    copy_file_with_times(workbook, backup);
    return backup;
  }
}

// Writes the H–L columns and, for a new row, the four header columns.
void write_task(Worksheet& sheet, const std::map<std::string, int>& columns, const FolderTask& task, int row,
                const std::set<std::pair<int, std::string>>& kept) {
  const std::string spu = _normalize(task.spu_text());
  if (!json_truthy(task.existing_index_row)) {
    if (row > 2) {
      for (int column = 1; column <= COLUMN_L; ++column) sheet.copy_format(row - 1, column, row, column);
    }
    sheet.set_number(row, columns.at(HEADERS[0]), task.sequence_number());
    sheet.set_text(row, columns.at(HEADERS[1]), spu);
    for (const auto& [field, value] : {std::pair{kImageHeader, &task.image_name}, {kCategoryHeader, &task.category}}) {
      const std::string wanted = trim(json_as_text(*value));
      // An empty catalog value never clears what someone typed into the cell.
      if (kept.count({row, field}) || (wanted.empty() && !_text(sheet.value(row, columns.at(field))).empty())) continue;
      sheet.set_text(row, columns.at(field), json_as_text(*value));
    }
  }
  const char separator = host_path_separator();
  // The folders the texts name, blanks around them dropped, as organize made them.
  std::string root = trim(json_as_text(task.target_root));
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  std::string review = _windows_basename(trim(task.review_dir_text()));
  if (review.empty()) review = "送审图";
  const std::string r = std::to_string(row);
  sheet.set_formula(row, COLUMN_H, "=A" + r + "&I" + r + "&B" + r);
  sheet.set_text(row, COLUMN_I, "-");
  sheet.set_text(row, COLUMN_J, root + separator);
  sheet.set_text(row, COLUMN_K, std::string(1, separator) + review);
  sheet.set_formula(row, COLUMN_L, "=J" + r + "&H" + r + "&K" + r);
}

}  // namespace

bool _same_manual_value(const std::string& field, const std::string& current, const std::string& wanted) {
  const std::string a = trim(current);
  const std::string b = trim(wanted);
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  if (field == kImageHeader) return casefold(a) == casefold(b);
  return a == b;
}

Json sync_plan_to_index(const TaskPlan& plan, const std::filesystem::path& workbook, bool apply) {
  const std::filesystem::path path = resolve_workbook_path(workbook);
  Json result = Json::object();
  result["workbook"] = path_text(path);
  result["apply"] = apply;
  result["warnings"] = Json::array();
  result["rows"] = Json::array();
  for (const auto& task : plan.tasks) {
    if (has_conflict(task)) continue;
    Json row = Json::object();
    row["row"] = task.index_row;
    row["sequence"] = task.sequence;
    row["spu"] = task.spu;
    row["image"] = task.image_name;
    row["category"] = task.category;
    row["existing"] = task.existing_index_row;
    result["rows"].push_back(std::move(row));
  }

  auto book = XlsxWorkbook::open(path);
  Worksheet& sheet = book->sheet();
  const auto columns = index_header_columns(sheet);
  std::set<std::pair<int, std::string>> kept;
  for (const auto& task : plan.tasks) {
    if (has_conflict(task)) {
      const bool conflict = !json_as_text(task.folder_conflict).empty();
      result["warnings"].push_back(warning(task.index_row, task.spu, "汇总款号", "", json_as_text(task.folder_name),
                                           conflict ? "blocked_folder_conflict" : "blocked_unsafe_path",
                                           blocked_reason(task)));
      continue;
    }
    const int row = checked_row(task);
    for (const auto& [field, value] : {std::pair{kImageHeader, &task.image_name}, {kCategoryHeader, &task.category}}) {
      const std::string current = _text(sheet.value(row, columns.at(field)));
      const std::string wanted = trim(json_as_text(*value));
      if (current.empty() || wanted.empty() || _same_manual_value(field, current, wanted)) continue;
      kept.insert({row, field});
      result["warnings"].push_back(warning(task.index_row, task.spu, field, current, wanted, "kept_current",
                                           "本地表第 " + std::to_string(row) + " 行 " + task.spu_text() + " 的" +
                                               field + "已有人工值，已保留: " + current));
    }
  }
  if (!apply) return result;

  for (const auto& task : plan.tasks) {
    if (has_conflict(task)) continue;
    const int row = checked_row(task);
    const std::string existing = _normalize(sheet.value(row, columns.at(HEADERS[1])));
    if (!existing.empty() && existing != _normalize(task.spu_text())) {
      throw RuntimeError("本地表第 " + std::to_string(row) + " 行已被其他款号占用: " + existing);
    }
    if (existing.empty() && json_truthy(task.existing_index_row)) {
      throw RuntimeError("本地表第 " + std::to_string(row) + " 行没有款号，已停止写回，避免破坏人工表顺序");
    }
    write_task(sheet, columns, task, row, kept);
  }

  // Someone may have saved the workbook since it was read; replacing it would lose that work.
  if (read_file_bytes(path) != book->source_bytes()) {
    throw RuntimeError("本地人工表在写回期间已被修改，已停止写回；请重新预览后再试：" + path_text(path));
  }
  // Its owner made it read-only: not ours to replace (a privileged process could).
  if (read_only_file(path)) {
    throw RuntimeError(std::string(kHeldOpenText) + path_text(path));
  }
  // What a killed run left beside the workbook goes before this run adds its own.
  remove_stale_temporaries(path.parent_path());
  const std::filesystem::path backup = make_backup(path);
  ReplaceOptions replace;
  replace.temp_suffix = ".tmp.xlsx";
  // Prove that the new file loads before it takes the workbook's place.
  replace.check_before_rename = [](const std::filesystem::path& temp) {
    index_header_columns(XlsxWorkbook::open(temp)->sheet());
  };
  replace.rename_failed = [&](int err) {
    if (err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY) {
      throw RuntimeError(std::string(kHeldOpenText) + path_text(path));
    }
    throw_for_errno(err, "无法替换本地人工表: " + path_text(path) + ": " + std::strerror(err));
  };
  replace_file_atomically(
      path,
      [&](const std::filesystem::path& temp) {
        book->save_as(temp);
        book.reset();
      },
      replace);
  result["backup"] = path_text(backup);
  result["saved"] = true;
  return result;
}

}  // namespace kelmar_sorter
