// The numbered output folders "{sequence}-{spu}" under an output root: which identities the
// existing first-level folders hold, and which planned tasks collide with them or with each
// other. Plans and organize both check against these. Reads only; any thread may call these.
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

// Normalised SPU → conflict message, for the tasks whose sequence or SPU another folder (existing
// or planned) already holds.
std::map<std::string, std::string> detect_output_folder_conflicts(const std::vector<FolderTask>& tasks);

}  // namespace kelmar_sorter
