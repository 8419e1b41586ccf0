// A cached feature record and its file form. Records are held as bytes (the 768 thumbnail and
// 1536 signature values as uint8), not as JSON nodes, so a cache of tens of thousands of photos
// stays in tens of megabytes. Values of another shape than ours (a foreign or damaged record) are
// kept as JSON text under their key and written back as they came. Pure data; thread-safe to read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelmar_sorter/image_match/fingerprints.hpp"

namespace kelmar_sorter {

struct FeatureRecord {
  bool has_sha256 = false;
  bool has_ahash = false;
  bool has_phash = false;
  bool has_pixels = false;
  bool has_content_gray = false;
  std::string sha256;
  std::uint64_t ahash = 0;
  std::uint64_t phash = 0;
  std::array<std::uint8_t, THUMBNAIL_VALUES> pixels{};
  std::array<std::uint8_t, CONTENT_SIGNATURE_PIXELS> content_gray{};
  // Keys whose values are not of our shape, in file order, with their values as JSON text.
  std::vector<std::pair<std::string, std::string>> other;

  // Hashes present, thumbnail of 768 and signature of 1536 values.
  bool complete() const { return has_ahash && has_phash && has_pixels && has_content_gray; }
  bool has_digest() const { return has_sha256 && !sha256.empty(); }
  void set_sha256(std::string digest);
  void set_bundle(const FeatureBundle& bundle);
  void drop_other(std::string_view key);
};

using FeatureRecordPtr = std::shared_ptr<const FeatureRecord>;
using FeatureEntries = std::vector<std::pair<std::string, FeatureRecordPtr>>;

// Where one record of a cache file lies, for reading it when it is first asked for: an archive's
// cache holds ten kilobytes of text per photo, and a run needs only some of the records.
struct FeatureSlice {
  std::string key;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::string sha256;  // when the record states its digest plainly: first, once, 64 hex digits
};

// The cache file text: {"schema_version": 1, "entries": {key: record, ...}} on one line with the
// separators ", " and ": ", non-ASCII written as itself, hashes as exact unsigned integers.
std::string write_feature_cache_text(const FeatureEntries& entries);
// The same text handed to `sink` in pieces of about a megabyte, so that saving a large cache
// never holds the whole text; with `slices`, where each record was written.
void write_feature_cache_text(const FeatureEntries& entries, const std::function<void(std::string_view)>& sink,
                              std::vector<FeatureSlice>* slices = nullptr);

// Entries of a cache file text in file order (a repeated key keeps its first place and its last
// value). Text that is not such a document (invalid JSON, an array, `entries` not an object)
// raises InvalidValueError; entries whose value is not an object are skipped.
FeatureEntries parse_feature_cache_text(std::string_view text);

// The two readers behind it. The fast one takes only files of the shape this program writes
// (records of our five keys with values of our types) and declines anything else with nothing;
// the full one reads every document. Where the fast one answers, both give the same entries.
std::optional<FeatureEntries> _parse_feature_cache_text_fast(std::string_view text);
FeatureEntries _parse_feature_cache_text_full(std::string_view text);

// The records of a cache file of the shape this program writes, found by reading `fd` once in
// pieces of a few megabytes (the records are not parsed); a repeated key keeps its first place
// and its last record. None for any other text, which the caller then reads whole; a record
// whose text later turns out not to be one is the caller's to drop.
std::optional<std::vector<FeatureSlice>> _slice_feature_cache_file(int fd);

// One record's text as a slice gives it; InvalidValueError when it is not a JSON object.
FeatureRecord _parse_feature_record_text(std::string_view text);

}  // namespace kelmar_sorter
