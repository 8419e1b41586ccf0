/*
 * Walks a zip's central directory through the caller's range reader and collects the positions of
 * names containing a NUL. It finds the end record in the archive's tail, follows the zip64 records
 * when the end record calls for them, then reads the directory once and steps through its entries.
 * Each read depends on offsets from the one before, and a mismatch ends the walk with what has
 * been found.
 */
#include "kelmar_sorter/updater/zip_names.hpp"

#include <algorithm>

namespace kelmar_sorter {
namespace {

std::uint64_t little(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::set<std::uint64_t> zip_entries_with_nul_names(std::uint64_t archive_size, const ZipRangeReader& read) {
  // End of central directory: 22 bytes plus a comment of at most 65535 bytes, at the end.
  std::set<std::uint64_t> found;
  const std::uint64_t tail_size = std::min<std::uint64_t>(archive_size, 22 + 65535);
  const auto tail = read(archive_size - tail_size, tail_size);
  // The size check also keeps the size() - 22 below from wrapping.
  if (!tail || tail->size() < 22) return found;
  std::size_t eocd = std::string::npos;
  // Searches backwards so the last signature wins. Testing before the decrement still lets index 0
  // be tried, as with a 22-byte tail, where i starts at 1.
  for (std::size_t i = tail->size() - 22 + 1; i-- > 0;) {
    if (tail->compare(i, 4, "PK\x05\x06") == 0) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return found;
  std::uint64_t entries = little(*tail, eocd + 10, 2);
  std::uint64_t directory_size = little(*tail, eocd + 12, 4);
  std::uint64_t directory_offset = little(*tail, eocd + 16, 4);
  const std::uint64_t eocd_offset = archive_size - tail_size + eocd;
  if ((entries == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) && eocd_offset >= 20) {
    // Zip64: the locator just before the end record points at the zip64 end record.
    const auto locator = read(eocd_offset - 20, 20);
    if (!locator || locator->compare(0, 4, "PK\x06\x07") != 0) return found;
    const auto record = read(little(*locator, 8, 8), 56);
    if (!record || record->compare(0, 4, "PK\x06\x06") != 0) return found;
    entries = little(*record, 32, 8);
    directory_size = little(*record, 40, 8);
    directory_offset = little(*record, 48, 8);
  }
  // A directory beyond 64 MiB (about 500,000 entries) is far over the entry limit anyway.
  if (directory_offset > archive_size || directory_size > archive_size - directory_offset ||
      directory_size > (64u << 20)) {
    // Comparing the offset first keeps archive_size - directory_offset from wrapping below zero.
    return found;
  }
  const auto directory = read(directory_offset, directory_size);
  if (!directory) return found;
  std::size_t at = 0;
  for (std::uint64_t n = 0; n < entries; ++n) {
    if (at + 46 > directory->size() || directory->compare(at, 4, "PK\x01\x02") != 0) return found;
    const std::size_t name_length = little(*directory, at + 28, 2);
    const std::size_t extra_length = little(*directory, at + 30, 2);
    const std::size_t comment_length = little(*directory, at + 32, 2);
    if (at + 46 + name_length > directory->size()) return found;
    // The search starts at the name, so a first NUL in the extra field or comment falls past the
    // limit, and so does npos.
    if (directory->find('\0', at + 46) < at + 46 + name_length) found.insert(n);
    at += 46 + name_length + extra_length + comment_length;
  }
  return found;
}

}  // namespace kelmar_sorter
