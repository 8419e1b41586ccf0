// Recording a plan in the index workbook. The preview reports the rows a plan would fill and the
// hand-kept values that differ from the catalog; the apply writes them into the workbook file
// after a backup copy, through a temporary file that is reopened before it replaces the
// workbook. Hand-kept 图片/品类 values are never overwritten and rows of other styles are never
// touched. No shared state; one call per workbook at a time (callers run it on their operation
// thread).
#pragma once

#include <filesystem>
#include <string>

#include "kelmar_sorter/models.hpp"

namespace kelmar_sorter {

// Two hand-kept values are the same when both trimmed texts are equal; "图片" ignores letter
// case; an empty value equals only an empty value.
bool _same_manual_value(const std::string& field, const std::string& current, const std::string& wanted);

Json sync_plan_to_index(const TaskPlan& plan, const std::filesystem::path& workbook, bool apply = false);

namespace detail {
// The final replace of the workbook by the checked temporary file (rename(2) semantics: returns
// 0 or sets errno). Tests swap it to simulate a workbook that another program holds open.
using ReplaceFileFunction = int (*)(const char* from, const char* to);
ReplaceFileFunction& index_replace_file_function();
}  // namespace detail

}  // namespace kelmar_sorter
