// Automatic matching: proves which photo of the chosen folder is each pending style's table image
// (same bytes or the same picture recompressed), cheapest proof first: a remembered digest, the
// review folder (completed styles, test mode), then a fresh download compared by digest and visually.
// Threads: runs on the caller's thread with pools of its own; workers share read-only indexes, the
// thread-safe feature cache and locked stats; every callback runs on the calling thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelmar_sorter/settings/settings.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

// Receives a progress event, the stats or the matches map; called on the calling thread only.
using PipelineCallback = std::function<void(const Json&)>;

inline constexpr std::size_t MAX_UNMATCHED_REASONS = 500;

// The matched style numbers, distinct and ascending. Progress: one event per finished row
// (stage "exact_match"); then stats once and the matches map (style number → photo path, or a
// list of distinct paths) once. A missing photo folder, no rows or no candidates end the run
// early with an empty result and no callback. `include_completed` is the desktop's test mode.
// Last, the proofs map once: style number → how its photo was proved, {"method": "sha256"} (the
// same bytes) or {"method": "visual", "distance": d} (the same picture; d the content distance).
std::vector<std::string> _auto_match_spus(const Json& snapshot, const AppSettings& settings,
                                          const std::filesystem::path& photo_root,
                                          const std::filesystem::path& style_download_root,
                                          const PipelineCallback& progress_callback = {},
                                          const PipelineCallback& matches_callback = {},
                                          const PipelineCallback& stats_callback = {}, bool include_completed = false,
                                          const std::optional<std::filesystem::path>& style_identity_cache_path = {},
                                          const PipelineCallback& proofs_callback = {});

// The camera file number of a name: the digits of the last match of
// "(?:DSC|IMG| image)?0*(\d{3,6})" (case-insensitive); none without a match.
std::optional<long long> _image_number_key(const std::string& value);

// A non-empty trimmed text with a slash, backslash or colon.
bool _looks_like_filesystem_path(const std::string& value);

// A list's first element, or the value itself, as trimmed text ("" for none or an empty list).
std::string _first_matched_local_image(const Json& value);

// One record per distinct selected style number (ascending): spu, category, row_count,
// style_images, local_image_path, local_image_name, status.
Json _auto_match_details(const Json& items, const Json& matched_local_images,
                         const std::vector<std::string>& auto_spus);

// "最接近本地图 …；距离 …；相关度 …；哈希差 …；{reason}" from a match proof; "" for none.
std::string _visual_proof_detail(const Json& proof);

}  // namespace kelmar_sorter
