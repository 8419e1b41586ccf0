#include "kelmar_sorter/output_folders.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

// White space removed, upper case: the same style number however it was typed.
std::string normalized_spu(std::string_view text) {
  return to_upper(remove_whitespace(text));
}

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
    const std::string spu = normalized_spu(*match->group(static_cast<std::size_t>(spu_group)));
    if (!sequence || spu.empty()) continue;
    identities.spus_by_sequence[*sequence].insert(spu);
    identities.sequences_by_spu[spu].insert(*sequence);
  }
  return identities;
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
      const std::string spu = normalized_spu(task->spu_text());
      identities.spus_by_sequence[task->sequence_number()].insert(spu);
      identities.sequences_by_spu[spu].insert(task->sequence_number());
    }
    for (const FolderTask* task : members) {
      const long long sequence = task->sequence_number();
      const std::string spu = normalized_spu(task->spu_text());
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

}  // namespace kelmar_sorter
