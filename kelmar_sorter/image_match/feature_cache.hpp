// ImageFeatureCache: the SHA-256 and feature bundle of every photo, kept in
// ".kelmar-image-feature-cache.json" and keyed by "{resolved path}|{size}|{mtime_ns}", so an
// unchanged photo is read and decoded at most once across runs. One instance serves one run.
//
// Threads: `features`, `sha256` and `candidate_features` may be called from any thread. The
// entry lock (re-entrant) is held only while the maps are read or written; hashing and decoding
// run outside it. `candidate_features` calls run one after another under the candidate lock,
// which is never taken while the entry lock is held. `save` is called once, after the workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelmar_sorter/image_match/feature_record.hpp"

namespace kelmar_sorter {

inline constexpr const char* IMAGE_FEATURE_CACHE_NAME = ".kelmar-image-feature-cache.json";

using CandidateList = std::vector<std::filesystem::path>;
// A candidate list instance: the memo of candidate_features is keyed by this pointer.
using CandidateListPtr = std::shared_ptr<const CandidateList>;
using CandidateFeatures = std::vector<std::pair<std::filesystem::path, FeatureRecordPtr>>;
using CandidateFeaturesPtr = std::shared_ptr<const CandidateFeatures>;

// What feature caches computed in this process (answers they already had are not counted):
// files hashed and their bytes, files decoded, and the time each took, summed over threads. The
// benchmark's view of where a matching run's work went, as material_walk_count() is of walks.
struct FeatureCacheWork {
  std::uint64_t hashed_files = 0, hashed_bytes = 0, hashing_ns = 0;
  std::uint64_t decoded_files = 0, decoding_ns = 0;
};
FeatureCacheWork feature_cache_work();

class ImageFeatureCache {
 public:
  // Loads `path` when it exists; a damaged file loads as an empty cache. A file of our own
  // shape is only indexed: each record is read when first asked for (and a record that turns out
  // damaged then counts as absent), so the file stays open for the instance's life.
  explicit ImageFeatureCache(std::filesystem::path path);
  ~ImageFeatureCache();
  ImageFeatureCache(const ImageFeatureCache&) = delete;
  ImageFeatureCache& operator=(const ImageFeatureCache&) = delete;

  // Resolves `root` (created with its parents when missing) and opens root/IMAGE_FEATURE_CACHE_NAME.
  static std::unique_ptr<ImageFeatureCache> in_root(const std::filesystem::path& root);
  // The same in two steps, for a caller that loads the cache while it learns whether it needs the
  // folder: `load_in_root` creates nothing, `create_folder` creates the cache's folder.
  static std::unique_ptr<ImageFeatureCache> load_in_root(const std::filesystem::path& root);
  void create_folder() const;

  // A complete record with its digest; computed (reading the file once) when not cached.
  FeatureRecordPtr features(const std::filesystem::path& path);
  // The file's SHA-256, cached or computed; never decodes.
  std::string sha256(const std::filesystem::path& path);
  // (path, record) for every candidate that could be read, in candidate order; unreadable ones
  // (I/O and invalid-value errors) are dropped. Read on up to 8 threads; memoised per list instance.
  CandidateFeaturesPtr candidate_features(const CandidateListPtr& candidates);
  // Writes the file (atomically) when something changed.
  void save();

  const std::filesystem::path& path() const { return path_; }
  std::size_t size() const;

  // The feature key of a path (memoised per path text for the instance's life).
  std::string key_of(const std::filesystem::path& path);

 private:
  std::filesystem::path resolved_in_folder(const std::filesystem::path& path);
  bool load_lazily();
  FeatureRecordPtr lookup(const std::string& key);              // entry lock held
  FeatureRecordPtr record_at(std::size_t index);                // entry lock held
  void store(const std::string& key, FeatureRecordPtr record);  // entry lock held

  const std::filesystem::path path_;
  mutable std::recursive_mutex mutex_;  // guards entries_, lazy_, index_, dirty_, key_memo_, folder_memo_
  FeatureEntries entries_;              // a record not read yet is null, with its place in lazy_
  struct Unread {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;  // 0: read (or replaced) already
    std::string sha256;        // the record's plainly stated digest, answered without reading it
  };
  std::vector<Unread> lazy_;  // by entry index, for a lazily loaded file
  int fd_ = -1;               // the loaded file, for reading its records later
  std::unordered_map<std::string, std::size_t> index_;
  bool dirty_ = false;
  std::unordered_map<std::string, std::string> key_memo_;
  std::unordered_map<std::string, std::filesystem::path> folder_memo_;  // folder text → resolved

  std::mutex candidate_mutex_;  // guards candidate_memo_; taken before, never inside, mutex_
  std::map<const CandidateList*, std::pair<CandidateListPtr, CandidateFeaturesPtr>> candidate_memo_;
};

}  // namespace kelmar_sorter
