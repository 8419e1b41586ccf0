// Style image precache: downloads and hashes every pending style image ahead of matching and
// records it in the style identity cache, so matching proves styles by digest once URLs expire.
// Threads: up to 8 workers, stats and recorded entries under a lock each, progress on the calling
// thread. The desktop holds its style cache lock around the call (no overlap with a replace).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "kelmar_sorter/pipeline/auto_match.hpp"
#include "kelmar_sorter/settings/settings.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

inline constexpr std::size_t MAX_PRECACHE_ERRORS = 30;

// Stats: row_count, url_count, already_cached_count, downloaded_count, failed_count,
// cache_updated_count, errors (first 30: spu, image, error), active_cache_count (absent when
// there were no jobs). Job failures are counted, never raised; an error while merging into the
// style identity cache reaches the caller. Once `should_stop` answers true no further download
// starts (those not started are left out of the counts); the downloads already running finish and
// are recorded, so a stopped pass leaves whole files and a consistent identity cache.
Json _precache_style_references(const Json& snapshot, const AppSettings& settings,
                                const std::filesystem::path& style_download_root, bool include_completed = false,
                                const std::optional<std::filesystem::path>& style_identity_cache_path = {},
                                const PipelineCallback& progress_callback = {},
                                const std::function<bool()>& should_stop = {});

}  // namespace kelmar_sorter
