// Raw entry names of a zip's central directory. The zip library hands names out as C strings
// (with NUL characters turned into spaces), so a NUL hidden inside a stored name can only be seen
// in the raw bytes. Thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace kelmar_sorter {

// Reads `size` bytes at `offset` of the archive; nothing when out of range.
using ZipRangeReader = std::function<std::optional<std::string>(std::uint64_t offset, std::uint64_t size)>;

// Positions (in central directory order, as the zip library numbers entries) of the names that
// hold a NUL byte. An archive whose directory cannot be walked gives those found so far: the zip
// library then judges it.
std::set<std::uint64_t> zip_entries_with_nul_names(std::uint64_t archive_size, const ZipRangeReader& read);

}  // namespace kelmar_sorter
