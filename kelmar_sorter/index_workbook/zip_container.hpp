// The zip container of an xlsx package: lists and reads its entries, and writes a new archive in
// which only the replaced entries are compressed anew while every other entry is copied as its
// stored, compressed bytes (same CRC, size and time). Not thread-safe per object; separate
// objects may be used on separate threads.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace kelmar_sorter {

class ZipContainer {
 public:
  // Opens the archive held in `bytes`; `what` names it in error texts (usually the file path).
  // Bytes that are not a zip archive: InvalidValueError.
  ZipContainer(std::string bytes, std::string what);
  ~ZipContainer();
  ZipContainer(const ZipContainer&) = delete;
  ZipContainer& operator=(const ZipContainer&) = delete;

  // Entry names in archive order.
  const std::vector<std::string>& names() const { return names_; }
  bool contains(std::string_view name) const;
  // The uncompressed bytes of an entry. Missing, damaged or oversized entries (declared or
  // actual size over `max_size`): InvalidValueError naming the entry.
  std::string read(std::string_view name, std::uint64_t max_size = MAX_ENTRY_SIZE) const;

  // Writes a new archive to `path` (which must not exist): the entries in their original order,
  // those in `replaced` with the new bytes, those in `removed` left out, the rest copied raw.
  // Entries of `replaced` that the archive lacks are appended. Failures: IoError, and nothing
  // stays at `path`.
  void write_to(const std::filesystem::path& path, const std::map<std::string, std::string>& replaced,
                const std::set<std::string>& removed) const;

  // The archive's bytes as they were read.
  const std::string& bytes() const { return bytes_; }

  // Parts larger than this are refused, so that a small crafted archive cannot exhaust memory:
  // no real index workbook comes near it (a sheet of 100,000 filled rows is about 20 MB).
  static constexpr std::uint64_t MAX_ENTRY_SIZE = 64ull << 20;
  // Shared strings hold each distinct text once; half the sheet's limit is still far above need.
  static constexpr std::uint64_t MAX_SHARED_STRINGS_SIZE = 32ull << 20;

 private:
  long long index_of(std::string_view name) const;
  std::string bytes_;
  std::string what_;
  zip* archive_ = nullptr;
  std::vector<std::string> names_;
  std::map<std::string, long long, std::less<>> index_;
};

}  // namespace kelmar_sorter
