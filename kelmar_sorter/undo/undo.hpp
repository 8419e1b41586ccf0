// Undo of an organize run: a digest-protected manifest of every file the run placed in which
// review folder, and its one-time execution, which deletes only the files the run copied that
// are still unchanged, then the review and task folders that became empty. Nothing outside the
// recorded output root is ever touched. Functions keep no state; callers serialise runs over one
// manifest file.
#pragma once

#include <filesystem>
#include <string>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

inline constexpr int UNDO_SCHEMA_VERSION = 1;
inline constexpr const char* UNDO_STATE_READY = "READY";
inline constexpr const char* UNDO_STATE_COMPLETED = "COMPLETED";
// The undo record of the latest organize run, in the working folder.
inline constexpr const char* UNDO_CURRENT_FILE = "undo-current.json";
// The sentence the operator types to carry an undo out; the page shows it from the undo record.
inline constexpr const char* UNDO_CONFIRMATION = "撤销本次任务";

// Builds the manifest of `organize_result` (key `tasks`, the task reports), writes it
// atomically to `manifest_path` and returns it. `task_id` empty → a fresh UUID. Any malformed or
// unsafe report raises UndoManifestError and writes nothing.
Json create_undo_manifest(const Json& organize_result, const std::filesystem::path& target_root,
                          const std::filesystem::path& manifest_path, const std::string& task_id = "");

// Reads the manifest and checks version, digest and that every recorded path keeps to the
// layout root / task folder / review folder / file. Refusals are UndoManifestError.
Json load_undo_manifest(const std::filesystem::path& manifest_path);

// Executes the manifest (or, with `dry_run`, reports what would happen and changes nothing) and
// returns the execution result. A real run completes the manifest, so it runs once.
Json execute_undo(const std::filesystem::path& manifest_path, bool dry_run = false);

// Writes `manifest` as JSON text atomically (parent folders created).
void write_undo_manifest(const std::filesystem::path& path, const Json& manifest);

}  // namespace kelmar_sorter
