#include "kelmar_sorter/support/images/resample.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelmar_sorter::images {
namespace {

constexpr int kPrecisionBits = 32 - 8 - 2;

double bicubic(double x) {
  constexpr double a = -0.5;
  if (x < 0.0) x = -x;
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
  if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
  return 0.0;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x = x * M_PI;
  return std::sin(x) / x;
}

double lanczos(double x) {
  if (-3.0 <= x && x < 3.0) return sinc(x) * sinc(x / 3);
  return 0.0;
}

struct Coefficients {
  int ksize = 0;
  std::vector<int> bounds;       // per output: first source index, count
  std::vector<std::int32_t> kk;  // per output: ksize fixed-point weights
};

Coefficients precompute(int in_size, double in0, double in1, int out_size, Filter filter) {
  double (*fn)(double) = filter == Filter::bicubic ? bicubic : lanczos;
  const double filter_support = filter == Filter::bicubic ? 2.0 : 3.0;
  const double scale = (in1 - in0) / out_size;
  const double filterscale = scale < 1.0 ? 1.0 : scale;
  const double support = filter_support * filterscale;
  Coefficients c;
  c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.bounds.resize(static_cast<std::size_t>(out_size) * 2);
  c.kk.assign(static_cast<std::size_t>(out_size) * c.ksize, 0);
  std::vector<double> k(static_cast<std::size_t>(c.ksize));
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = in0 + (xx + 0.5) * scale;
    const double ss = 1.0 / filterscale;
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      const double w = fn((x + xmin - center + 0.5) * ss);
      k[x] = w;
      ww += w;
    }
    for (int x = 0; x < xmax; ++x) {
      if (ww != 0.0) k[x] /= ww;
      const double v = k[x] * (1 << kPrecisionBits);
      c.kk[static_cast<std::size_t>(xx) * c.ksize + x] = static_cast<std::int32_t>(k[x] < 0 ? -0.5 + v : 0.5 + v);
    }
    c.bounds[2 * xx] = xmin;
    c.bounds[2 * xx + 1] = std::max(xmax, 0);
  }
  return c;
}

