/*
 * Turns, converts, crops, compares and blends whole images, mostly by building a new Image and
 * filling every pixel of it; alpha_composite instead writes into its base. The converters take
 * their image by value and hand the same buffer back when the channel count already fits, so
 * callers that move an image in avoid a copy. Luma has a portable loop and an AVX2 one that must
 * give identical bytes, with luma_pixels choosing between them at run time.
 */
#include "kelmar_sorter/support/images/transform.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelmar_sorter::images {
namespace {

// out(x, y) = in(src_x, src_y) with the mapping of `orientation`.
template <int C>
Image reorient(const Image& in, int orientation) {
  const int w = in.width(), h = in.height();
  const bool swap = orientation >= 5;
  // Orientations 5 to 8 exchange the axes, so a 4000x3000 input gives a 3000x4000 output. The
  // loops run over output pixels and look up the source of each, which leaves no output pixel
  // unwritten.
  Image out(swap ? h : w, swap ? w : h, C);
  const int ow = out.width(), oh = out.height();
  for (int y = 0; y < oh; ++y) {
    std::uint8_t* dst = out.row(y);
    for (int x = 0; x < ow; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;  // mirror left-right
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;  // rotate 180
        case 4:
          sy = h - 1 - y;
          break;  // mirror top-bottom
        case 5:
          sx = y;
          sy = x;
          break;  // transpose
        case 6:
          // With a 4x3 input, output (0, 0) reads source (0, 2): the bottom-left corner moves to
          // the top left, as a clockwise turn requires.
          sx = y;
          sy = h - 1 - x;
          break;  // rotate 90 clockwise
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;  // transverse
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;  // rotate 90 counter-clockwise
        default:
          break;
      }
      const std::uint8_t* src = in.at(sx, sy);
      for (int k = 0; k < C; ++k) dst[x * C + k] = src[k];
    }
  }
  return out;
}

}  // namespace

Image apply_orientation(Image image, int orientation) {
  // Orientation 1 and values outside 2 to 8 return the image unchanged, without a pixel copy.
  if (orientation < 2 || orientation > 8) return image;
  switch (image.channels()) {
    case 1:
      return reorient<1>(image, orientation);
    case 3:
      return reorient<3>(image, orientation);
    default:
      return reorient<4>(image, orientation);
  }
}

Image to_rgb(Image image) {
  if (image.channels() == 3) return image;
  Image out(image.width(), image.height(), 3);
  const std::size_t n = static_cast<std::size_t>(image.width()) * image.height();
  const std::uint8_t* in = image.data();
  std::uint8_t* o = out.data();
  if (image.channels() == 1) {
    for (std::size_t i = 0; i < n; ++i) o[3 * i] = o[3 * i + 1] = o[3 * i + 2] = in[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      // Alpha is dropped, not blended: a fully transparent pixel keeps whatever colour its bytes
      // hold.
      o[3 * i] = in[4 * i];
      o[3 * i + 1] = in[4 * i + 1];
      o[3 * i + 2] = in[4 * i + 2];
    }
  }
  return out;
}

Image to_rgba(Image image) {
  if (image.channels() == 4) return image;
  Image out(image.width(), image.height(), 4);
  const std::size_t n = static_cast<std::size_t>(image.width()) * image.height();
  const std::uint8_t* in = image.data();
  std::uint8_t* o = out.data();
  const int c = image.channels();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = in + i * c;
    o[4 * i] = p[0];
    // Grey input has one value per pixel, so p[1] and p[2] would belong to its neighbours; p[0] is
    // repeated instead.
    o[4 * i + 1] = c == 1 ? p[0] : p[1];
    o[4 * i + 2] = c == 1 ? p[0] : p[2];
    o[4 * i + 3] = 255;
  }
  return out;
}

