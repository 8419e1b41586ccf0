// File-system steps of undo that must never leave the recorded output root: folders below the
// root are opened one level at a time without following links, and files are inspected, hashed
// and deleted relative to the folder that was opened, so a link swapped in anywhere below the
// root is seen as "not a folder" / "not a file" instead of being followed. Thread-compatible.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelmar_sorter {

enum class NodeKind { missing, directory, file, other, error };

// An open folder below the root; closed on destruction.
class UndoDir {
 public:
  UndoDir() = default;
  explicit UndoDir(int fd) : fd_(fd) {}
  UndoDir(UndoDir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UndoDir& operator=(UndoDir&& other) noexcept;
  UndoDir(const UndoDir&) = delete;
  UndoDir& operator=(const UndoDir&) = delete;
  ~UndoDir();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct UndoWalk {
  NodeKind kind = NodeKind::missing;  // of the last part (directory when all parts opened)
  std::string error;                  // for NodeKind::error
  UndoDir dir;                        // the last folder opened (valid when kind == directory)
};

// Opens `root` (which may itself be a link: it is the operator's choice), then each of `parts`
// below it without following links. A part that is missing gives `missing`; a link or anything
// else that is not a folder gives `other`.
UndoWalk undo_open_below(const std::filesystem::path& root, const std::vector<std::string>& parts);

// What `name` inside `dir` is, links not followed (a link is `other`).
NodeKind undo_node_kind(const UndoDir& dir, const std::string& name, std::string& error);

// Regular file `name` in `dir`: its size and digest (shared hash cache under `path`). Raises the
// file error kinds; a link or non-file raises InvalidValueError "目标不是文件".
struct UndoFileFacts {
  long long size = 0;
  std::string sha256;
  unsigned long long device = 0, inode = 0;
  long long mtime_ns = 0;
};
UndoFileFacts undo_file_facts(const UndoDir& dir, const std::string& name, const std::filesystem::path& path);

// Deletes `name` in `dir` only when it is still the same file (device, inode, size, time) as
// `facts` describe. Returns "" on success, "changed" when it is not, else the error text.
std::string undo_delete_file(const UndoDir& dir, const std::string& name, const UndoFileFacts& facts);

// Names inside `dir` (no "." or ".."); raises IoError on a listing error.
std::vector<std::string> undo_list_names(const UndoDir& dir);

// Removes the empty folder `name` inside `dir`; returns "" or the error text.
std::string undo_remove_folder(const UndoDir& dir, const std::string& name);

}  // namespace kelmar_sorter
