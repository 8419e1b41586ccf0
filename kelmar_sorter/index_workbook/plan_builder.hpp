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

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/planning/output_folders.hpp"

namespace kelmar_sorter {

// The smallest integer ≥ max(0, start) not in `used`; it is added to `used`.
long long _next_available_sequence(long long start, std::set<long long>& used);

TaskPlan build_plan(const std::vector<SourceRecord>& records, const std::filesystem::path& index_workbook,
                    const std::string& target_root = "", const std::string& review_folder = "送审图",
                    const std::string& snapshot_source = "");

}  // namespace kelmar_sorter