namespace {

// Luma of `n` pixels of `channels` interleaved values each. Fixed channel counts let the loops
// vectorise.
void luma_pixels_portable(const std::uint8_t* __restrict in, int channels, std::size_t n,
                          std::uint8_t* __restrict out) {
  if (channels == 3) {
    for (std::size_t i = 0; i < n; ++i) out[i] = luma(in[3 * i], in[3 * i + 1], in[3 * i + 2]);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = luma(in[4 * i], in[4 * i + 1], in[4 * i + 2]);
  }
}

#if defined(__x86_64__)
// RGB luma eight pixels at a time, the very integers of `luma`: its sum is rewritten for 16-bit
// multiply-adds as r·19595 + g·(38470 − 65536) + b·7471 + 2·16384 + (g << 16), each 128-bit lane
// taking four pixels.
__attribute__((target("avx2"))) void luma_rgb_avx2(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  // The byte shuffles work within each 128-bit lane, so every index table below holds the same 16
  // entries twice.
  constexpr char z = -1;  // a shuffle index that yields a zero byte
  const __m256i rg_order = _mm256_setr_epi8(0, z, 1, z, 3, z, 4, z, 6, z, 7, z, 9, z, 10, z,  //
                                            0, z, 1, z, 3, z, 4, z, 6, z, 7, z, 9, z, 10, z);
  const __m256i b_order = _mm256_setr_epi8(2, z, z, z, 5, z, z, z, 8, z, z, z, 11, z, z, z,  //
                                           2, z, z, z, 5, z, z, z, 8, z, z, z, 11, z, z, z);
  // Places g in the third byte of each 32-bit lane, which is g << 16. Adding it cancels the −65536
  // in the wrapped green weight: g·(38470 − 65536) + g·65536 = g·38470.
  const __m256i g_high = _mm256_setr_epi8(z, z, 1, z, z, z, 4, z, z, z, 7, z, z, z, 10, z,  //
                                          z, z, 1, z, z, z, 4, z, z, z, 7, z, z, z, 10, z);
  const __m256i first_bytes = _mm256_setr_epi8(0, 4, 8, 12, z, z, z, z, z, z, z, z, z, z, z, z,  //
                                               0, 4, 8, 12, z, z, z, z, z, z, z, z, z, z, z, z);
  // Two 16-bit weights per 32-bit lane, the first element's (r or b) in the low half; 38470 read as
  // a signed 16-bit weight is 38470 − 65536.
  const __m256i rg_weights = _mm256_set1_epi32(static_cast<int>((38470u << 16) | 19595u));
  // The upper weight multiplies the constant 2 from two_high, giving 32768, half of 65536, so that
  // the later shift by 16 rounds to nearest.
  const __m256i b_weights = _mm256_set1_epi32(static_cast<int>((16384u << 16) | 7471u));
  const __m256i two_high = _mm256_set1_epi32(2 << 16);
  std::size_t i = 0;
  // Each step loads 16 bytes at 3i + 12, so it stops while 4 bytes beyond its pixels remain.
  for (; i + 10 <= n; i += 8) {
    // The low lane gets pixels i to i + 3 and the high lane i + 4 to i + 7; only the first 12
    // bytes of each lane are used.
    const __m256i x = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + 3 * i + 12),
                                          reinterpret_cast<const __m128i*>(in + 3 * i));
    __m256i sum = _mm256_madd_epi16(_mm256_shuffle_epi8(x, rg_order), rg_weights);
    sum =
        _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_or_si256(_mm256_shuffle_epi8(x, b_order), two_high), b_weights));
    sum = _mm256_add_epi32(sum, _mm256_shuffle_epi8(x, g_high));
    // The three weights add up to 65536, so the sum is at most 255·65536 + 32768 and the luma fits
    // in one byte after the shift. The shuffle then gathers the four results of each lane into its
    // low four bytes.
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_srli_epi32(sum, 16), first_bytes);
    const std::uint32_t low = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(bytes));
    const std::uint32_t high = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1)));
    const std::uint64_t eight = low | (std::uint64_t{high} << 32);
    // memcpy because out + i need not be aligned for a 64-bit store.
    std::memcpy(out + i, &eight, sizeof eight);
  }
  // Finishes the pixels the loop could not load whole: with n = 10 one step does eight and two
  // remain, and with n below 10 all are done here.
  luma_pixels_portable(in + 3 * i, 3, n - i, out + i);
}
#endif

void luma_pixels(const std::uint8_t* in, int channels, std::size_t n, std::uint8_t* out) {
#if defined(__x86_64__)
  // The processor is asked once, on the first call. The test must come before luma_rgb_avx2, whose
  // instructions fault on a processor without AVX2. RGBA input takes the portable loop either way.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && channels == 3) return luma_rgb_avx2(in, n, out);
#endif
  luma_pixels_portable(in, channels, n, out);
}

}  // namespace

Image grey_of(const Image& image) {
  // The input is only borrowed, so even a grey image has to be copied here; to_grey owns its
  // argument and can return it as is.
  if (image.channels() == 1) return image.clone();
  Image out(image.width(), image.height(), 1);
  luma_pixels(image.data(), image.channels(), static_cast<std::size_t>(image.width()) * image.height(), out.data());
  return out;
}

Image to_grey(Image image) {
  if (image.channels() == 1) return image;
  return grey_of(image);
}

Image to_channels(Image image, int channels) {
  if (channels == 1) return to_grey(std::move(image));
  if (channels == 3) return to_rgb(std::move(image));
  // Any count other than 1 or 3 ends up as RGBA.
  return to_rgba(std::move(image));
}

