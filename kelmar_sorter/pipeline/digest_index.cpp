/*
 * Finds candidate photos by content digest while hashing as few files as possible. The constructor
 * only reads file statuses, building a list sorted by size and a fingerprint of the whole
 * candidate set. Digests are computed later, one size group at a time, when with_digest first
 * reaches that group. The size list does not change after construction, and each group is filled
 * once under its own flag, which lets several threads query one index.
 */
#include "kelmar_sorter/pipeline/digest_index.hpp"

#include <algorithm>
#include <cstdint>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/worker_pool.hpp"

namespace kelmar_sorter {
namespace fs = std::filesystem;

DigestIndex::DigestIndex(CandidateListPtr candidates_ptr, ImageFeatureCache& cache)
    : candidates_(candidates_ptr ? std::move(candidates_ptr) : std::make_shared<const CandidateList>()), cache_(cache) {
  // Reads through the member because the parameter has been moved from; a null list was replaced
  // by an empty one, so this is always valid.
  const CandidateList& candidates = *candidates_;
  std::vector<std::optional<FileStatus>> found(candidates.size());
  // Each worker writes only its own slot of `found`, so no lock is needed. The second argument
  // grows by one per 256 candidates: 1000 files give 4.
  CompletionPool<bool> pool(io_pool_size(16, candidates.size() / 256 + 1), candidates.size(), [&](std::size_t i) {
    const auto status = file_status(candidates[i]);
    if (status && status->regular) found[i] = status;
    return true;
  });
  // Drains the pool, so that the statuses are in place before `found` is read below.
  while (pool.next()) {
  }
  std::string identities;
  by_size_.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    identities += path_text(candidates[i]);
    if (!found[i]) {
      // An unreadable file still shapes the fingerprint but gets no size entry, so it is never
      // hashed.
      identities += "|unreadable\n";
      continue;
    }
    const FileStatus& info = *found[i];
    identities += "|" + std::to_string(info.size) + "|" + std::to_string(info.mtime_ns) + "|" +
                  std::to_string(info.device) + ":" + std::to_string(info.file_index) + "\n";
    by_size_.emplace_back(static_cast<std::uintmax_t>(info.size), static_cast<std::uint32_t>(i));
  }
  // Both lookups use binary search and rely on this order: by size, then by candidate position.
  std::sort(by_size_.begin(), by_size_.end());
  fingerprint_ = sha256_hex(identities);
}

bool DigestIndex::has_size(std::uintmax_t size) const {
  const auto at = std::lower_bound(by_size_.begin(), by_size_.end(), Sized(size, 0));
  return at != by_size_.end() && at->first == size;
}

// Expects a non-empty range of entries of one size. The mutex covers only the slot lookup, so
// different sizes can be hashed in parallel while callers for the same size wait at call_once.
DigestIndex::Group& DigestIndex::hashed(std::vector<Sized>::const_iterator first,
                                        std::vector<Sized>::const_iterator last) {
  Group* group = nullptr;
  {
    std::lock_guard lock(groups_mutex_);
    auto& slot = groups_[first->first];
    if (!slot) slot = std::make_unique<Group>();
    group = slot.get();
  }
  std::call_once(group->hashed, [&] {
    for (auto it = first; it != last; ++it) {
      const fs::path& path = (*candidates_)[it->second];
      std::string digest;
      try {
        digest = cache_.sha256(path);
      } catch (const std::exception&) {
        continue;  // unreadable: it proves nothing
      }
      if (!digest.empty()) group->by_sha[digest].push_back(path);
    }
    for (auto& [digest, paths] : group->by_sha) {
      // Names that differ only in case keep their candidate order, which makes the first path of a
      // digest predictable.
      std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
        return casefold(path_text(a.filename())) < casefold(path_text(b.filename()));
      });
    }
  });
  return *group;
}

// With a size, at most one group is hashed. Without one, groups are hashed from the smallest size
// upwards until the digest turns up.
const std::vector<fs::path>& DigestIndex::with_digest(const std::string& digest, std::optional<std::uintmax_t> size) {
  auto first = size ? std::lower_bound(by_size_.cbegin(), by_size_.cend(), Sized(*size, 0)) : by_size_.cbegin();
  while (first != by_size_.cend() && (!size || first->first == *size)) {
    const auto last = std::upper_bound(first, by_size_.cend(), Sized(first->first, UINT32_MAX));
    const Group& done = hashed(first, last);
    const auto paths = done.by_sha.find(digest);
    if (paths != done.by_sha.end()) return paths->second;
    if (size) break;
    first = last;
  }
  return none_;
}

}  // namespace kelmar_sorter
