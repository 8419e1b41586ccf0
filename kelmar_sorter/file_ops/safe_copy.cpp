#include "kelmar_sorter/file_ops/safe_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_copy.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"

namespace kelmar_sorter {
namespace {

struct HashKey {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const HashKey&) const = default;
};

struct HashKeyHasher {
  std::size_t operator()(const HashKey& key) const {
    return std::hash<std::string>()(key.path) ^ (std::hash<std::int64_t>()(key.size) * 31) ^
           (std::hash<std::int64_t>()(key.mtime_ns) * 131);
  }
};

// Least recently used entries leave first; lookups and stores hold the lock only briefly, the
// file is read outside it (two threads may digest one file at once, which does no harm).
class HashCache {
 public:
  bool get(const HashKey& key, std::string& digest) {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(key);
    if (it == map_.end()) return false;
    order_.splice(order_.begin(), order_, it->second);
    digest = it->second->second;
    return true;
  }
  void put(const HashKey& key, const std::string& digest) {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(key);
    if (it != map_.end()) {
      it->second->second = digest;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, digest);
    map_[key] = order_.begin();
    while (map_.size() > HASH_CACHE_CAPACITY) {
      map_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  void clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
    order_.clear();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<HashKey, std::string>> order_;
  std::unordered_map<HashKey, std::list<std::pair<HashKey, std::string>>::iterator, HashKeyHasher> map_;
};

HashCache& cache() {
  static HashCache instance;
  return instance;
}

std::atomic<std::uint64_t> g_hashes{0};

HashKey key_for(const fs::path& absolute) {
  struct stat info {};
  if (::stat(absolute.c_str(), &info) != 0) {
    const int err = errno;
    throw_for_errno(err, "无法读取文件: " + path_text(absolute) + ": " + std::strerror(err));
  }
  return HashKey{path_text(absolute), static_cast<std::int64_t>(info.st_size),
                 static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
}

// Reads in chunks of 1 MiB into SHA-256; the buffer is left uninitialised, since zeroing a
// megabyte per small photo would cost more than reading it.
std::string digest_file(const fs::path& path) {
  ++g_hashes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + std::strerror(err));
  }
  constexpr std::size_t kChunk = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
  Sha256 sha;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + std::strerror(err));
    }
    if (n == 0) break;
    sha.update(buffer.get(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return sha.hex_digest();
}

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw_for_errno(ec.value(), "无法创建文件夹: " + path_text(folder) + ": " + ec.message());
}

std::string compare_existing(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (!fs::is_regular_file(destination, ec) || _hash(destination) != _hash(source)) {
    throw FileExistsError("目标已存在但内容不同: " + path_text(destination));
  }
  return "already_identical";
}

fs::path resolve_links(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = resolve_path(expand_user(path));
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute : resolved;
}

}  // namespace

Json CopyEntry::to_json() const {
  Json out = Json::object();
  out["source"] = path_text(source);
  out["target"] = path_text(target);
  out["status"] = status;
  return out;
}

Json copy_entries_json(const std::vector<CopyEntry>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(entry.to_json());
  return out;
}

std::string _hash(const fs::path& path) {
  const fs::path absolute = resolve_path(expand_user(path));
  const HashKey key = key_for(absolute);
  std::string digest;
  if (cache().get(key, digest)) return digest;
  digest = digest_file(absolute);
  cache().put(key, digest);
  return digest;
}

std::uint64_t material_hash_count() { return g_hashes.load(); }

void clear_hash_cache() { cache().clear(); }

std::string _safe_copy(const fs::path& source, const fs::path& destination) {
  create_folder(destination.parent_path());
  std::error_code ec;
  if (fs::exists(fs::symlink_status(destination, ec))) return compare_existing(source, destination);

  const std::string source_digest = _hash(source);
  const fs::path temp = temporary_sibling(destination);
  copy_file_with_times(source, temp);
  bool placed = false;
  try {
    const std::string copy_digest = digest_file(temp);
    if (copy_digest != source_digest) {
      throw RuntimeError("复制后哈希不一致: " + path_text(source));
    }
    placed = rename_no_replace(temp, destination);
    if (placed) {
      // The verified digest is the destination's: undo and later runs need not read it again.
      cache().put(key_for(resolve_path(expand_user(destination))), copy_digest);
    }
  } catch (...) {
    fs::remove(temp, ec);
    throw;
  }
  if (!placed) {
    // Another writer created the name meanwhile: keep theirs, judge it like any existing file.
    fs::remove(temp, ec);
    return compare_existing(source, destination);
  }
  return "copied";
}

Json copy_files_to_review(const std::vector<fs::path>& files, const fs::path& review_dir) {
  const fs::path folder = resolve_links(review_dir);
  create_folder(folder);
  Json copied = Json::array();
  Json rejected = Json::array();
  for (const auto& given : files) {
    const fs::path source = resolve_links(given);
    std::error_code ec;
    if (!fs::is_regular_file(source, ec) || !_is_image_name(source)) {
      rejected.push_back(path_text(source));
      continue;
    }
    const fs::path target = folder / source.filename();
    copied.push_back(CopyEntry{source, target, _safe_copy(source, target)}.to_json());
  }
  Json out = Json::object();
  out["review_dir"] = path_text(folder);
  out["copied"] = std::move(copied);
  out["rejected"] = std::move(rejected);
  return out;
}

}  // namespace kelmar_sorter
