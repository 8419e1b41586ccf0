// The one way a file enters a review folder: `_safe_copy` never replaces a different file and
// verifies every copy by SHA-256, through a temporary name in the destination folder, so a
// failed copy leaves nothing under the real name. Digests go through the process-wide cache of
// hash_cache.hpp, shared by every thread and by undo. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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

// The desktop's manual "add files": every existing image file is safe-copied under its own name;
// other paths are rejected. Returns {review_dir, copied, rejected}.
Json copy_files_to_review(const std::vector<fs::path>& files, const fs::path& review_dir);

}  // namespace kelmar_sorter
