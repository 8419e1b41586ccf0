// Recording a plan in the index workbook. The preview reports the rows a plan would fill and the
// hand-kept values that differ from the catalog; the apply writes them into the workbook file
// after a backup copy, through a temporary file that is reopened before it replaces the
// workbook. Hand-kept 图片/品类 values are never overwritten and rows of other styles are never
// touched. No shared state; one call per workbook at a time (callers run it on their operation
// thread).
#pragma once

#include <filesystem>
#include <string>

#include "kelmar_sorter/planning/models.hpp"

namespace kelmar_sorter {

// Two hand-kept values are the same when both trimmed texts are equal; "图片" ignores letter
// case; an empty value equals only an empty value.
bool _same_manual_value(const std::string& field, const std::string& current, const std::string& wanted);

Json sync_plan_to_index(const TaskPlan& plan, const std::filesystem::path& workbook, bool apply = false);

}  // namespace kelmar_sorter
