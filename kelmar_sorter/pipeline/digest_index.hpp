// The photo folder's SHA-256 index for automatic matching, built lazily by file size: only a
// file of a style image's size can have that image's digest, so a photo whose size no style
// image has is never read for the digest proof. The sizes of all candidates are taken once
// (one stat each, spread over threads: on a network share every stat waits on the server); a size
// group is hashed, through the feature cache, the first time a style image of that size asks.
// Threads: construct on one thread; `with_digest` and `has_size` from any thread afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelmar_sorter/image_match/feature_cache.hpp"

namespace kelmar_sorter {

class DigestIndex {
 public:
  // Candidates whose size cannot be read are left out, as are those that cannot be hashed later.
  // The index keeps the list (its groups name candidates by their place in it).
  DigestIndex(CandidateListPtr candidates, ImageFeatureCache& cache);

  // Whether some candidate has exactly this size.
  bool has_size(std::uintmax_t size) const;

  // The candidates whose bytes have `digest`, ordered by case-folded name (candidate order among
  // equal names). `size` is the size of the bytes behind the digest; without it every group is
  // hashed, as an index of the whole folder would be.
  const std::vector<std::filesystem::path>& with_digest(const std::string& digest, std::optional<std::uintmax_t> size);

  std::size_t candidate_count() const { return by_size_.size(); }

  // The SHA-256 of every candidate's path, size, modification time and file identity, in
  // candidate order: equal fingerprints mean the same photos in the same order.
  const std::string& folder_fingerprint() const { return fingerprint_; }

 private:
  // The candidates of one size, hashed when a style image of that size first asks.
  struct Group {
    std::once_flag hashed;
    std::unordered_map<std::string, std::vector<std::filesystem::path>> by_sha;
  };
  using Sized = std::pair<std::uintmax_t, std::uint32_t>;  // (size, place in the candidate list)
  Group& hashed(std::vector<Sized>::const_iterator first, std::vector<Sized>::const_iterator last);

  const CandidateListPtr candidates_;
  ImageFeatureCache& cache_;
  // Every sized candidate, by size and then candidate order: an archive's photos nearly all differ
  // in size, and a group object for each of them costs more to make and free than the stats.
  std::vector<Sized> by_size_;
  std::mutex groups_mutex_;  // guards groups_ (not the groups, which hash under their once_flag)
  std::unordered_map<std::uintmax_t, std::unique_ptr<Group>> groups_;  // the sizes asked about
  std::string fingerprint_;
  const std::vector<std::filesystem::path> none_;
};

}  // namespace kelmar_sorter
