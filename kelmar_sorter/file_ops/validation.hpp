// Whether a review folder is complete, judged from its top level alone: one brand label file,
// fronts paired with their marked images (unless the category needs none), at least one back,
// and, when the category is known, the label the category calls for. Reads only; thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

// The validation record: path, ready, files, logo, fronts, pairs, marked_required,
// marked_optional_reason, reverse_candidates, logo_check, errors. A folder that exists but
// cannot be listed raises the listing error.
Json validate_review_dir(const std::filesystem::path& folder, const std::string& category = "");

}  // namespace kelmar_sorter
