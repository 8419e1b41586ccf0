// The files of a review folder: the names a marked image may carry, and hand-added files copied in
// safely (verified, never over an existing file).
#pragma once

#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/file_ops/safe_copy.hpp"

namespace kelmar_sorter::operations {

using kelmar_sorter::_marked_name_variants;
using kelmar_sorter::copy_files_to_review;

}  // namespace kelmar_sorter::operations
