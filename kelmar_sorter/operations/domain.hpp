// The records every caller of the steps speaks in: the settings, the plan and its tasks, and the
// table's values read as text or truth. Callers above the core (the desktop bridge) reach them
// here, so that the core's module folders stay free to move.
#pragma once

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/planning/output_folders.hpp"
#include "kelmar_sorter/planning/planning.hpp"
#include "kelmar_sorter/settings/settings.hpp"

namespace kelmar_sorter::operations {

using kelmar_sorter::AppSettings;
using kelmar_sorter::load_settings;

using kelmar_sorter::FolderTask;
using kelmar_sorter::TaskPlan;

using kelmar_sorter::_normalize_spu;
using kelmar_sorter::json_as_text;
using kelmar_sorter::json_truthy;

}  // namespace kelmar_sorter::operations
