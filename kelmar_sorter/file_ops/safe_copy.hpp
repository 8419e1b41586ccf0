// The one way a file enters a review folder: `_safe_copy` (one file) and `CopyBatch` (many) never
// replace a different file and verify every copy by SHA-256, through a temporary name in the
// destination folder, so a failed copy leaves nothing under the real name. Digests go through the
// process-wide cache of hash_cache.hpp, shared by every thread and by undo. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/hash_cache.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

namespace fs = std::filesystem;

// One file placed in a review folder; status "copied", "already_identical" or "generated_marked".
struct CopyEntry {
  fs::path source;
  fs::path target;
  std::string status;
  Json to_json() const;
};
Json copy_entries_json(const std::vector<CopyEntry>& entries);

// The source no longer holds the content proven when it was chosen (changed or cut short since).
class SourceChangedError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// "copied" or "already_identical". A different file at `destination` is FileExistsError
// "目标已存在但内容不同: {destination}"; a copy whose digest differs from the source's is removed
// and raises RuntimeError "复制后哈希不一致: {source}". With `proven_digest` (the digest read when
// the source was chosen), the copy must hold exactly that content; otherwise it is removed and
// SourceChangedError "素材在选定后已改变，未复制: {source}" is raised.
std::string _safe_copy(const fs::path& source, const fs::path& destination, const std::string& proven_digest = "");

// Copies that reach the disk together. `add` copies and verifies a file under a temporary name
// and appends its entry (status "copied", or "already_identical" when that content is there) to
// the caller's list; `commit` flushes every staged copy in one burst, then gives each its real name
// without replacing anything, then flushes the folders. A power cut thus never leaves a real name
// on unflushed or partial content, only temporary names, which `remove_stale_temporaries` clears
// and nothing else reads. A flush per copy instead would cost a journal commit per file.
//
// `add` raises as `_safe_copy` does, staging nothing; a destination staged twice is judged like an
// existing file. A name another writer takes before the commit is judged then: the entry becomes
// "already_identical", or is dropped from its list and `commit` raises FileExistsError once the
// other copies are placed. Lists passed to `add` must outlive the commit and only grow meanwhile.
// Destruction without a commit removes the staged copies. `add` may run on several threads at
// once; `commit` runs after them, on one.
class CopyBatch {
 public:
  CopyBatch() = default;
  ~CopyBatch();
  CopyBatch(const CopyBatch&) = delete;
  CopyBatch& operator=(const CopyBatch&) = delete;

  void add(const fs::path& source, const fs::path& destination, std::vector<CopyEntry>& copied,
           const std::string& proven_digest = "");
  void commit();
  // Commits what was staged before a failure and keeps that failure the one raised: for
  // `catch (...) { batch.commit_keeping_error(); throw; }`, so that copies done stay done.
  void commit_keeping_error() noexcept;

 private:
  struct Staged {
    fs::path source;
    fs::path temp;
    fs::path destination;
    std::string digest;
    std::string proven_digest;
    std::vector<CopyEntry>* list = nullptr;
    std::size_t position = 0;  // of the entry in `list`
  };
  std::mutex mutex_;  // guards staged_, by_destination_ and folders_
  std::vector<Staged> staged_;
  std::unordered_map<std::string, std::size_t> by_destination_;     // path text → staged_ index
  std::unordered_set<std::filesystem::path::string_type> folders_;  // made by this batch or found there
};

// Appends `source`'s entry to `copied`: staged in `batch` when given, else copied at once.
void _copy_to_review(const fs::path& source, const fs::path& destination, std::vector<CopyEntry>& copied,
                     CopyBatch* batch, const std::string& proven_digest = "");

// For tests of a power cut: called on the committing thread when every copy of a commit is
// staged ("staged"), flushed ("synced") and renamed ("renamed"). Not for concurrent use.
void _set_copy_commit_hook(std::function<void(std::string_view step)> hook);

// The desktop's manual "add files": every existing image file is safe-copied under its own name;
// other paths are rejected. Returns {review_dir, copied, rejected}.
Json copy_files_to_review(const std::vector<fs::path>& files, const fs::path& review_dir);

}  // namespace kelmar_sorter
