// The local index workbook the plan is written into: what it holds, and the workbook a working
// folder is bound to.
#pragma once

#include "kelmar_sorter/index_workbook/index_inspection.hpp"

namespace kelmar_sorter::operations {

using kelmar_sorter::index_binding_state;
using kelmar_sorter::IndexSnapshot;
using kelmar_sorter::inspect_index;
using kelmar_sorter::save_index_binding;

}  // namespace kelmar_sorter::operations
