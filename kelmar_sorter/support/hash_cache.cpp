/*
 * Answers digest requests from a process-wide LRU map and reads a file only on a miss. A lookup
 * takes the file's status, builds the key from it, tries the cache, then hashes and stores; _hash
 * does this by path and _hash_open_file by descriptor. The _hash_uncached pair neither looks up
 * nor stores, while _remember_hash stores without reading. One mutex guards list and map together
 * and is not held while a file is hashed.
 */
#include "kelmar_sorter/support/hash_cache.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"

namespace kelmar_sorter {
namespace {

struct Key {
  std::string path;
  long long size = 0;
  long long mtime_ns = 0;
  bool operator==(const Key&) const = default;
};

// The different multipliers keep an equal size and time from cancelling each other out in the XOR.
struct KeyHash {
  std::size_t operator()(const Key& key) const {
    return std::hash<std::string>()(key.path) ^ (std::hash<long long>()(key.size) * 31) ^
           (std::hash<long long>()(key.mtime_ns) * 131);
  }
};

// LRU: the list holds keys, most recently used first; the map points into it.
class DigestCache {
 public:
  bool find(const Key& key, std::string& digest) {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(key);
    if (it == map_.end()) return false;
    // splice moves the list node without invalidating iterators, so the position held in the slot
    // stays right.
    order_.splice(order_.begin(), order_, it->second.position);
    digest = it->second.digest;
    return true;
  }

  void store(const Key& key, const std::string& digest) {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(key);
    if (it != map_.end()) {
      order_.splice(order_.begin(), order_, it->second.position);
      it->second.digest = digest;
      return;
    }
    // The key goes into the list first, because the slot needs an iterator to its node.
    order_.push_front(key);
    map_.emplace(key, Slot{digest, order_.begin()});
    while (map_.size() > HASH_CACHE_CAPACITY) {
      // The map entry goes first: back() is the key it is found by, and pop_back destroys that
      // key.
      map_.erase(order_.back());
      order_.pop_back();
    }
  }

  void clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
    order_.clear();
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  struct Slot {
    std::string digest;
    std::list<Key>::iterator position;
  };
  std::mutex mutex_;
  std::list<Key> order_;
  std::unordered_map<Key, Slot, KeyHash> map_;
};

DigestCache& cache() {
  static DigestCache instance;
  return instance;
}

[[noreturn]] void raise_file_error(int err, const fs::path& path) {
  throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + errno_text(err));
}

// Counted before reading, so a read that fails counts too; a cache hit does not.
std::atomic<std::uint64_t> g_digests{0};

std::string digest_of_descriptor(int fd, const fs::path& path) {
  ++g_digests;
  return sha256_open_file_hex(fd, path);
}

Key key_of(const fs::path& path, const FileStatus& st) {
  return Key{path_text(path), st.size, st.mtime_ns};
}

}  // namespace

std::string _hash_open_file(const fs::path& path, int fd) {
  const auto st = descriptor_status(fd);
  if (!st) raise_file_error(errno, path);
  const Key key = key_of(path, *st);
  std::string digest;
  if (cache().find(key, digest)) return digest;
  digest = digest_of_descriptor(fd, path);
  cache().store(key, digest);
  return digest;
}

std::string _hash(const fs::path& path) {
  const fs::path absolute = resolve_path(expand_user(path));
  int err = 0;
  const auto st = file_status(absolute, &err);
  if (!st) raise_file_error(err, absolute);
  // The key is fixed before the file is read. If a write in between changes size or time, the
  // digest sits under the old key and later lookups miss it.
  const Key key = key_of(absolute, *st);
  std::string digest;
  if (cache().find(key, digest)) return digest;
  const OpenFile file{open_file(absolute, OpenFor::read)};
  if (file.fd < 0) raise_file_error(errno, absolute);
  digest = digest_of_descriptor(file.fd, absolute);
  cache().store(key, digest);
  return digest;
}

std::size_t hash_cache_size() {
  return cache().size();
}

std::string _hash_uncached(const fs::path& path) {
  const OpenFile file{open_file(path, OpenFor::read)};
  if (file.fd < 0) raise_file_error(errno, path);
  return digest_of_descriptor(file.fd, path);
}

std::string _hash_uncached(const fs::path& path, int fd) {
  return digest_of_descriptor(fd, path);
}

void _remember_hash(const fs::path& path, const std::string& digest) {
  const fs::path absolute = resolve_path(expand_user(path));
  const auto st = file_status(absolute);
  // Without a status there is no key; skipping costs only a later read.
  if (!st) return;
  cache().store(key_of(absolute, *st), digest);
}

std::uint64_t material_hash_count() {
  return g_digests.load();
}

void clear_hash_cache() {
  cache().clear();
}

}  // namespace kelmar_sorter
