// The undo record of an organize run: written after the run, read back for the operator, carried
// out once with the confirmation sentence.
#pragma once

#include "kelmar_sorter/undo/undo.hpp"

namespace kelmar_sorter::operations {

using kelmar_sorter::create_undo_manifest;
using kelmar_sorter::execute_undo;
using kelmar_sorter::load_undo_manifest;
using kelmar_sorter::UNDO_CONFIRMATION;
using kelmar_sorter::UNDO_CURRENT_FILE;
using kelmar_sorter::UNDO_STATE_READY;

}  // namespace kelmar_sorter::operations
