// Paths and whole-file I/O. Every manifest, cache, settings file, log and workbook the program
// saves goes through `atomic_write_file`: the bytes go to ".{name}.{32 hex}.tmp" beside the
// target, are flushed, and replace the target by one rename; a failure removes the temporary
// file and leaves the target as it was. Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar_sorter {

namespace fs = std::filesystem;

// UTF-8 text of a path (the host's separators).
std::string path_text(const fs::path& path);
fs::path path_from_text(std::string_view text);
// The text as a path object prints it: repeated separators collapsed, "." parts and a trailing
// separator dropped ("..", like the host's path type, is kept); "" reads as ".".
std::string pure_path_text(const std::string& text);

// A leading "~" or "~/..." becomes the user's home folder.
fs::path expand_user(const fs::path& path);

// Absolute (against the current folder, or against `base` when given) with "." and ".." parts
// removed and no trailing separator. Links are not followed.
fs::path resolve_path(const fs::path& path);
fs::path resolve_path_against(const fs::path& path, const fs::path& base);
// "~" expanded, absolute, and links resolved as far as the path exists; the absolute path itself
// when resolving fails.
fs::path resolve_links(const fs::path& path);

// Creates the folder and its missing parents; whether it was made now (and so is empty). A failure
// is the errno error naming the folder ("无法创建文件夹: ...").
bool create_folders(const fs::path& folder);

// Whole file as bytes. Missing file: FileNotFoundError; others by errno.
std::string read_file_bytes(const fs::path& path);

// The temporary name used for `target`: ".{name}.{32 hex}{suffix}" in the same folder.
fs::path temporary_sibling(const fs::path& target, std::string_view suffix = ".tmp");

// What the file system says about a path, links followed. Nothing when it cannot say; then
// `error` (when given) receives the errno.
struct FileStatus {
  bool regular = false;
  bool directory = false;
  long long size = 0;
  long long mtime_ns = 0;
  // Which file it is on its volume (device and inode; on Windows the volume and file index, or 0
  // where the system answered from the name alone): a file replaced under its name differs here.
  unsigned long long device = 0;
  unsigned long long file_index = 0;
};
std::optional<FileStatus> file_status(const fs::path& path, int* error = nullptr);
// What file_status says of `path` when it is no symbolic link, with one call to the system where
// one answers both (a cache keyed by a hundred thousand photos asks both of each); none for a link
// and for a path that cannot be read (file_status then tells why).
std::optional<FileStatus> plain_file_status(const fs::path& path);
// Gives `target` the access and modification times of `source` (nanoseconds).
void copy_file_times(const fs::path& source, const fs::path& target);

// Whether the file's owner made it read-only (a file not ours to replace).
bool read_only_file(const fs::path& path);

// Whether this program may change the file, or make entries in the folder, as the system judges
// it for the running user (owners, groups and access lists, read-only mounts), not by mode bits.
bool may_write(const fs::path& path);

// Flushes a written file to the disk.
void sync_file(const fs::path& path);

struct ReplaceOptions {
  std::string temp_suffix = ".tmp";
  // Sees the complete, flushed temporary file before it takes the target's place; throwing
  // keeps the target as it was.
  std::function<void(const fs::path& temp)> check_before_rename;
  // Turns a failed rename (its errno) into the caller's own refusal; returning falls back to
  // the error kind of the errno.
  std::function<void(int err)> rename_failed;
};

// The one way files are replaced: `write` fills the temporary sibling, which is flushed,
// checked and renamed over `target` (parents created). A replaced file's permission bits carry
// over to its replacement, and so do its owner and group where this process may set them. Any
// failure removes the temporary file and leaves the target as it was.
void replace_file_atomically(const fs::path& target, const std::function<void(const fs::path& temp)>& write,
                             const ReplaceOptions& options = {});

// Removes from `folder` itself (not below) the regular files that `temporary_sibling` names
// (".{name}.{32 hex}.tmp", optionally followed by one more suffix such as ".xlsx") and that were
// last written more than `older_than` ago: what a killed run left behind. Nothing else is touched;
// a younger one may belong to a run still writing. Returns how many were removed; a folder that
// cannot be listed removes nothing.
std::size_t remove_stale_temporaries(const fs::path& folder,
                                     std::chrono::seconds older_than = std::chrono::minutes(10));

// Writes `bytes` to `target` atomically; creates missing parent folders.
void atomic_write_file(const fs::path& target, std::string_view bytes);

// Writes `bytes` to a new file (replacing any file of that name) without the rename dance; for
// temporary and scratch files only.
void write_file_bytes(const fs::path& path, std::string_view bytes);

}  // namespace kelmar_sorter
