// The process-wide SHA-256 cache of material files, shared by the copy workers and by undo.
// Keyed by (absolute path text, size, modification time in nanoseconds), so a file changed in
// place gets a new key; at most 8192 entries, least recently used dropped first. Thread-safe: two
// threads may compute the same digest at once, which does no harm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kelmar_sorter {

inline constexpr std::size_t HASH_CACHE_CAPACITY = 8192;

// Digest (64 lower-case hex digits) of the file at `path` ("~" expanded, made absolute, links
// not resolved). File errors are raised by kind (FileNotFoundError, IoError, ...).
std::string _hash(const std::filesystem::path& path);

// Digest of the file already open as `fd`, cached under `path` (absolute) and the descriptor's
// own size and time. For callers that opened the file without following links and must hash
// exactly what they opened. The descriptor's position is moved; it is not closed.
std::string _hash_open_file(const std::filesystem::path& path, int fd);

// Number of cached digests (for tests and diagnostics).
std::size_t hash_cache_size();

// Digest of a file read now, bypassing the cache (the verification of a fresh copy); or of the
// file open as `fd`, read from its start (the descriptor is not closed).
std::string _hash_uncached(const std::filesystem::path& path);
std::string _hash_uncached(const std::filesystem::path& path, int fd);
// Records a digest known to be the file's current content (a verified copy), so later lookups
// of that file need not read it again.
void _remember_hash(const std::filesystem::path& path, const std::string& digest);

// Files read for digests in this process; and emptying the cache (tests, benchmarks).
std::uint64_t material_hash_count();
void clear_hash_cache();

}  // namespace kelmar_sorter
