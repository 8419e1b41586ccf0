#include "kelmar_sorter/image_match/feature_cache.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "kelmar_sorter/image_match/feature_index.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_bytes.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/mapped_file.hpp"
#include "kelmar_sorter/support/worker_pool.hpp"

namespace kelmar_sorter {
namespace fs = std::filesystem;
namespace {

// The entries of the cache file, read through a mapping of the file: copying hundreds of megabytes
// into fresh memory first costs as much as parsing them (a page fault per 4 KB). The file is only
// ever replaced by a rename, never rewritten in place, so the mapped pages stay valid.
FeatureEntries read_cache_file(const fs::path& path) {
  const MappedFile file(path);
  if (!file.mapped()) return parse_feature_cache_text(read_whole_file(path));
  return parse_feature_cache_text(file.view());
}

struct WorkCounters {
  std::atomic<std::uint64_t> hashed_files{0}, hashed_bytes{0}, hashing_ns{0}, decoded_files{0}, decoding_ns{0};
} g_work;

std::uint64_t nanoseconds_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

void count_hashing(std::chrono::steady_clock::time_point start, std::uint64_t bytes) {
  g_work.hashing_ns += nanoseconds_since(start);
  g_work.hashed_bytes += bytes;
  ++g_work.hashed_files;
}

void count_decoding(std::chrono::steady_clock::time_point start) {
  g_work.decoding_ns += nanoseconds_since(start);
  ++g_work.decoded_files;
}

constexpr std::size_t kReadInline = 16;

std::uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

FeatureCacheWork feature_cache_work() {
  return FeatureCacheWork{g_work.hashed_files, g_work.hashed_bytes, g_work.hashing_ns, g_work.decoded_files,
                          g_work.decoding_ns};
}

ImageFeatureCache::ImageFeatureCache(fs::path path) : path_(std::move(path)) {
  std::error_code ec;
  if (!fs::is_regular_file(path_, ec)) return;
  try {
    if (!load_lazily()) entries_ = read_cache_file(path_);
  } catch (const Error&) {
    entries_.clear();  // a damaged cache costs only recomputation; the next save replaces it
    lazy_.clear();
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

ImageFeatureCache::~ImageFeatureCache() {
  if (fd_ >= 0) close_file(fd_);
}

bool ImageFeatureCache::load_lazily() {
  fd_ = open_file(path_, OpenFor::read);
  if (fd_ < 0) return false;
  const auto status = descriptor_status(fd_);
  auto slices = status ? read_feature_index(path_, *status) : std::nullopt;
  if (!slices) {
    slices = _slice_feature_cache_file(fd_);
    if (slices && status) write_feature_index(path_, *status, *slices);  // the next run reads no more than it
  }
  if (!slices) {
    close_file(fd_);
    fd_ = -1;
    return false;
  }
  entries_.reserve(slices->size());
  lazy_.reserve(slices->size());
  for (auto& slice : *slices) {
    entries_.emplace_back(std::move(slice.key), nullptr);
    lazy_.push_back(Unread{slice.offset, slice.length, std::move(slice.sha256)});
  }
  return true;
}

std::unique_ptr<ImageFeatureCache> ImageFeatureCache::in_root(const fs::path& root) {
  auto cache = load_in_root(root);
  cache->create_folder();
  return cache;
}

std::unique_ptr<ImageFeatureCache> ImageFeatureCache::load_in_root(const fs::path& root) {
  return std::make_unique<ImageFeatureCache>(resolve_links(root) / IMAGE_FEATURE_CACHE_NAME);
}

void ImageFeatureCache::create_folder() const {
  const fs::path folder = path_.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw_for_errno(ec.value(), "无法创建文件夹: " + path_text(folder) + ": " + ec.message());
}

std::size_t ImageFeatureCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string ImageFeatureCache::key_of(const fs::path& path) {
  const std::string text = path_text(path);
  {
    std::lock_guard lock(mutex_);
    const auto found = key_memo_.find(text);
    if (found != key_memo_.end()) return found->second;
  }
  // A path that is no link is the file itself; one status call answers both questions.
  fs::path resolved = resolved_in_folder(path);
  auto status = resolved.empty() ? std::nullopt : plain_file_status(resolved);
  int err = 0;
  if (!status) {
    resolved = resolve_links(path);  // a link resolves to its target
    status = file_status(resolved, &err);
  }
  if (!status) throw_for_errno(err, "无法读取文件: " + path_text(resolved) + ": " + std::strerror(err));
  std::string key = path_text(resolved) + "|" + std::to_string(status->size) + "|" + std::to_string(status->mtime_ns);
  std::lock_guard lock(mutex_);
  return key_memo_.emplace(text, std::move(key)).first->second;
}

// What resolve_links makes of a file's path when the file is no link, with its folder resolved
// once per folder: an archive's hundred thousand photos share a few thousand folders, and
// resolving walks every component of the path with a stat of its own (a round trip each on a
// network share). Empty for a path that names no file in a folder ("." or "..").
fs::path ImageFeatureCache::resolved_in_folder(const fs::path& path) {
  const fs::path absolute = resolve_path(expand_user(path));
  const fs::path name = absolute.filename();
  if (name.empty() || name == "." || name == "..") return {};
  const std::string folder_text = path_text(absolute.parent_path());
  fs::path folder;
  {
    std::lock_guard lock(mutex_);
    const auto found = folder_memo_.find(folder_text);
    if (found != folder_memo_.end()) folder = found->second;
  }
  if (folder.empty()) {
    folder = resolve_links(absolute.parent_path());
    std::lock_guard lock(mutex_);
    folder_memo_.emplace(folder_text, folder);
  }
  return folder / name;
}

FeatureRecordPtr ImageFeatureCache::lookup(const std::string& key) {
  const auto found = index_.find(key);
  return found == index_.end() ? nullptr : record_at(found->second);
}

FeatureRecordPtr ImageFeatureCache::record_at(std::size_t index) {
  FeatureRecordPtr& record = entries_[index].second;
  if (record || index >= lazy_.size() || lazy_[index].length == 0) return record;
  Unread& unread = lazy_[index];
  std::string text(unread.length, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const long long n = read_at(fd_, text.data() + have, text.size() - have, unread.offset + have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have == text.size()) {
    try {
      record = std::make_shared<const FeatureRecord>(_parse_feature_record_text(text));
    } catch (const Error&) {
      // Not a record after all: absent, computed again when needed.
    }
  }
  unread = Unread{};
  return record;
}

void ImageFeatureCache::store(const std::string& key, FeatureRecordPtr record) {
  const auto found = index_.find(key);
  if (found != index_.end()) {
    entries_[found->second].second = std::move(record);
    if (found->second < lazy_.size()) lazy_[found->second] = Unread{};
  } else {
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(record));
  }
  dirty_ = true;
}

FeatureRecordPtr ImageFeatureCache::features(const fs::path& path) {
  const std::string key = key_of(path);
  FeatureRecord copy;
  {
    std::lock_guard lock(mutex_);
    if (const FeatureRecordPtr stored = lookup(key)) {
      if (stored->has_digest() && stored->complete()) return stored;
      copy = *stored;
    }
  }
  const bool need_digest = !copy.has_digest();
  const bool need_bundle = !copy.complete();
  auto start = std::chrono::steady_clock::now();
  if (need_digest && need_bundle) {
    // One read serves both the digest and the decode.
    const FileBytes bytes = read_whole_file(path);
    copy.set_sha256(sha256_hex(bytes));
    count_hashing(start, bytes.size());
    start = std::chrono::steady_clock::now();
    try {
      copy.set_bundle(_visual_feature_bundle_from_bytes(bytes));
    } catch (const InvalidValueError& e) {
      throw InvalidValueError(std::string(e.what()) + ": " + path_text(path));
    } catch (const IoError& e) {
      throw IoError(std::string(e.what()) + ": " + path_text(path));
    }
    count_decoding(start);
  } else if (need_digest) {
    copy.set_sha256(_sha256(path));
    count_hashing(start, size_of(path));
  } else if (need_bundle) {
    copy.set_bundle(_visual_feature_bundle(path));
    count_decoding(start);
  }
  auto record = std::make_shared<const FeatureRecord>(std::move(copy));
  std::lock_guard lock(mutex_);
  store(key, record);
  return record;
}

std::string ImageFeatureCache::sha256(const fs::path& path) {
  const std::string key = key_of(path);
  FeatureRecord copy;
  {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found != index_.end() && found->second < lazy_.size() && !lazy_[found->second].sha256.empty() &&
        lazy_[found->second].length > 0) {
      return lazy_[found->second].sha256;  // stated plainly in the record: no need to read the rest
    }
    if (const FeatureRecordPtr stored = found == index_.end() ? nullptr : record_at(found->second)) {
      if (stored->has_digest()) return stored->sha256;
      copy = *stored;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  std::string digest = _sha256(path);
  count_hashing(start, size_of(path));
  copy.set_sha256(digest);
  std::lock_guard lock(mutex_);
  store(key, std::make_shared<const FeatureRecord>(std::move(copy)));
  return digest;
}

CandidateFeaturesPtr ImageFeatureCache::candidate_features(const CandidateListPtr& candidates) {
  std::lock_guard candidate_lock(candidate_mutex_);
  if (!candidates) return std::make_shared<const CandidateFeatures>();
  const auto found = candidate_memo_.find(candidates.get());
  if (found != candidate_memo_.end()) return found->second.second;

  const CandidateList& list = *candidates;
  std::vector<FeatureRecordPtr> records(list.size());
  auto read = [&](std::size_t i) -> FeatureRecordPtr {
    try {
      return features(list[i]);
    } catch (const IoError&) {
    } catch (const InvalidValueError&) {
    } catch (const FileNotFoundError&) {
    } catch (const PermissionDeniedError&) {
    } catch (const FileExistsError&) {
    }
    return nullptr;  // unreadable: dropped
  };
  // A few photos (those named or numbered like a style image) are read on the calling thread: the
  // rows' own workers already keep the cores busy, and a pool of threads for each row costs more
  // than it saves.
  if (list.size() <= kReadInline) {
    for (std::size_t i = 0; i < list.size(); ++i) records[i] = read(i);
  } else {
    CompletionPool<FeatureRecordPtr> pool(cpu_pool_size(8, list.size()), list.size(), read);
    while (auto done = pool.next()) records[done->index] = done->get();
  }
  auto result = std::make_shared<CandidateFeatures>();
  result->reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (records[i]) result->emplace_back(list[i], records[i]);
  }
  CandidateFeaturesPtr shared = std::move(result);
  candidate_memo_[candidates.get()] = {candidates, shared};
  return shared;
}

void ImageFeatureCache::save() {
  std::lock_guard lock(mutex_);
  if (!dirty_) return;
  // Records never read are read now, so that the file is written whole; any that turned out
  // damaged are left out.
  FeatureEntries entries;
  entries.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (FeatureRecordPtr record = record_at(i)) entries.emplace_back(entries_[i].first, std::move(record));
  }
  // Written in pieces straight to the temporary file: the text of a large archive's cache is
  // hundreds of megabytes.
  std::vector<FeatureSlice> slices;
  std::optional<FileStatus> written;
  replace_file_atomically(path_, [&](const fs::path& temp) {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    write_feature_cache_text(
        entries,
        [&out](std::string_view piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); },
        &slices);
    out.close();
    if (!out) {
      const int err = errno ? errno : EIO;
      throw_for_errno(err, "写入文件失败: " + path_text(path_) + ": " + std::strerror(err));
    }
    written = file_status(temp);  // the file keeps its identity and times when it takes the name
  });
  dirty_ = false;
  if (written) write_feature_index(path_, *written, slices);
}

}  // namespace kelmar_sorter
