/*
 * Turns the list of record places in a cache file into a small text and back. The text opens with
 * a fixed line and a line made from the cache file's status, then gives one line per record.
 * Writing and parsing build that status line with the same function, so the two agree byte for
 * byte. Parsing stops at the first thing that does not fit, so a caller gets the whole list or
 * none of it.
 */
#include "kelmar_sorter/image_match/feature_index.hpp"

#include <charconv>
#include <unordered_set>

#include "kelmar_sorter/support/hashing.hpp"

namespace kelmar_sorter {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHead = "kelmar feature index 1\n";

// The file a header line names: size, modification time, volume and file number, and how many
// records follow.
std::string file_line(const FileStatus& file, std::size_t count) {
  return std::to_string(file.size) + " " + std::to_string(file.mtime_ns) + " " + std::to_string(file.device) + " " +
         std::to_string(file.file_index) + " " + std::to_string(count) + "\n";
}

// Reads the unsigned number at the front of `text` and the separator after it.
template <class Number>
bool take_number(std::string_view& text, Number& value, char separator) {
  // from_chars takes no leading space and reports a number too large for its type, so an oversized
  // length is refused, not cut down. Text that ends right after the digits fails too, and `text`
  // is shortened only on success.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() || *end != separator) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  return true;
}

}  // namespace

fs::path feature_index_path(const fs::path& cache_file) {
  // replace_extension changes the path it is called on, so it works on a copy.
  return fs::path(cache_file).replace_extension(".index");
}

// One line per record: offset, length, digest ("-" for none), the key's length in bytes, and the
// key (any bytes: a path may hold spaces or line breaks).
std::string feature_index_text(const FileStatus& cache_file, const std::vector<FeatureSlice>& slices) {
  std::string text(kHead);
  text += file_line(cache_file, slices.size());
  for (const FeatureSlice& slice : slices) {
    text += std::to_string(slice.offset) + " " + std::to_string(slice.length) + " " +
            (slice.sha256.empty() ? std::string("-") : slice.sha256) + " " + std::to_string(slice.key.size()) + " ";
    text += slice.key;
    text += "\n";
  }
  return text;
}

std::optional<std::vector<FeatureSlice>> parse_feature_index_text(std::string_view text, const FileStatus& cache_file) {
  if (!text.starts_with(kHead)) return std::nullopt;
  text.remove_prefix(kHead.size());
  std::size_t count = 0;
  // The count is not known yet, so a line built with count 0, such as "1000 5 2 77 0", is cut
  // after its last space. The text must begin with "1000 5 2 77 ", and the real count is read
  // next.
  const std::string expected = file_line(cache_file, 0);
  const std::string_view file_part = std::string_view(expected).substr(0, expected.rfind(' ') + 1);
  if (!text.starts_with(file_part)) return std::nullopt;
  text.remove_prefix(file_part.size());
  if (!take_number(text, count, '\n')) return std::nullopt;
  std::vector<FeatureSlice> slices;
  // The count comes from the text, so the reservation is bounded by the text's length: a count of
  // a billion in 7200 remaining bytes reserves 101 places.
  slices.reserve(std::min<std::size_t>(count, text.size() / 72 + 1));
  std::unordered_set<std::string_view> keys;
  const auto size = static_cast<std::uint64_t>(cache_file.size);
  for (std::size_t i = 0; i < count; ++i) {
    FeatureSlice slice;
    std::size_t key_length = 0;
    if (!take_number(text, slice.offset, ' ') || !take_number(text, slice.length, ' ')) return std::nullopt;
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view digest = text.substr(0, space);
    if (digest != "-" && !is_sha256_hex(digest)) return std::nullopt;
    if (digest != "-") slice.sha256 = std::string(digest);
    text.remove_prefix(space + 1);
    if (!take_number(text, key_length, ' ') || text.size() < key_length + 1 || text[key_length] != '\n') {
      return std::nullopt;
    }
    slice.key = std::string(text.substr(0, key_length));
    text.remove_prefix(key_length + 1);
    // Subtracting avoids the overflow that offset + length could have. In a file of 100 bytes,
    // offset 90 with length 11 is refused because 11 > 10.
    if (slice.length == 0 || slice.offset > size || slice.length > size - slice.offset) return std::nullopt;
    slices.push_back(std::move(slice));
  }
  if (!text.empty()) return std::nullopt;
  // The set holds views into the keys, so it is filled only once `slices` has stopped growing; a
  // reallocation would move short strings and leave the views dangling.
  for (const FeatureSlice& slice : slices) {
    if (!keys.insert(slice.key).second) return std::nullopt;
  }
  return slices;
}

std::optional<std::vector<FeatureSlice>> read_feature_index(const fs::path& cache_file, const FileStatus& status) {
  try {
    return parse_feature_index_text(read_file_bytes(feature_index_path(cache_file)), status);
  } catch (const std::exception&) {
    return std::nullopt;  // missing or unreadable: the cache file is read instead
  }
}

void write_feature_index(const fs::path& cache_file, const FileStatus& status,
                         const std::vector<FeatureSlice>& slices) {
  try {
    atomic_write_file(feature_index_path(cache_file), feature_index_text(status, slices));
  } catch (const std::exception&) {
  }
}

}  // namespace kelmar_sorter