inline std::uint8_t clip8(std::int64_t in) {
  const std::int64_t v = in >> kPrecisionBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The horizontal pass's weights in the shape its dot products want. Each weight w is split into
// w = hi · 2048 + lo with both halves in 16 bits, so that the products pair up in the processor's
// 16-bit multiply-add (twice the lanes of a 32-bit multiply) and the sum stays exact: the halves'
// sums recombine to the very integer the 32-bit sum gives. Each window is also widened with zero
// weights to a whole number of vector steps where the row allows, so no output ends in a scalar
// tail.
struct RowWeights {
  static constexpr int kStep = 16;
  int ksize = 0;            // weights per output, a multiple of kStep
  std::vector<int> bounds;  // per output: first source index, count (both possibly widened)
  std::vector<std::int16_t> hi, lo;

  RowWeights(const Coefficients& c, int in_size, int out_size) {
    ksize = (c.ksize + kStep - 1) / kStep * kStep;
    bounds.resize(static_cast<std::size_t>(out_size) * 2);
    hi.assign(static_cast<std::size_t>(out_size) * ksize, 0);
    lo.assign(hi.size(), 0);
    for (int xx = 0; xx < out_size; ++xx) {
      const int xmin = c.bounds[2 * xx], count = c.bounds[2 * xx + 1];
      const int wide = std::min((count + kStep - 1) / kStep * kStep, in_size);
      const int first = std::max(0, std::min(xmin, in_size - wide));
      bounds[2 * xx] = first;
      bounds[2 * xx + 1] = wide;  // never less than count: count ≤ in_size
      for (int x = 0; x < count; ++x) {
        const std::int32_t w = c.kk[static_cast<std::size_t>(xx) * c.ksize + x];
        const std::size_t at = static_cast<std::size_t>(xx) * ksize + (xmin - first) + x;
        hi[at] = static_cast<std::int16_t>(w >> 11);
        lo[at] = static_cast<std::int16_t>(w & 2047);
      }
    }
  }
};

// Σ p[x] · (hi[x] · 2048 + lo[x]), written so that the compiler vectorises it with 16-bit
// multiply-adds (integer sums are exact in any order).
inline std::int32_t dot(const std::uint8_t* __restrict p, const std::int16_t* __restrict hi,
                        const std::int16_t* __restrict lo, int n) {
  std::int32_t high = 0, low = 0;
  for (int x = 0; x < n; ++x) {
    const std::int16_t v = p[x];
    high += v * hi[x];
    low += v * lo[x];
  }
  return high * 2048 + low;
}

void horizontal_plane_portable(std::uint8_t* dst, int step, const std::uint8_t* plane, const RowWeights& w,
                               int out_width) {
  for (int xx = 0; xx < out_width; ++xx) {
    const int first = w.bounds[2 * xx], count = w.bounds[2 * xx + 1];
    const std::size_t at = static_cast<std::size_t>(xx) * w.ksize;
    dst[static_cast<std::size_t>(xx) * step] =
        clip8((1 << (kPrecisionBits - 1)) + dot(plane + first, &w.hi[at], &w.lo[at], count));
  }
}

#if defined(__x86_64__)
// The same dot product in 16 lanes at a time: both halves' sums are combined lane by lane before
// the one horizontal sum per output (in the compiler's version, each half has its own), which
// matters because most windows are only a few vector steps long. Lanes wrap modulo 2^32 like the
// 32-bit sum they add up to, and that sum fits.
__attribute__((target("avx2"))) inline std::int32_t dot_avx2(const std::uint8_t* p, const std::int16_t* hi,
                                                             const std::int16_t* lo, int n) {
  __m256i high = _mm256_setzero_si256(), low = _mm256_setzero_si256();
  int x = 0;
  for (; x + RowWeights::kStep <= n; x += RowWeights::kStep) {
    const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x)));
    high = _mm256_add_epi32(high, _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + x))));
    low = _mm256_add_epi32(low, _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + x))));
  }
  const __m256i both = _mm256_add_epi32(_mm256_slli_epi32(high, 11), low);
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  // Only where a row is narrower than a widened window.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum)) +
                                   static_cast<std::uint32_t>(dot(p + x, hi + x, lo + x, n - x)));
}

__attribute__((target("avx2"))) void horizontal_plane_avx2(std::uint8_t* dst, int step, const std::uint8_t* plane,
                                                           const RowWeights& w, int out_width) {
  for (int xx = 0; xx < out_width; ++xx) {
    const int first = w.bounds[2 * xx], count = w.bounds[2 * xx + 1];
    const std::size_t at = static_cast<std::size_t>(xx) * w.ksize;
    dst[static_cast<std::size_t>(xx) * step] =
        clip8((1 << (kPrecisionBits - 1)) + dot_avx2(plane + first, &w.hi[at], &w.lo[at], count));
  }
}
#endif

// One row of the horizontal pass over one channel plane, written to dst[0], dst[step], ...; the
// processor's widest variant is chosen once.
void horizontal_plane(std::uint8_t* dst, int step, const std::uint8_t* plane, const RowWeights& w, int out_width) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return horizontal_plane_avx2(dst, step, plane, w, out_width);
#endif
  horizontal_plane_portable(dst, step, plane, w, out_width);
}

// target_clones chooses its variant through an ELF indirect function; a Windows executable has
// none, and there the default variant alone serves.
#if defined(__ELF__)
#define KELMAR_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KELMAR_AVX2_CLONES
#endif

