// The writeback manifest: which cell of which record will change, prepared from the plan and the
// rows read now, signed with a digest, valid for a limited time, and committed only with its
// exact confirmation sentence. Runs on the caller's thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelmar_sorter/dingtalk/gateway.hpp"
#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/settings/settings.hpp"

namespace kelmar_sorter {

inline constexpr int WRITEBACK_SCHEMA_VERSION = 2;

// "WRITE DINGTALK {changes} {first 12 of digest}".
std::string confirmation_text(const Json& manifest);

// The path column names (path_field and the candidates, trimmed, empties dropped).
std::vector<std::string> writeback_path_columns(const AppSettings& settings);
// Batch size from the settings: max_batch, 30 when zero, clamped to 1..30.
std::size_t writeback_batch_size(const AppSettings& settings);

// Reads the current rows in consecutive chunks; every id must come back ("钉钉未返回记录: …").
std::map<std::string, Json> read_rows_in_chunks(DingTalkGateway& gateway, const std::vector<std::string>& record_ids,
                                                std::size_t batch_size);

// Prepares and saves the manifest; returns it with `confirmation` added (not saved, not signed).
Json prepare_writeback(const std::vector<FolderTask>& tasks, const AppSettings& settings, DingTalkGateway& gateway,
                       const std::filesystem::path& manifest_path);

// The manifest object without `digest`, as the digest is computed over it.
Json manifest_without_digest(const Json& manifest);

}  // namespace kelmar_sorter