Image crop(const Image& image, Box box) {
  const int left = std::clamp(box[0], 0, image.width());
  const int top = std::clamp(box[1], 0, image.height());
  // The lower bound is the clamped left edge, so the width cannot become negative. In an image 100
  // wide, edges 80 and 150 give 20 columns, while 120 and 150 both clamp to 100 and give an empty
  // image.
  const int right = std::clamp(box[2], left, image.width());
  const int bottom = std::clamp(box[3], top, image.height());
  Image out(right - left, bottom - top, image.channels());
  const std::size_t bytes = out.stride();
  for (int y = top; y < bottom; ++y) {
    if (bytes) std::memcpy(out.row(y - top), image.at(left, y), bytes);
  }
  return out;
}

std::optional<Box> bounding_box(const Image& image) {
  // Starts with inverted edges, so the first row with content replaces them all; right still at −1
  // after the scan means that every value was zero.
  int left = image.width(), top = image.height(), right = -1, bottom = -1;
  const int c = image.channels();
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* row = image.row(y);
    int first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x) {
      bool set = false;
      // Any non-zero channel counts, alpha included, so an opaque black RGBA pixel lies inside the
      // box.
      for (int k = 0; k < c; ++k) set = set || row[x * c + k] != 0;
      if (set) {
        if (first < 0) first = x;
        last = x;
      }
    }
    if (first >= 0) {
      left = std::min(left, first);
      right = std::max(right, last);
      if (top > y) top = y;
      bottom = y;
    }
  }
  if (right < 0) return std::nullopt;
  // Right and bottom are exclusive, as crop expects: a single set pixel at (3, 5) gives {3, 5, 4,
  // 6}, a 1x1 region.
  return Box{left, top, right + 1, bottom + 1};
}

Image difference(const Image& a, const Image& b) {
  if (a.width() != b.width() || a.height() != b.height() || a.channels() != b.channels()) {
    throw InvalidValueError("images do not match");
  }
  Image out(a.width(), a.height(), a.channels());
  const std::size_t n = a.byte_size();
  for (std::size_t i = 0; i < n; ++i) {
    // Subtracts as int so the sign survives: 10 and 200 give −190, stored as 190.
    const int d = int(a.data()[i]) - int(b.data()[i]);
    out.data()[i] = static_cast<std::uint8_t>(d < 0 ? -d : d);
  }
  return out;
}

void alpha_composite(Image& base, const Image& overlay, int x0, int y0) {
  if (base.channels() != 4 || overlay.channels() != 4) throw InvalidValueError("alpha compositing needs RGBA images");
  // Visits only the overlap of the two images. Offsets may be negative: x0 = −5 starts at column 5
  // of the overlay.
  for (int y = std::max(0, y0); y < std::min(base.height(), y0 + overlay.height()); ++y) {
    for (int x = std::max(0, x0); x < std::min(base.width(), x0 + overlay.width()); ++x) {
      std::uint8_t* dst = base.at(x, y);
      const std::uint8_t* src = overlay.at(x - x0, y - y0);
      // Fixed point as in the common "over" operator of photo tools (straight alpha).
      if (src[3] == 0) continue;
      // Example: source alpha 128 over an opaque base gives blend = 255·127 = 32385 and out_a =
      // 32640 + 32385 = 65025, which is 255·255, so the result stays opaque.
      const unsigned blend = dst[3] * (255u - src[3]);
      const unsigned out_a = src[3] * 255u + blend;  // × 255
      // The source's share of the colour, scaled so that coef1 + coef2 = 32640 (255·128). The
      // product peaks near 2.12e9 and fits in 32 unsigned bits, and out_a is not zero because
      // transparent source pixels were skipped. In the example coef1 is 16384 and coef2 16256.
      const unsigned coef1 = src[3] * 255u * 255u * (1u << 7) / out_a;
      const unsigned coef2 = 255u * (1u << 7) - coef1;
      for (int k = 0; k < 3; ++k) {
        unsigned tmp = src[k] * coef1 + dst[k] * coef2;
        tmp += 0x80u << 7;
        // The two added shifts divide by 255 without a division, and the last one removes the
        // extra 7 bits. Source 200 over base 100 in the example gives 150.
        dst[k] = static_cast<std::uint8_t>(((tmp >> 8) + tmp) >> 8 >> 7);
      }
      // Must follow the colour loop's use of the old base alpha through out_a; the added 0x80
      // rounds the division by 255, so 65025 becomes 255.
      const unsigned alpha = out_a + 0x80u;
      dst[3] = static_cast<std::uint8_t>(((alpha >> 8) + alpha) >> 8);
    }
  }
}

}  // namespace kelmar_sorter::images