// Interleaved pixels of a row into one plane per channel, so that every output value of the
// horizontal pass is a contiguous dot product. Fixed channel counts let each loop vectorise.
KELMAR_AVX2_CLONES void split_planes(const std::uint8_t* __restrict src, int channels, int width,
                                     std::uint8_t* __restrict planes) {
  std::uint8_t* __restrict p0 = planes;
  std::uint8_t* __restrict p1 = planes + width;
  std::uint8_t* __restrict p2 = planes + 2 * static_cast<std::size_t>(width);
  if (channels == 3) {
    for (int x = 0; x < width; ++x) {
      p0[x] = src[3 * x];
      p1[x] = src[3 * x + 1];
      p2[x] = src[3 * x + 2];
    }
    return;
  }
  std::uint8_t* __restrict p3 = planes + 3 * static_cast<std::size_t>(width);
  for (int x = 0; x < width; ++x) {
    p0[x] = src[4 * x];
    p1[x] = src[4 * x + 1];
    p2[x] = src[4 * x + 2];
    p3[x] = src[4 * x + 3];
  }
}

template <int C>
void horizontal(Image& out, const Image& in, int offset, const Coefficients& c) {
  const RowWeights w(c, in.width(), out.width());
  std::vector<std::uint8_t> planes(C > 1 ? static_cast<std::size_t>(in.width()) * C : 0);
  for (int yy = 0; yy < out.height(); ++yy) {
    const std::uint8_t* src = in.row(yy + offset);
    std::uint8_t* dst = out.row(yy);
    if constexpr (C == 1) {
      horizontal_plane(dst, 1, src, w, out.width());
    } else {
      split_planes(src, C, in.width(), planes.data());
      for (int ch = 0; ch < C; ++ch) {
        horizontal_plane(dst + ch, C, planes.data() + static_cast<std::size_t>(ch) * in.width(), w, out.width());
      }
    }
  }
}

template <int C>
void vertical(Image& out, const Image& in, const Coefficients& c, int shift) {
  const int row_len = out.width() * C;
  std::vector<std::int32_t> acc(static_cast<std::size_t>(row_len));
  for (int yy = 0; yy < out.height(); ++yy) {
    const int ymin = c.bounds[2 * yy] - shift, ymax = c.bounds[2 * yy + 1];
    const std::int32_t* k = &c.kk[static_cast<std::size_t>(yy) * c.ksize];
    std::fill(acc.begin(), acc.end(), 1 << (kPrecisionBits - 1));
    // Row-wise accumulation: same sums in the same order per value, friendlier to the cache.
    for (int y = 0; y < ymax; ++y) {
      const std::uint8_t* src = in.row(y + ymin);
      const std::int32_t w = k[y];
      for (int i = 0; i < row_len; ++i) acc[i] += src[i] * w;
    }
    std::uint8_t* dst = out.row(yy);
    for (int i = 0; i < row_len; ++i) dst[i] = clip8(acc[i]);
  }
}

template <int C>
Image resample(const Image& in, int width, int height, Filter filter, const SourceBox& box) {
  const bool need_h = width != in.width() || box[0] != 0 || box[2] != width;
  const bool need_v = height != in.height() || box[1] != 0 || box[3] != height;
  const Coefficients ch = precompute(in.width(), box[0], box[2], width, filter);
  const Coefficients cv = precompute(in.height(), box[1], box[3], height, filter);
  const int ybox_first = cv.bounds[0];
  const int ybox_last =
      cv.bounds[static_cast<std::size_t>(height) * 2 - 2] + cv.bounds[static_cast<std::size_t>(height) * 2 - 1];
  if (need_h) {
    Image temp(width, ybox_last - ybox_first, C);
    horizontal<C>(temp, in, ybox_first, ch);
    if (!need_v) return temp;
    Image out(width, height, C);
    vertical<C>(out, temp, cv, ybox_first);
    return out;
  }
  if (need_v) {
    Image out(in.width(), height, C);
    vertical<C>(out, in, cv, 0);
    return out;
  }
  return in.clone();
}

inline std::uint8_t muldiv255(unsigned a, unsigned b) {
  const unsigned tmp = a * b + 128;
  return static_cast<std::uint8_t>(((tmp >> 8) + tmp) >> 8);
}

Image premultiply(const Image& in) {
  Image out = in.clone();
  const std::size_t n = static_cast<std::size_t>(in.width()) * in.height();
  std::uint8_t* p = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = p[4 * i + 3];
    for (int k = 0; k < 3; ++k) p[4 * i + k] = muldiv255(p[4 * i + k], a);
  }
  return out;
}

