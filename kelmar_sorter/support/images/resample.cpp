#include "kelmar_sorter/support/images/resample.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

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

// Dot product of contiguous bytes and weights: the hot loop of the horizontal pass, written so
// that the compiler vectorises it (integer sums are exact in any order), with a wider variant
// chosen at run time where the processor has one (the run-time choice keeps it out of line;
// clang refuses an explicit noinline beside target_clones).
__attribute__((target_clones("avx2", "default"))) std::int32_t dot(const std::uint8_t* __restrict p,
                                                                   const std::int32_t* __restrict k, int n) {
  std::int32_t sum = 0;
  for (int x = 0; x < n; ++x) sum += static_cast<std::int32_t>(p[x]) * k[x];
  return sum;
}

template <int C>
void horizontal(Image& out, const Image& in, int offset, const Coefficients& c) {
  // Rows of several channels are split into one plane per channel first, so that every output
  // value is a contiguous dot product.
  std::vector<std::uint8_t> planes(C > 1 ? static_cast<std::size_t>(in.width()) * C : 0);
  for (int yy = 0; yy < out.height(); ++yy) {
    const std::uint8_t* src = in.row(yy + offset);
    const std::uint8_t* plane[C];
    if constexpr (C == 1) {
      plane[0] = src;
    } else {
      const int w = in.width();
      for (int ch = 0; ch < C; ++ch) plane[ch] = planes.data() + static_cast<std::size_t>(ch) * w;
      for (int x = 0; x < w; ++x) {
        for (int ch = 0; ch < C; ++ch) planes[static_cast<std::size_t>(ch) * w + x] = src[x * C + ch];
      }
    }
    std::uint8_t* dst = out.row(yy);
    for (int xx = 0; xx < out.width(); ++xx) {
      const int xmin = c.bounds[2 * xx], xmax = c.bounds[2 * xx + 1];
      const std::int32_t* k = &c.kk[static_cast<std::size_t>(xx) * c.ksize];
      for (int ch = 0; ch < C; ++ch) {
        dst[xx * C + ch] = clip8((1 << (kPrecisionBits - 1)) + dot(plane[ch] + xmin, k, xmax));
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
