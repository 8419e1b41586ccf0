// Matching the catalog's styles to the operator's photos: the local photo scan, the style images
// downloaded ahead (precache) and under their stable names, and the automatic matching itself.
#pragma once

#include "kelmar_sorter/image_match/style_reference.hpp"
#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/pipeline/auto_match.hpp"
#include "kelmar_sorter/pipeline/local_materials.hpp"
#include "kelmar_sorter/pipeline/precache.hpp"

namespace kelmar_sorter::operations {

using kelmar_sorter::_auto_match_details;
using kelmar_sorter::_auto_match_spus;
using kelmar_sorter::PipelineCallback;

using kelmar_sorter::_scan_local_materials;

using kelmar_sorter::_precache_style_references;
using kelmar_sorter::safe_style_reference_name;

}  // namespace kelmar_sorter::operations
