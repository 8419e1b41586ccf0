// The numbered output folders "{sequence}-{spu}" under an output root: which identities the
// existing first-level folders hold, and which planned tasks collide with them or with each
// other. Plans and organize both check against these. Reads only; any thread may call these.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/regex.hpp"

namespace kelmar_sorter {

// "^(?P<sequence>\d+)-(?P<spu>.+)$", matched against a first-level folder name.
const Regex& _OUTPUT_FOLDER_PATTERN();

struct OutputFolderIdentities {
  std::map<long long, std::set<std::string>> spus_by_sequence;
  std::map<std::string, std::set<long long>> sequences_by_spu;
};

// Identities of the first-level folders of `root`; empty when the root cannot be listed.
OutputFolderIdentities _scan_output_folder_identities(const std::filesystem::path& root);

// Why `name` cannot be the name of one folder on Windows and on POSIX hosts alike: a path
// separator of either platform, "." or ".." as a whole, NUL or another control character, a
// character Windows forbids in names, a name Windows reserves (CON, NUL, COM1, "AUX.txt" ...), a
// trailing dot or blank (Windows drops them, so two names would meet), over 255 bytes. Empty when
// it can. Style numbers come from the table, so they are held to this before they name folders.
std::string folder_name_problem(std::string_view name);

// Why a task's review folder is not its own, empty when it is. Lexically (after "." and ".." are
// removed, under the host's rules) it must be {target_root}/{folder_name}/{review folder}, with the
// folder name and the review folder each one plain folder name, so that it lies inside the output
// root. Every writer that takes folders from a plan asks this before it writes anything for the
// task: organize, the workbook's path columns, the writeback manifest, hand-added files.
std::string review_dir_problem(const FolderTask& task);

// Why nothing may be written for the task: its folder conflict, or why its review folder is not
// its own. Empty when it may. Every writer that takes tasks from a plan skips (and names) these.
std::string task_block_reason(const FolderTask& task);

// The task's review folder (user folder expanded, lexically normal) after `review_dir_problem`
// found nothing; InvalidValueError with that message otherwise.
std::filesystem::path checked_review_dir(const FolderTask& task);

// Normalised SPU → conflict message, for the tasks whose sequence or SPU another folder (existing
// or planned) already holds.
std::map<std::string, std::string> detect_output_folder_conflicts(const std::vector<FolderTask>& tasks);

}  // namespace kelmar_sorter
