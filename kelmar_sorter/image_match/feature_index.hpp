// Where the records of a feature cache file lie, kept beside it in ".kelmar-image-feature-cache.index":
// an archive's cache file is hundreds of megabytes, and finding its records means reading all of
// it, while a run on an unchanged archive needs the place and digest of each record and little
// else. The index names the cache file it was made for by size, modification time and identity
// (volume and file number); it is taken only for that file, so a cache replaced by any writer
// (or by an older version of this program, which writes no index) is found by reading it again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmar_sorter/image_match/feature_record.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {

// The index file of a cache file: the same name with ".index" for its extension.
std::filesystem::path feature_index_path(const std::filesystem::path& cache_file);

std::string feature_index_text(const FileStatus& cache_file, const std::vector<FeatureSlice>& slices);
// The slices when `text` is an index made for exactly `cache_file` and holds nothing impossible
// for it (a record past its end, a key twice, a digest that is not 64 lowercase hex digits).
std::optional<std::vector<FeatureSlice>> parse_feature_index_text(std::string_view text, const FileStatus& cache_file);

// Reads the index of `cache_file` (described by `status`); none when missing, damaged or made for
// another file.
std::optional<std::vector<FeatureSlice>> read_feature_index(const std::filesystem::path& cache_file,
                                                            const FileStatus& status);
// Writes it atomically. A failure leaves at most an index of an older file, which is not taken,
// so it is not reported: the next load reads the cache file itself.
void write_feature_index(const std::filesystem::path& cache_file, const FileStatus& status,
                         const std::vector<FeatureSlice>& slices);

}  // namespace kelmar_sorter
