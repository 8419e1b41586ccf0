// Generated marked images ("P 图"): the brand label pasted at a fixed place of a front photo, and
// the manifest ".kelmar-generated.json" inside a review folder that lists every generated file
// with its digest, so a later run deletes exactly the generated files nobody changed since.
// A review folder's manifest is touched only by the one job that owns the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

namespace fs = std::filesystem;

extern const char* const GENERATED_MANIFEST;

// "{stem}-p{suffix}", the suffix exactly as written.
std::string marked_name_for(const fs::path& front);

// Pastes the label onto the front and saves it at `target` (default: beside the front under
// `marked_name_for`); JPEG quality 95 or PNG by the target's extension. An existing target is
// returned untouched. The file appears under its name only when complete.
fs::path create_simple_marked_image(const fs::path& front_image, const fs::path& logo_image,
                                    const std::optional<fs::path>& target = std::nullopt);

// Never fails: a missing or damaged manifest is {"schema_version": 1, "generated": []}.
Json _load_generated_manifest(const fs::path& review_dir);
// A non-empty list is written as the manifest; an empty one removes the file.
void _save_generated_manifest(const fs::path& review_dir, const Json& entries);
void _remember_generated_marked(const fs::path& review_dir, const fs::path& generated);
// Deletes generated files still unchanged; keeps edited ones (with a warning).
void _cleanup_generated_marked(const fs::path& review_dir, std::vector<std::string>& warnings);

}  // namespace kelmar_sorter
