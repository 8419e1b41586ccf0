#include "kelmar_sorter/index_workbook/plan_builder.hpp"

#include <unicode/uchar.h>

#include <limits>

#include "kelmar_sorter/index_workbook/index_inspection.hpp"
#include "kelmar_sorter/index_workbook/windows_paths.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/time_text.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

// The value of a run of Unicode decimal digits (the pattern's \d matches any of them); nothing
// when it does not fit.
std::optional<long long> digits_value(const std::string& digits) {
  long long value = 0;
  for (const char32_t cp : to_u32(digits)) {
    const int digit = u_charDigitValue(static_cast<UChar32>(cp));
    if (digit < 0) return std::nullopt;
    if (value > (std::numeric_limits<long long>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string join_numbers(const std::set<long long>& numbers) {
  std::vector<std::string> texts;
  for (const long long number : numbers) texts.push_back(std::to_string(number));
  return join(texts, ", ");
}

}  // namespace

const Regex& _OUTPUT_FOLDER_PATTERN() {
  static const Regex pattern(R"(^(?P<sequence>\d+)-(?P<spu>.+)$)");
  return pattern;
}

OutputFolderIdentities _scan_output_folder_identities(const std::filesystem::path& root) {
  OutputFolderIdentities identities;
  std::error_code ec;
  std::filesystem::directory_iterator it(expand_user(root), ec);
  if (ec) return identities;
  const int sequence_group = _OUTPUT_FOLDER_PATTERN().group_index("sequence");
  const int spu_group = _OUTPUT_FOLDER_PATTERN().group_index("spu");
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_error;
    if (!it->is_directory(type_error)) continue;
    const auto match = _OUTPUT_FOLDER_PATTERN().match(path_text(it->path().filename()));
    if (!match) continue;
    // A sequence too long for any counter cannot collide with a planned one.
    const auto sequence = digits_value(*match->group(static_cast<std::size_t>(sequence_group)));
    const std::string spu = _normalize(*match->group(static_cast<std::size_t>(spu_group)));
    if (!sequence || spu.empty()) continue;
    identities.spus_by_sequence[*sequence].insert(spu);
    identities.sequences_by_spu[spu].insert(*sequence);
  }
  return identities;
}

long long _next_available_sequence(long long start, std::set<long long>& used) {
  long long candidate = std::max<long long>(0, start);
  while (used.count(candidate)) ++candidate;
  used.insert(candidate);
  return candidate;
}

std::map<std::string, std::string> detect_output_folder_conflicts(const std::vector<FolderTask>& tasks) {
  // Groups by root text, in order of first appearance; two texts for one folder stay apart.
  std::vector<std::pair<std::string, std::vector<const FolderTask*>>> groups;
  for (const auto& task : tasks) {
    const std::string root = path_text(expand_user(path_from_text(json_as_text(task.target_root))));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& group) { return group.first == root; });
    if (it == groups.end()) it = groups.insert(groups.end(), {root, {}});
    it->second.push_back(&task);
  }
  std::map<std::string, std::string> conflicts;
  for (const auto& [root, members] : groups) {
    OutputFolderIdentities identities = _scan_output_folder_identities(path_from_text(root));
    // Tasks of the same plan hold their identities just as existing folders do.
    for (const FolderTask* task : members) {
      const std::string spu = _normalize(task->spu_text());
      identities.spus_by_sequence[task->sequence_number()].insert(spu);
      identities.sequences_by_spu[spu].insert(task->sequence_number());
    }
    for (const FolderTask* task : members) {
      const long long sequence = task->sequence_number();
      const std::string spu = _normalize(task->spu_text());
      std::set<std::string> other_spus = identities.spus_by_sequence[sequence];
      other_spus.erase(spu);
      std::set<long long> other_sequences = identities.sequences_by_spu[spu];
      other_sequences.erase(sequence);
      std::vector<std::string> reasons;
      if (!other_spus.empty()) {
        reasons.push_back("序号 " + std::to_string(sequence) + " 已被其他款号文件夹占用：" +
                          join(std::vector<std::string>(other_spus.begin(), other_spus.end()), ", "));
      }
      if (!other_sequences.empty()) {
        reasons.push_back("款号 " + spu + " 已存在于其他序号文件夹：" + join_numbers(other_sequences));
      }
      if (!reasons.empty()) conflicts[spu] = join(reasons, "；") + "。本款已阻止，未重命名或覆盖任何文件夹。";
    }
  }
  return conflicts;
}

TaskPlan build_plan(const std::vector<SourceRecord>& records, const std::filesystem::path& index_workbook,
                    const std::string& target_root, const std::string& review_folder,
                    const std::string& snapshot_source) {
  const IndexSnapshot snapshot = inspect_index(index_workbook);
  std::string root = trim(target_root);
  if (root.empty()) root = snapshot.default_root;
  if (root.empty()) throw InvalidValueError("没有配置目标根目录，且 0-检索汇总表 J 列也没有可复用路径");

  std::set<long long> used;
  for (const auto& [sequence, spus] : _scan_output_folder_identities(path_from_text(root)).spus_by_sequence) {
    used.insert(sequence);
  }
  for (const auto& [spu, row] : snapshot.rows_by_spu) {
    if (row.sequence > 0) used.insert(row.sequence);
  }

  std::set<std::string> seen;
  std::vector<std::string> without_sequence;
  for (const auto& record : records) {
    const std::string spu = _normalize(record.spu);
    if (spu.empty() || !seen.insert(spu).second) {
      throw InvalidValueError("本次任务款号为空或重复: " + (spu.empty() ? std::string("(空)") : spu));
    }
    const auto row = snapshot.rows_by_spu.find(spu);
    if (row != snapshot.rows_by_spu.end() && row->second.sequence <= 0) without_sequence.push_back(spu);
  }
  if (!without_sequence.empty()) {
    std::vector<std::string> shown(without_sequence.begin(),
                                   without_sequence.begin() + std::min<std::size_t>(20, without_sequence.size()));
    throw InvalidValueError("本地人工表以下款号的序号为空或不是数字，已停止生成文件夹：" + join(shown, "、") +
                            (without_sequence.size() > 20 ? " ..." : ""));
  }

  TaskPlan plan;
  plan.schema_version = 1;
  plan.created_at = utc_now_text();
  plan.snapshot_source = snapshot_source;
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
  const auto conflicts = detect_output_folder_conflicts(plan.tasks);
  for (auto& task : plan.tasks) {
    const auto conflict = conflicts.find(task.spu_text());
    task.folder_conflict = conflict == conflicts.end() ? "" : conflict->second;
    task.folder_conflict_checked = true;
  }
  return plan;
}

}  // namespace kelmar_sorter
