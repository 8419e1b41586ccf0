// Output folder identities ("{sequence}-{spu}" folders of a target root) and the check that no
// planned folder takes a sequence or style number another folder already uses. Reads folder
// names only (one shallow listing per root). Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelmar_sorter/models.hpp"

namespace kelmar_sorter {

struct OutputFolderIdentities {
  std::map<long long, std::set<std::string>> spus_by_sequence;
  std::map<std::string, std::set<long long>> sequences_by_spu;
};

OutputFolderIdentities _scan_output_folder_identities(const std::filesystem::path& root);

// Normalised SPU → conflict message, only for tasks that conflict.
std::map<std::string, std::string> detect_output_folder_conflicts(const std::vector<FolderTask>& tasks);

}  // namespace kelmar_sorter
