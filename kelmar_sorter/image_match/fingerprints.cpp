/*
 * Reduces a photo to small fingerprints (two bit hashes, a tiny colour thumbnail and a grey
 * signature of the cropped subject) and measures how far such values lie apart. The bundle
 * functions decode once and derive all four values from that one image, while the single-value
 * functions decode again at their own sizes. Functions that take a path read the file first, then
 * decode inside a wrapper that adds the path to errors. The comparison functions work on the given
 * values alone, and the one piece of shared state is a mutex-guarded store of cosine tables.
 */
#include "kelmar_sorter/image_match/fingerprints.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_bytes.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/resample.hpp"
#include "kelmar_sorter/support/images/transform.hpp"

namespace kelmar_sorter {
namespace {

using images::Image;

// Bit i set when value i ≥ the mean of all values.
std::uint64_t mean_bits(const Image& grey) {
  // At most 64 values may come in, because a shift by 64 or more is undefined; callers resize to 8
  // by 8 or less first. An empty image skips both loops and gives 0.
  const std::size_t n = grey.byte_size();
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += grey.data()[i];
  const double mean = static_cast<double>(sum) / static_cast<double>(n);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Values 10, 20, 30, 40 have mean 25, so bits 2 and 3 are set and the result is 12. In a flat
    // image every value equals the mean, so every bit is set.
    if (grey.data()[i] >= mean) bits |= std::uint64_t{1} << i;
  }
  return bits;
}

// Crops the grey frame to its content (pixels < 248) plus a margin, so that the signature does not
// depend on how much near-white background surrounds the subject.
Image content_crop(const Image& grey) {
  // The box starts inside out so that the first content row sets all four edges; right and bottom
  // are exclusive.
  int left = grey.width(), top = grey.height(), right = -1, bottom = -1;
  for (int y = 0; y < grey.height(); ++y) {
    const std::uint8_t* row = grey.row(y);
    int first = -1, last = -1;
    for (int x = 0; x < grey.width(); ++x) {
      if (row[x] < 248) {
        first = x;
        break;
      }
    }
    if (first < 0) continue;
    // Stops at `first` at the latest, which is known to be content, so `last` is always found.
    for (int x = grey.width() - 1; x >= first; --x) {
      if (row[x] < 248) {
        last = x;
        break;
      }
    }
    left = std::min(left, first);
    right = std::max(right, last + 1);
    if (top > y) top = y;
    bottom = y + 1;
  }
  // No row had content: the whole frame is used, since there is no box to crop to.
  if (right < 0) return grey.clone();
  // The margin is a fortieth of the longer side, but at least 4 pixels: content 200 by 120 gets 5,
  // content 100 by 80 gets 4. The crop below clamps it to the frame.
  const int pad = std::max(4, static_cast<int>(std::floor(std::max(right - left, bottom - top) * 0.025)));
  return images::crop(grey, {std::max(0, left - pad), std::max(0, top - pad), std::min(grey.width(), right + pad),
                             std::min(grey.height(), bottom + pad)});
}

// Runs `fn` and rethrows these three error types as the same type with the path appended, so
// callers can still tell them apart. Other exceptions pass through unchanged.
template <class Fn>
auto with_path(const std::filesystem::path& path, Fn fn) {
  try {
    return fn();
  } catch (const images::DecompressionBombError& e) {
    throw images::DecompressionBombError(std::string(e.what()) + ": " + path_text(path));
  } catch (const InvalidValueError& e) {
    throw InvalidValueError(std::string(e.what()) + ": " + path_text(path));
  } catch (const IoError& e) {
    throw IoError(std::string(e.what()) + ": " + path_text(path));
  }
}

}  // namespace

std::string _sha256(const std::filesystem::path& path) {
  return sha256_file_hex(path);
}

