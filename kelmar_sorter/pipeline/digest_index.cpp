#include "kelmar_sorter/pipeline/digest_index.hpp"

#include <algorithm>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/worker_pool.hpp"

namespace kelmar_sorter {
namespace fs = std::filesystem;

DigestIndex::DigestIndex(const CandidateList& candidates, ImageFeatureCache& cache) : cache_(cache) {
  std::vector<std::optional<FileStatus>> found(candidates.size());
  CompletionPool<bool> pool(io_pool_size(16, candidates.size() / 256 + 1), candidates.size(), [&](std::size_t i) {
    const auto status = file_status(candidates[i]);
    if (status && status->regular) found[i] = status;
    return true;
  });
  while (pool.next()) {
  }
  std::string identities;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    identities += path_text(candidates[i]);
    if (!found[i]) {
      identities += "|unreadable\n";
      continue;
    }
    const FileStatus& info = *found[i];
    identities += "|" + std::to_string(info.size) + "|" + std::to_string(info.mtime_ns) + "|" +
                  std::to_string(info.device) + ":" + std::to_string(info.file_index) + "\n";
    auto& group = groups_[static_cast<std::uintmax_t>(info.size)];
    if (!group) group = std::make_unique<Group>();
    group->paths.push_back(candidates[i]);
    ++sized_;
  }
  fingerprint_ = sha256_hex(identities);
}

DigestIndex::Group& DigestIndex::hashed(Group& group) {
  std::call_once(group.hashed, [&] {
    for (const fs::path& path : group.paths) {
      std::string digest;
      try {
        digest = cache_.sha256(path);
      } catch (const std::exception&) {
        continue;  // unreadable: it proves nothing
      }
      if (!digest.empty()) group.by_sha[digest].push_back(path);
    }
    for (auto& [digest, paths] : group.by_sha) {
      std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
        return casefold(path_text(a.filename())) < casefold(path_text(b.filename()));
      });
    }
  });
  return group;
}

const std::vector<fs::path>& DigestIndex::with_digest(const std::string& digest, std::optional<std::uintmax_t> size) {
  if (size) {
    const auto found = groups_.find(*size);
    if (found == groups_.end()) return none_;
    const Group& group = hashed(*found->second);
    const auto paths = group.by_sha.find(digest);
    return paths == group.by_sha.end() ? none_ : paths->second;
  }
  for (auto& [group_size, group] : groups_) {
    const Group& done = hashed(*group);
    const auto paths = done.by_sha.find(digest);
    if (paths != done.by_sha.end()) return paths->second;
  }
  return none_;
}

}  // namespace kelmar_sorter
