// Builds update packages whose entries come from every host system: the input chooses each
// entry's "made by" system, its external attributes (Unix mode and MS-DOS bits) and its name, and
// the inspection must never accept a link or special file, whatever host claims to have made it.
#include <zip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_files.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/updater/update_archive.hpp"

namespace {

struct Entry {
  std::uint8_t host = 0;
  std::uint32_t attributes = 0;
  std::string name;
};

// Each entry: 1 byte host, 4 bytes attributes (little-endian), 1 byte name length, the name.
std::vector<Entry> entries_of(const std::uint8_t* data, std::size_t size) {
  std::vector<Entry> entries;
  std::size_t at = 0;
  while (at + 6 <= size && entries.size() < 8) {
    Entry entry;
    entry.host = data[at];
    entry.attributes = static_cast<std::uint32_t>(data[at + 1]) | static_cast<std::uint32_t>(data[at + 2]) << 8 |
                       static_cast<std::uint32_t>(data[at + 3]) << 16 | static_cast<std::uint32_t>(data[at + 4]) << 24;
    const std::size_t length = std::min<std::size_t>(data[at + 5], size - at - 6);
    entry.name.assign(reinterpret_cast<const char*>(data + at + 6), length);
    at += 6 + length;
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool plain(std::uint32_t attributes) {
  const std::uint32_t type = (attributes >> 16) & 0170000;
  return (type == 0 || type == 0100000 || type == 0040000) && (attributes & 0x400) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<Entry> entries = entries_of(data, size);
  const auto path = kelmar_fuzz::scratch_dir("fuzz-update-archive-entries") / "package.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return 0;
  // The main executable, so that a package of plain entries can pass.
  const std::vector<std::string> names = [&] {
    std::vector<std::string> out{"Kelmar.exe"};
    for (const auto& entry : entries) out.push_back(entry.name);
    return out;
  }();
  std::vector<std::uint32_t> added;  // the attributes of the input's entries that went in
  for (std::size_t i = 0; i < names.size(); ++i) {
    zip_source_t* source = zip_source_buffer(archive, "x", 1, 0);
    const zip_int64_t index = source ? zip_file_add(archive, names[i].c_str(), source, ZIP_FL_ENC_RAW) : -1;
    if (index < 0) {
      if (source) zip_source_free(source);
      continue;
    }
    if (i > 0) {
      const Entry& entry = entries[i - 1];
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, entry.host, entry.attributes);
      added.push_back(entry.attributes);
    }
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return 0;
  }
  try {
    (void)kelmar_sorter::inspect_update_archive(path, "Kelmar.exe");
  } catch (const kelmar_sorter::Error&) {
    return 0;
  }
  // Accepted: every entry the input made is a plain file or folder.
  for (const std::uint32_t attributes : added) {
    if (!plain(attributes)) __builtin_trap();
  }
  return 0;
}