FeatureBundle _visual_feature_bundle_from_bytes(std::string_view bytes) {
  const Image colour = images::to_rgb(images::decode_upright(bytes, {images::HintMode::rgb, 128, 192}));
  const Image grey = images::grey_of(colour);
  FeatureBundle bundle;
  bundle.ahash = mean_bits(images::resize(grey, 8, 8));
  // Both hashes see the whole grey frame; only the signature below is taken from the content crop.
  const Image sample = images::resize(grey, PHASH_SAMPLE_SIZE, PHASH_SAMPLE_SIZE);
  bundle.phash = _perceptual_hash_from_gray_pixels({sample.data(), sample.byte_size()}, PHASH_SAMPLE_SIZE, PHASH_SIZE);
  const Image thumb = images::resize(colour, 16, 16);
  // The copy length is the size of the destination, so the thumbnail must hold as many bytes: 16 ×
  // 16 × 3 = 768. Changing either size means changing both.
  std::memcpy(bundle.pixels.data(), thumb.data(), bundle.pixels.size());
  const Image signature = images::resize(content_crop(grey), CONTENT_SIGNATURE_SIZE[0], CONTENT_SIGNATURE_SIZE[1]);
  std::memcpy(bundle.content_gray.data(), signature.data(), bundle.content_gray.size());
  return bundle;
}

FeatureBundle _visual_feature_bundle(const std::filesystem::path& path) {
  const FileBytes bytes = read_whole_file(path);
  return with_path(path, [&] { return _visual_feature_bundle_from_bytes(bytes); });
}

std::uint64_t _average_hash(const std::filesystem::path& path, int size) {
  // One bit per cell has to fit into 64 bits, hence at most 8 by 8.
  if (size < 1 || size > 8) throw InvalidValueError("average hash size must be 1..8");
  const FileBytes bytes = read_whole_file(path);
  return with_path(path, [&] {
    const int side = std::max(32, 4 * size);
    Image grey = images::to_grey(images::decode_upright(bytes, {images::HintMode::grey, side, side}));
    return mean_bits(images::resize(grey, size, size));
  });
}

std::vector<int> _thumbnail_rgb(const std::filesystem::path& path, int size) {
  if (size < 1) throw InvalidValueError("thumbnail size must be positive");
  const FileBytes bytes = read_whole_file(path);
  return with_path(path, [&] {
    const int side = std::max(64, 4 * size);
    Image rgb = images::to_rgb(images::decode_upright(bytes, {images::HintMode::rgb, side, side}));
    const Image thumb = images::resize(rgb, size, size);
    return std::vector<int>(thumb.data(), thumb.data() + thumb.byte_size());
  });
}

// Looks the table up by (length, count) and builds it on a miss. Callers share ownership, so a
// table dropped from the memo lives on while someone still uses it.
std::shared_ptr<const DctBasis> _dct_basis(int length, int count) {
  static std::mutex mutex;
  static std::deque<std::pair<std::pair<int, int>, std::shared_ptr<const DctBasis>>> memo;  // most recent last
  const std::pair<int, int> key{length, count};
  {
    std::lock_guard lock(mutex);
    for (auto it = memo.begin(); it != memo.end(); ++it) {
      if (it->first == key) {
        // Copied before the erase, which destroys the entry; appending it again marks it as most
        // recently used.
        auto found = it->second;
        memo.erase(it);
        memo.emplace_back(key, found);
        return found;
      }
    }
  }
  // Built without holding the lock, so other threads' lookups need not wait for the cosines.
  // Threads that miss the same key together each build an equal table.
  auto table = std::make_shared<DctBasis>(static_cast<std::size_t>(std::max(count, 0)),
                                          std::vector<double>(static_cast<std::size_t>(std::max(length, 0))));
  const double step = M_PI / length;
  for (int k = 0; k < count; ++k) {
    // Row 0 is all ones, which makes coefficient (0, 0) the plain sum of the pixels. No scaling
    // factors are applied.
    for (int n = 0; n < length; ++n) (*table)[k][n] = std::cos(step * (n + 0.5) * k);
  }
  std::lock_guard lock(mutex);
  memo.emplace_back(key, table);
  // The front is the least recently used entry, because hits move to the back.
  if (memo.size() > 16) memo.pop_front();
  return table;
}

