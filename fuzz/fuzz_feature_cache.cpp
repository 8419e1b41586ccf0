// Feeds arbitrary bytes as the image feature cache file, through the text reader and through the
// cache that loads it. What the reader accepts must write out as text it reads back to the same
// entries (the writer's text is a fixed point), and the cache must hold every distinct key. A file
// of our own shape is only indexed at first, so a damaged record in it leaves the others loaded;
// each record the index found is then read as the cache would read it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_files.hpp"
#include "kelmar_sorter/image_match/feature_cache.hpp"
#include "kelmar_sorter/image_match/feature_record.hpp"
#include "kelmar_sorter/support/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelmar_sorter;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FeatureEntries entries;
  bool parsed = true;
  try {
    entries = parse_feature_cache_text(text);
  } catch (const Error&) {
    parsed = false;
  }
  if (parsed) {
    const std::string written = write_feature_cache_text(entries);
    FeatureEntries again;
    try {
      again = parse_feature_cache_text(written);
    } catch (const Error&) {
      __builtin_trap();  // our own text must read back
    }
    if (again.size() != entries.size() || write_feature_cache_text(again) != written) __builtin_trap();
  }
  const auto path = kelmar_fuzz::scratch_dir("fuzz-feature-cache") / IMAGE_FEATURE_CACHE_NAME;
  kelmar_fuzz::write_scratch(path, text);
  const ImageFeatureCache cache(path);
  if (parsed && cache.size() != entries.size()) __builtin_trap();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::optional<std::vector<FeatureSlice>> slices;
  try {
    slices = _slice_feature_cache_file(fd);
  } catch (const Error&) {
  }
  ::close(fd);
  if (!slices) return 0;
  if (parsed && slices->size() != entries.size()) __builtin_trap();
  for (const auto& slice : *slices) {
    try {
      const FeatureRecord record = _parse_feature_record_text(text.substr(slice.offset, slice.length));
      if (!slice.sha256.empty() && record.sha256 != slice.sha256) __builtin_trap();  // the shortcut agrees
    } catch (const Error&) {
    }
  }
  return 0;
}
