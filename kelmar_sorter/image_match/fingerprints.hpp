// Fingerprints of photos for "is this the same picture?": the SHA-256 of the bytes for exact
// copies and four small visual features (average hash, DCT perceptual hash, 16×16 colour
// thumbnail, cropped 32×48 grey content signature) for recompressed copies, with their distances.
// Pure functions of the file content; thread-safe (the DCT table memo is locked).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelmar_sorter/support/images/image_suffixes.hpp"

namespace kelmar_sorter {

inline constexpr int PHASH_SIZE = 8;
inline constexpr int PHASH_SAMPLE_SIZE = 32;
inline constexpr int PHASH_PIXELS = 64;
inline constexpr std::array<int, 2> CONTENT_SIGNATURE_SIZE = {32, 48};  // width, height
inline constexpr int CONTENT_SIGNATURE_PIXELS = 1536;
inline constexpr int THUMBNAIL_VALUES = 768;

struct FeatureBundle {
  std::uint64_t ahash = 0;
  std::uint64_t phash = 0;
  std::array<std::uint8_t, THUMBNAIL_VALUES> pixels{};                // 16×16 RGB, row-major
  std::array<std::uint8_t, CONTENT_SIGNATURE_PIXELS> content_gray{};  // 32 wide × 48 high
};

// 64 lower-case hex digits of the file's SHA-256, read in chunks of 1 MiB.
std::string _sha256(const std::filesystem::path& path);

// All four visual features from one decode of the file (or of its bytes).
FeatureBundle _visual_feature_bundle(const std::filesystem::path& path);
FeatureBundle _visual_feature_bundle_from_bytes(std::string_view bytes);

// Standalone average hash (size ≤ 8, size² bits) and colour thumbnail (3·size² values), each from
// its own decode.
std::uint64_t _average_hash(const std::filesystem::path& path, int size = 8);
std::vector<int> _thumbnail_rgb(const std::filesystem::path& path, int size = 16);

// DCT hash of image_size² grey values (0 when the count is wrong); hash_size ≤ 8.
std::uint64_t _perceptual_hash_from_gray_pixels(std::span<const std::uint8_t> pixels, int image_size = 32,
                                                int hash_size = 8);

// `count` rows of `length` cosines cos((π / length) · (n + 0.5) · k); memoised (16 argument pairs).
using DctBasis = std::vector<std::vector<double>>;
std::shared_ptr<const DctBasis> _dct_basis(int length, int count);

int _hamming(std::uint64_t left, std::uint64_t right);

// Mean of |left_i − right_i| over the values; 255.0 when the lengths differ or are zero.
double _mean_absolute_rgb_distance(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right);
double _mean_absolute_gray_distance(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right);
// Pearson correlation in −1…1; 0.0 for different lengths, empty lists or a constant list.
double _gray_correlation(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right);

}  // namespace kelmar_sorter
