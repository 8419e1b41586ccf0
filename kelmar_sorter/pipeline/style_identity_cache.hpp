// The style identity cache "style-identity-cache.json": per table row and style image, its reference
// file and SHA-256, keyed so a re-signed URL keeps its key. Refreshes replace the active entries
// (leavers go to a history they can return from); matching and precaching merge what they recorded.
// No locks: each load-modify-save cycle rewrites the whole file atomically; the desktop serialises them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelmar_sorter/settings/settings.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

inline constexpr const char* _STYLE_IDENTITY_CACHE_NAME = "style-identity-cache.json";

// audit_root ("~" expanded, absolute, links resolved) / _STYLE_IDENTITY_CACHE_NAME.
std::filesystem::path _style_identity_cache_path(const AppSettings& settings);

// "{record id}|{SPU}|{image}|{stable URL identity}"; the record id is `id`, else `record_id`.
std::string _style_identity_key(const Json& item, const std::string& url = "");

// The entry (an empty object if it is none) with its `key` recomputed from its own fields and `url`.
Json _canonical_style_identity_entry(Json entry);

// {schema_version 2, updated_at, active, history, entries (= active)}; a missing, unreadable or
// damaged file is the empty cache (no updated_at text: "").
Json _load_style_identity_cache(const std::filesystem::path& path);

// The same file's active entries (then, `with_history`, its history's), without the other views:
// a run over an archive holds tens of thousands of entries, and each copy costs as much as a parse.
std::vector<Json> _load_style_identity_entries(const std::filesystem::path& path, bool with_history);

// Writes {schema_version, updated_at (now), active, history} atomically; write errors raise.
void _save_style_identity_cache(const std::filesystem::path& path, const Json& active,
                                const std::optional<Json>& history = std::nullopt);

// Adds or updates active entries; rewrites the file only when something changed or it is
// missing. Returns {schema_version, active, history, entries}.
Json _merge_style_identity_entries(const std::filesystem::path& path, const std::vector<Json>& new_entries);

// Makes `current_entries` the active list (known digests carried over), moves leavers into the
// history with `inactive_at`; always saves. Returns {schema_version, active, history, entries}.
Json _replace_active_style_identity_entries(const std::filesystem::path& path,
                                            const std::vector<Json>& current_entries);

// Digest-less entries for every processable row (filled ones included) and style image URL.
std::vector<Json> _style_identity_metadata_from_snapshot(const Json& snapshot, const AppSettings& settings,
                                                         const std::filesystem::path& style_download_root);

// The entries whose upper-cased `spu` is one of the rows', moved into groups by it; the others are dropped.
std::map<std::string, std::vector<Json>> _cache_entries_by_spu_for_rows(std::vector<Json> entries, const Json& rows);

// "~" expanded, absolute, links resolved as far as they exist.
std::filesystem::path _resolved_folder_path(const std::filesystem::path& path);

}  // namespace kelmar_sorter