void unpremultiply(Image& image) {
  const std::size_t n = static_cast<std::size_t>(image.width()) * image.height();
  std::uint8_t* p = image.data();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = p[4 * i + 3];
    if (a == 0 || a == 255) continue;
    for (int k = 0; k < 3; ++k) {
      const unsigned v = 255u * p[4 * i + k] / a;
      p[4 * i + k] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
    }
  }
}

}  // namespace

Image resize(const Image& image, int width, int height, Filter filter, const SourceBox& box) {
  if (width <= 0 || height <= 0 || image.empty()) throw InvalidValueError("invalid resize size");
  if (width == image.width() && height == image.height() && box[0] == 0 && box[1] == 0 && box[2] == width &&
      box[3] == height) {
    return image.clone();
  }
  switch (image.channels()) {
    case 1:
      return resample<1>(image, width, height, filter, box);
    case 3:
      return resample<3>(image, width, height, filter, box);
    default: {
      Image out = resample<4>(premultiply(image), width, height, filter, box);
      unpremultiply(out);
      return out;
    }
  }
}

Image resize(const Image& image, int width, int height, Filter filter) {
  return resize(image, width, height, filter, SourceBox{0, 0, double(image.width()), double(image.height())});
}

Image reduce(const Image& image, int fx, int fy) {
  if (fx < 1 || fy < 1) throw InvalidValueError("invalid reduce factor");
  const int w = (image.width() + fx - 1) / fx, h = (image.height() + fy - 1) / fy;
  const int c = image.channels();
  Image out(w, h, c);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int x1 = std::min(image.width(), (x + 1) * fx), y1 = std::min(image.height(), (y + 1) * fy);
      const unsigned count = static_cast<unsigned>((x1 - x * fx) * (y1 - y * fy));
      for (int k = 0; k < c; ++k) {
        unsigned sum = 0;
        for (int sy = y * fy; sy < y1; ++sy) {
          for (int sx = x * fx; sx < x1; ++sx) sum += image.at(sx, sy)[k];
        }
        out.at(x, y)[k] = static_cast<std::uint8_t>((sum + count / 2) / count);
      }
    }
  }
  return out;
}

Image thumbnail(const Image& image, int max_width, int max_height, Filter filter) {
  const int w = image.width(), h = image.height();
  if (max_width >= w && max_height >= h) return image.clone();
  // The target keeps the aspect ratio; of floor and ceil, the one closer to it wins (at least 1).
  const double aspect = static_cast<double>(w) / h;
  int tw = max_width, th = max_height;
  if (static_cast<double>(tw) / th >= aspect) {
    const double exact = th * aspect;
    const double lo = std::floor(exact), hi = std::ceil(exact);
    tw = static_cast<int>(std::max(std::abs(aspect - lo / th) <= std::abs(aspect - hi / th) ? lo : hi, 1.0));
  } else {
    const double exact = tw / aspect;
    const double lo = std::floor(exact), hi = std::ceil(exact);
    auto miss = [&](double n) { return n == 0 ? 0.0 : std::abs(aspect - tw / n); };
    th = static_cast<int>(std::max(miss(lo) <= miss(hi) ? lo : hi, 1.0));
  }
  if (tw == w && th == h) return image.clone();
  // Whole-factor box reduction first while the image is more than twice the target: the same
  // picture for a fraction of the filter's cost.
  constexpr double gap = 2.0;
  const int fx = std::max(1, static_cast<int>(w / static_cast<double>(tw) / gap));
  const int fy = std::max(1, static_cast<int>(h / static_cast<double>(th) / gap));
  if (fx == 1 && fy == 1) return resize(image, tw, th, filter);
  // The whole picture is resampled, so the region the filter needs is the whole image.
  const Image reduced = reduce(image, fx, fy);
  const SourceBox box{0.0, 0.0, w / static_cast<double>(fx), h / static_cast<double>(fy)};
  return resize(reduced, tw, th, filter, box);
}

}  // namespace kelmar_sorter::images
