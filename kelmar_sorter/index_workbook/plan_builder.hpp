// Turning selected catalog records into a TaskPlan of numbered output folders
// "{sequence}-{spu}", with sequences and rows from the index workbook and from the folders that
// already exist under the target root, and the check of every task against those folders.
// Writes nothing. No shared state; any thread may call these.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelmar_sorter/models.hpp"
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

// The smallest integer ≥ max(0, start) not in `used`; it is added to `used`.
long long _next_available_sequence(long long start, std::set<long long>& used);

// Normalised SPU → conflict message, for the tasks whose sequence or SPU another folder (existing
// or planned) already holds.
std::map<std::string, std::string> detect_output_folder_conflicts(const std::vector<FolderTask>& tasks);

TaskPlan build_plan(const std::vector<SourceRecord>& records, const std::filesystem::path& index_workbook,
                    const std::string& target_root = "", const std::string& review_folder = "送审图",
                    const std::string& snapshot_source = "");

}  // namespace kelmar_sorter
