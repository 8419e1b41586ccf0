/*
 * Builds the task plan that gives each source record a workbook row, a sequence number and a
 * folder name. It takes a snapshot of the workbook, settles the root, gathers the numbers already
 * taken, and checks all records before creating the first task. Known styles keep their row and
 * number, while new ones draw from counters that advance in record order. Folder conflicts are
 * looked up last, over the finished task list, and mark tasks without removing them. Nothing is
 * written to the workbook here.
 */
#include "kelmar_sorter/index_workbook/plan_builder.hpp"

#include <unicode/uchar.h>

#include <limits>

#include "kelmar_sorter/index_workbook/index_inspection.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/time_text.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/windows_paths.hpp"

namespace kelmar_sorter {
// Returns the first free number at or above start, with negative starts raised to 0, and reserves
// it in used so the next call cannot hand it out again. With 5 and 6 taken, a start of 5 gives 7.
long long _next_available_sequence(long long start, std::set<long long>& used) {
  long long candidate = std::max<long long>(0, start);
  while (used.count(candidate)) ++candidate;
  used.insert(candidate);
  return candidate;
}

TaskPlan build_plan(const std::vector<SourceRecord>& records, const std::filesystem::path& index_workbook,
                    const std::string& target_root, const std::string& review_folder,
                    const std::string& snapshot_source) {
  const IndexSnapshot snapshot = inspect_index(index_workbook);
  std::string root = trim(target_root);
  // The caller's root wins; the workbook's own root is the fallback.
  if (root.empty()) root = snapshot.default_root;
  if (root.empty()) throw InvalidValueError("没有配置目标根目录，且 0-检索汇总表 J 列也没有可复用路径");

  // Numbers count as taken if an output folder or a workbook row has them, so a folder whose style
  // is absent from the workbook still blocks its number.
  std::set<long long> used;
  for (const auto& [sequence, spus] : _scan_output_folder_identities(path_from_text(root)).spus_by_sequence) {
    used.insert(sequence);
  }
  for (const auto& [spu, row] : snapshot.rows_by_spu) {
    // Zero stands for a cell without a usable number and must not reserve anything.
    if (row.sequence > 0) used.insert(row.sequence);
  }

  std::set<std::string> seen;
  std::vector<std::string> without_sequence;
  for (const auto& record : records) {
    const std::string spu = _normalize(record.spu);
    // Compares normalized keys, so "ab 1" and "AB1" are duplicates. The empty test comes first and
    // keeps an empty key out of seen.
    if (spu.empty() || !seen.insert(spu).second) {
      throw InvalidValueError("本次任务款号为空或重复: " + (spu.empty() ? std::string("(空)") : spu));
    }
    const auto row = snapshot.rows_by_spu.find(spu);
    // A known style is never given a fresh number here; lacking a positive one, it stops the whole
    // plan.
    if (row != snapshot.rows_by_spu.end() && row->second.sequence <= 0) without_sequence.push_back(spu);
  }
  if (!without_sequence.empty()) {
    // Lists at most 20 styles, with " ..." added when more exist.
    std::vector<std::string> shown(without_sequence.begin(),
                                   without_sequence.begin() + std::min<std::size_t>(20, without_sequence.size()));
    throw InvalidValueError("本地人工表以下款号的序号为空或不是数字，已停止生成文件夹：" + join(shown, "、") +
                            (without_sequence.size() > 20 ? " ..." : ""));
  }

  TaskPlan plan;
  plan.schema_version = 1;
  plan.created_at = utc_now_text();
  plan.snapshot_source = snapshot_source;
  // Both counters move for new styles alone. From row 12 and number 11, with 12 already taken, two
  // new styles get row 12 with number 11 and row 13 with number 13.
  long long next_row = snapshot.next_row;
  long long next_sequence = snapshot.next_sequence;
  for (const auto& record : records) {
    const std::string spu = _normalize(record.spu);
    FolderTask task;
    long long sequence = 0;
    long long row = 0;
    const auto existing = snapshot.rows_by_spu.find(spu);
    if (existing != snapshot.rows_by_spu.end()) {
      row = existing->second.row;
      sequence = existing->second.sequence;
      task.existing_index_row = true;
    } else {
      sequence = _next_available_sequence(next_sequence, used);
      row = next_row++;
      next_sequence = sequence + 1;
      task.existing_index_row = false;
    }
    // Number 12 and style "AB1" give the folder "12-AB1"; reusing a known style's number therefore
    // gives the same name on each run.
    const std::string folder_name = std::to_string(sequence) + "-" + spu;
    task.record_id = record.record_id;
    task.index_row = row;
    task.sequence = sequence;
    task.spu = spu;
    task.image_name = record.image_name;
    task.category = record.category;
    task.folder_name = folder_name;
    task.target_root = root;
    task.review_dir = host_review_join({root, folder_name, review_folder});
    task.style_image_url = record.style_image_url;
    // A filled list wins over the single value. keep_empty makes record_ids hold at least one
    // entry, even an empty one, whereas the image lists may stay empty.
    const auto list_of = [](const std::vector<std::string>& list, const std::string& single, bool keep_empty) {
      std::vector<Json> out;
      if (!list.empty()) {
        for (const auto& item : list) out.emplace_back(item);
      } else if (keep_empty || !single.empty()) {
        out.emplace_back(single);
      }
      return out;
    };
    task.record_ids = list_of(record.record_ids, record.record_id, true);
    task.image_names = list_of(record.image_names, record.image_name, false);
    task.style_image_urls = list_of(record.style_image_urls, record.style_image_url, false);
    plan.tasks.push_back(std::move(task));
  }
  // Needs all tasks at once, so it cannot move into the loop above.
  const auto conflicts = detect_output_folder_conflicts(plan.tasks);
  for (auto& task : plan.tasks) {
    const auto conflict = conflicts.find(task.spu_text());
    task.folder_conflict = conflict == conflicts.end() ? "" : conflict->second;
    task.folder_conflict_checked = true;
    // A style number that cannot name one folder would lead organize out of the root or into
    // nested folders; the row is blocked like a conflict, and the other rows go on.
    if (const std::string problem = folder_name_problem(task.spu_text()); !problem.empty()) {
      std::string shown;
      append_json_string(shown, task.spu_text());
      // Replaces a conflict message set just above. The task stays in the plan, with its row and
      // number still taken.
      task.folder_conflict = "表格记录 " + task.record_id_text() + " 的款号 " + shown + " 不能用作文件夹名（" +
                             problem + "）。本款已阻止，未创建任何文件夹。";
    }
  }
  return plan;
}

}  // namespace kelmar_sorter