std::uint64_t _perceptual_hash_from_gray_pixels(std::span<const std::uint8_t> pixels, int image_size, int hash_size) {
  // Unusable arguments give 0, but so does an all-black image, so 0 alone does not prove a
  // failure.
  if (image_size <= 0 || hash_size <= 0 || hash_size > 8) return 0;
  const std::size_t n = static_cast<std::size_t>(image_size);
  if (pixels.size() != n * n) return 0;
  const auto basis = _dct_basis(image_size, hash_size);
  const std::size_t k = static_cast<std::size_t>(hash_size);
  // Coefficient (u, v) = Σ_y Σ_x pixel(x, y) · cos_u(y) · cos_v(x), summed in that order. All
  // k × k sums advance together over the pixels, each in the same order as on its own (the same
  // rounding, so the same bits), which lets the k sums of one u run side by side in vector lanes.
  std::vector<double> across(n * k);  // across[x * k + v] = cos_v(x)
  for (std::size_t v = 0; v < k; ++v) {
    for (std::size_t x = 0; x < n; ++x) across[x * k + v] = (*basis)[v][x];
  }
  std::vector<double> coefficients(k * k, 0.0);
  for (std::size_t y = 0; y < n; ++y) {
    const std::uint8_t* row = pixels.data() + y * n;
    for (std::size_t x = 0; x < n; ++x) {
      const double* cv = &across[x * k];
      for (std::size_t u = 0; u < k; ++u) {
        // The pixel is multiplied by cos_u before cos_v; another grouping could round differently
        // and flip a bit near the median.
        const double weighted = row[x] * (*basis)[u][y];
        double* f = &coefficients[u * k];
        for (std::size_t v = 0; v < k; ++v) f[v] += weighted * cv[v];
      }
    }
  }
  // Coefficient 0 only reflects overall brightness and would distort the median, so it is left out
  // here, though it still gets its bit below. For an 8 by 8 hash 63 values remain and the median
  // is rest[31].
  std::vector<double> rest(coefficients.begin() + 1, coefficients.end());
  std::sort(rest.begin(), rest.end());
  double median = 0.0;
  if (!rest.empty()) {
    const std::size_t mid = rest.size() / 2;
    median = rest.size() % 2 ? rest[mid] : (rest[mid - 1] + rest[mid]) / 2.0;
  }
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < coefficients.size(); ++i) {
    // Strictly greater, so values equal to the median leave their bit clear. Coefficient (u, v)
    // lands on bit u × k + v: (2, 3) with k = 8 is bit 19.
    if (coefficients[i] > median) bits |= std::uint64_t{1} << i;
  }
  return bits;
}

int _hamming(std::uint64_t left, std::uint64_t right) {
  return std::popcount(left ^ right);
}

double _mean_absolute_rgb_distance(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right) {
  // Inputs that cannot be compared get the largest possible distance, so they never look alike.
  if (left.size() != right.size() || left.empty()) return 255.0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < left.size(); ++i)
    total += static_cast<std::uint64_t>(std::abs(int(left[i]) - int(right[i])));
  return static_cast<double>(total) / static_cast<double>(left.size());
}

double _mean_absolute_gray_distance(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right) {
  return _mean_absolute_rgb_distance(left, right);
}

// Pearson correlation: subtracting each side's mean and dividing by the norms cancels brightness
// and contrast, so 10, 20, 30 against 110, 120, 130 gives about 1.
double _gray_correlation(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right) {
  if (left.size() != right.size() || left.empty()) return 0.0;
  const double count = static_cast<double>(left.size());
  double sum_l = 0.0, sum_r = 0.0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    sum_l += left[i];
    sum_r += right[i];
  }
  const double mean_l = sum_l / count, mean_r = sum_r / count;
  double dot = 0.0, norm_l = 0.0, norm_r = 0.0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double a = left[i] - mean_l, b = right[i] - mean_r;
    dot += a * b;
    norm_l += a * a;
    norm_r += b * b;
  }
  norm_l = std::sqrt(norm_l);
  norm_r = std::sqrt(norm_r);
  // A flat side has no variation to correlate and would divide by zero. Two identical flat images
  // therefore score 0, not 1.
  if (norm_l == 0.0 || norm_r == 0.0) return 0.0;
  return dot / (norm_l * norm_r);
}

}  // namespace kelmar_sorter
