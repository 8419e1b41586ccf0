// Paths and whole-file I/O. Every manifest, cache, settings file, log and workbook the program
// saves goes through `atomic_write_file`: the bytes go to ".{name}.{32 hex}.tmp" beside the
// target, are flushed, and replace the target by one rename; a failure removes the temporary
// file and leaves the target as it was. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelmar_sorter {

namespace fs = std::filesystem;

// UTF-8 text of a path (the host's separators).
std::string path_text(const fs::path& path);
fs::path path_from_text(std::string_view text);

// A leading "~" or "~/..." becomes the user's home folder.
fs::path expand_user(const fs::path& path);

// Absolute (against the current folder, or against `base` when given) with "." and ".." parts
// removed and no trailing separator. Links are not followed.
fs::path resolve_path(const fs::path& path);
fs::path resolve_path_against(const fs::path& path, const fs::path& base);

// Whole file as bytes. Missing file: FileNotFoundError; others by errno.
std::string read_file_bytes(const fs::path& path);

// The temporary name used for `target`: ".{name}.{32 hex}.tmp" in the same folder.
fs::path temporary_sibling(const fs::path& target);

// Writes `bytes` to `target` atomically; creates missing parent folders.
void atomic_write_file(const fs::path& target, std::string_view bytes);

// Writes `bytes` to a new file (replacing any file of that name) without the rename dance; for
// temporary and scratch files only.
void write_file_bytes(const fs::path& path, std::string_view bytes);

}  // namespace kelmar_sorter
