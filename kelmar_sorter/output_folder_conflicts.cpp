/*
 * Finds planned output folders whose sequence number or style number is already tied to a
 * different partner under the same target root. Tasks are grouped by the text of their expanded
 * root, and each root's first-level folders named like "12-AB" are read into two maps, one per
 * direction of the pairing. The group's own tasks are then added to those maps, so plans clash
 * with each other as well as with existing folders. Each task is finally checked in both
 * directions, and the result maps its normalised style number to a message.
 */
#include "kelmar_sorter/output_folder_conflicts.hpp"

#include <limits>

#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/planning.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/regex.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

// The greedy digits stop at the first hyphen, so "12-AB-3" gives sequence 12 and style "AB-3",
// while "12-" does not match because the style needs at least one character.
const Regex& folder_pattern() {
  static const Regex pattern(R"(^(?P<sequence>\d+)-(?P<spu>.+)$)");
  return pattern;
}

// Decimal value of a digit run (any script's decimal digits), saturating on absurd lengths.
long long digits_value(const std::string& digits) {
  const NaturalKey key = _natural_key(digits);
  for (const auto& part : key) {
    if (!part.number) continue;
    // Eighteen digits always fit a long long, whose maximum has nineteen, so std::stoll below
    // cannot overflow. Longer runs all share the maximum value.
    if (part.text.size() > 18) return std::numeric_limits<long long>::max();
    return std::stoll(part.text);
  }
  return 0;
}

void add_identity(OutputFolderIdentities& ids, long long sequence, const std::string& spu) {
  ids.spus_by_sequence[sequence].insert(spu);
  ids.sequences_by_spu[spu].insert(sequence);
}

}  // namespace

OutputFolderIdentities _scan_output_folder_identities(const fs::path& root) {
  OutputFolderIdentities ids;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A root that cannot be opened, such as one not yet made, holds no identities, which leaves only
  // the planned tasks to clash with each other.
  if (ec) return ids;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return OutputFolderIdentities{};
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const auto match = folder_pattern().fullmatch(path_text(it->path().filename()));
    if (!match) continue;
    const std::string spu = _normalize_spu(Json(*match->group(2)));
    if (spu.empty()) continue;
    add_identity(ids, digits_value(*match->group(1)), spu);
  }
  return ids;
}

std::map<std::string, std::string> detect_output_folder_conflicts(const std::vector<FolderTask>& tasks) {
  std::map<std::string, std::vector<const FolderTask*>> groups;
  std::vector<std::string> order;
  for (const auto& task : tasks) {
    const std::string root = path_text(expand_user(path_from_text(json_as_text(task.target_root))));
    if (!groups.count(root)) order.push_back(root);
    groups[root].push_back(&task);
  }
  std::map<std::string, std::string> conflicts;
  for (const auto& root : order) {
    OutputFolderIdentities ids = _scan_output_folder_identities(path_from_text(root));
    // All tasks are added before the first is checked; otherwise, of two clashing tasks, the
    // earlier would pass unnoticed.
    for (const FolderTask* task : groups[root]) add_identity(ids, task->sequence_number(), _normalize_spu(task->spu));
    for (const FolderTask* task : groups[root]) {
      const long long sequence = task->sequence_number();
      const std::string spu = _normalize_spu(task->spu);
      std::vector<std::string> other_spus;
      for (const auto& other : ids.spus_by_sequence[sequence]) {
        // A task's own pairing is no conflict, so an existing "12-AB" does not block task 12 with
        // style AB. With that folder present, task 12 with style CD finds AB here, and task 13
        // with style AB finds 12 in the loop below.
        if (other != spu) other_spus.push_back(other);
      }
      std::vector<std::string> other_sequences;
      for (const long long other : ids.sequences_by_spu[spu]) {
        if (other != sequence) other_sequences.push_back(std::to_string(other));
      }
      std::vector<std::string> reasons;
      if (!other_spus.empty()) {
        reasons.push_back("序号 " + std::to_string(sequence) + " 已被其他款号文件夹占用：" + join(other_spus, ", "));
      }
      if (!other_sequences.empty()) {
        reasons.push_back("款号 " + spu + " 已存在于其他序号文件夹：" + join(other_sequences, ", "));
      }
      if (!reasons.empty()) conflicts[spu] = join(reasons, "；") + "。本款已阻止，未重命名或覆盖任何文件夹。";
    }
  }
  return conflicts;
}

}  // namespace kelmar_sorter
