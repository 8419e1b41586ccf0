/*
 * Decides whether a planned task may write into its folder. One check looks at a single task: its
 * folder name must be valid and agree with its sequence and style number, and its review folder
 * must lie directly inside that folder under the output root. The other compares tasks with the
 * existing folders and with each other through a two-way index of sequences and style numbers.
 * Failures come back as message text, with an empty string meaning none, and task_block_reason
 * combines a recorded conflict with the single-task check.
 */
#include "kelmar_sorter/planning/output_folders.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/undo/undo_paths.hpp"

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
    // Tests before multiplying, since signed overflow is undefined. With a maximum of
    // 9223372036854775807, a value of 922337203685477580 may still take the digit 7 but not 8,
    // where the limit drops to 922337203685477579.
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

// A name as a quoted literal, so that control characters and NUL show instead of acting.
std::string literal_text(std::string_view name) {
  std::string out;
  append_json_string(out, name);
  return out;
}

// Only the part before the first dot counts: "con .txt" becomes "CON" and is reserved, while
// "CONSOLE" and "COM10" are not, because the whole stem must match.
bool windows_reserved(std::string_view name) {
  // Windows reserves these with any extension too ("CON.txt"), and ignores trailing blanks.
  std::string stem = to_upper(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const std::set<std::string> reserved = [] {
    std::set<std::string> names = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    // Windows treats the superscript digits one to three as device numbers too, so they are listed
    // beside the plain ones.
    for (const char* digit : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\u00b9", "\u00b2", "\u00b3"}) {
      names.insert(std::string("COM") + digit);
      names.insert(std::string("LPT") + digit);
    }
    return names;
  }();
  return reserved.count(stem) > 0;
}

// Lexically normal, without the empty last part that a trailing separator leaves.
fs::path lexical_form(const std::string& text) {
  fs::path path = expand_user(path_from_text(trim(text))).lexically_normal();
  // "/out/a/" has an empty file name and becomes "/out/a", so it compares equal to the same path
  // without the slash. The has_relative_path() test leaves a bare root such as "/" alone.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

}  // namespace

std::string folder_name_problem(std::string_view name) {
  if (name.empty()) return "为空";
  if (name == "." || name == "..") return "不能是 . 或 ..";
  // Counts UTF-8 bytes, not characters: 86 Chinese characters of three bytes each make 258 and are
  // refused.
  if (name.size() > 255) return "超过 255 字节";
  for (const char32_t cp : to_u32(decode_utf8_replace(name))) {
    if (cp == '/' || cp == '\\') return "含路径分隔符";
    if (u_charType(static_cast<UChar32>(cp)) == U_CONTROL_CHAR) return "含控制字符";
    if (std::u32string_view(U"<>:\"|?*").find(cp) != std::u32string_view::npos) {
      return "含 Windows 不允许的字符 " + to_utf8(std::u32string(1, cp));
    }
  }
  if (windows_reserved(name)) return "是 Windows 保留的名称";
  // back() needs a non-empty name, which the first check guarantees.
  if (name.back() == '.' || name.back() == ' ') return "以点或空格结尾";
  return "";
}

std::string review_dir_problem(const FolderTask& task) {
  const std::string opening =
      "款号 " + literal_text(task.spu_text()) + " 的送审图目录不安全，本款已阻止，未写入任何文件：";
  const std::string folder = task.folder_name_text();
  // The name is checked before it is joined to the root below: an absolute name would replace the
  // root in operator/, and ".." would climb out of it.
  if (const std::string problem = folder_name_problem(folder); !problem.empty()) {
    return opening + "文件夹名 " + literal_text(folder) + " " + problem;
  }
  // The workbook's path columns rebuild the folder name from sequence and style number.
  const std::string derived = json_as_text(task.sequence) + "-" + task.spu_text();
  // Case and white space are ignored, so folder "7-AB1" fits sequence 7 and style "ab 1". The
  // sequence is compared as text: "007-AB1" does not fit sequence 7.
  if (normalized_spu(folder) != normalized_spu(derived))
    return opening + "文件夹名 " + literal_text(folder) + " 与序号和款号 " + literal_text(derived) + " 不符";
  const std::string root_text = trim(json_as_text(task.target_root));
  // Without this an empty root would leave the expected path relative to the current directory.
  if (root_text.empty()) return opening + "缺少输出根目录";
  const fs::path root = lexical_form(root_text);
  const fs::path review = lexical_form(task.review_dir_text());
  const std::string review_name = path_text(review.filename());
  if (const std::string problem = folder_name_problem(review_name); !problem.empty()) {
    return opening + "送审图文件夹名 " + literal_text(review_name) + " " + problem;
  }
  // The last part is taken from the review path itself, so this really tests its parent. With root
  // /out and folder 7-AB1, /out/7-AB1/x passes, while /out/7-AB1/sub/x is compared with
  // /out/7-AB1/x and fails.
  if (!host_path_equal(review, root / path_from_text(folder) / review.filename())) {
    return opening + literal_text(task.review_dir_text()) + " 不是输出根目录下的 " +
           literal_text(path_text(root / path_from_text(folder) / review.filename()));
  }
  return "";
}

std::string task_block_reason(const FolderTask& task) {
  // Null and empty text mean no conflict; any other stored value blocks the task, and the path
  // check is then skipped.
  const std::string conflict = json_as_text(task.folder_conflict);
  return conflict.empty() ? review_dir_problem(task) : conflict;
}

fs::path checked_review_dir(const FolderTask& task) {
  const std::string problem = review_dir_problem(task);
  if (!problem.empty()) throw InvalidValueError(problem);
  // Returns the same normal form that was checked, so the caller writes to the path that passed,
  // not to the raw text.
  return lexical_form(task.review_dir_text());
}

const Regex& _OUTPUT_FOLDER_PATTERN() {
  static const Regex pattern(R"(^(?P<sequence>\d+)-(?P<spu>.+)$)");
  return pattern;
}

OutputFolderIdentities _scan_output_folder_identities(const std::filesystem::path& root) {
  OutputFolderIdentities identities;
  std::error_code ec;
  // The error_code forms keep an unreadable root or entry from throwing; if the listing stops
  // early, the identities read so far are returned.
  std::filesystem::directory_iterator it(expand_user(root), ec);
  if (ec) return identities;
  const int sequence_group = _OUTPUT_FOLDER_PATTERN().group_index("sequence");
  const int spu_group = _OUTPUT_FOLDER_PATTERN().group_index("spu");
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_error;
    // Follows symbolic links, so a link to a directory holds an identity as well.
    if (!it->is_directory(type_error)) continue;
    const auto match = _OUTPUT_FOLDER_PATTERN().match(path_text(it->path().filename()));
    if (!match) continue;
    // A sequence too long for any counter cannot collide with a planned one.
    const auto sequence = digits_value(*match->group(static_cast<std::size_t>(sequence_group)));
    // The digits end at the first hyphen, so "007-ab-3" gives sequence 7 and style "AB-3".
    const std::string spu = normalized_spu(*match->group(static_cast<std::size_t>(spu_group)));
    // A name such as "7- " matches the pattern but has no style number left once the blanks are
    // removed.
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
    // insert() may move the vector's storage, so the iterator is taken again from its result.
    if (it == groups.end()) it = groups.insert(groups.end(), {root, {}});
    it->second.push_back(&task);
  }
  std::map<std::string, std::string> conflicts;
  for (const auto& [root, members] : groups) {
    OutputFolderIdentities identities = _scan_output_folder_identities(path_from_text(root));
    // Tasks of the same plan hold their identities just as existing folders do.
    for (const FolderTask* task : members) {
      // All members are entered before one is judged, so when two planned tasks collide, both get
      // a message.
      const std::string spu = normalized_spu(task->spu_text());
      identities.spus_by_sequence[task->sequence_number()].insert(spu);
      identities.sequences_by_spu[spu].insert(task->sequence_number());
    }
    for (const FolderTask* task : members) {
      const long long sequence = task->sequence_number();
      const std::string spu = normalized_spu(task->spu_text());
      // A copy, because removing the task's own number from the shared index would hide it from
      // the tasks after it. With an existing folder "5-AA" and a planned 5-BB, AA remains and is a
      // conflict; an existing "5-BB" leaves nothing, so a repeated run is not blocked by its own
      // folder.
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
