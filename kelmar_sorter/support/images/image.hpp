// The in-memory raster of the image layer: 8-bit grey (L), RGB or RGBA pixels, rows packed
// top to bottom. Images are plain values (move-only; `clone` copies) and may be used from any
// thread; nothing in the image layer keeps shared state except the pixel limit below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kelmar_sorter/support/errors.hpp"

namespace kelmar_sorter::images {

// A file that declares more pixels than the limit is refused before any pixel buffer exists.
// It is an invalid value (the photo is unusable), so callers that skip unreadable photos skip it.
class DecompressionBombError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Default: 178,956,970 pixels (a 1 GiB RGBA buffer would be about 268 M pixels).
std::uint64_t image_pixel_limit();
// For fuzzers and tests; affects every thread.
void set_image_pixel_limit(std::uint64_t pixels);
// Raises DecompressionBombError when width × height exceeds the limit or a side is not positive.
void check_image_size(std::uint64_t width, std::uint64_t height);

// A lower limit for the decodes of the calling thread while it lives (a preview has no use for
// the pixels a full-size check may need). It never raises the limit.
class ScopedPixelLimit {
 public:
  explicit ScopedPixelLimit(std::uint64_t pixels);
  ~ScopedPixelLimit();
  ScopedPixelLimit(const ScopedPixelLimit&) = delete;
  ScopedPixelLimit& operator=(const ScopedPixelLimit&) = delete;

 private:
  std::uint64_t previous_;
};

class Image {
 public:
  Image() = default;
  // Uninitialised pixels: every constructor caller fills them.
  Image(int width, int height, int channels);
  Image(Image&&) noexcept = default;
  Image& operator=(Image&&) noexcept = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  Image clone() const;
  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }  // 1 (L), 3 (RGB) or 4 (RGBA)
  bool empty() const { return width_ == 0 || height_ == 0; }
  std::size_t stride() const { return static_cast<std::size_t>(width_) * static_cast<std::size_t>(channels_); }
  std::size_t byte_size() const { return stride() * static_cast<std::size_t>(height_); }
  std::uint8_t* data() { return pixels_.get(); }
  const std::uint8_t* data() const { return pixels_.get(); }
  std::uint8_t* row(int y) { return pixels_.get() + stride() * static_cast<std::size_t>(y); }
  const std::uint8_t* row(int y) const { return pixels_.get() + stride() * static_cast<std::size_t>(y); }
  std::uint8_t* at(int x, int y) { return row(y) + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels_); }
  const std::uint8_t* at(int x, int y) const {
    return row(y) + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels_);
  }

 private:
  int width_ = 0;
  int height_ = 0;
  int channels_ = 0;
  std::unique_ptr<std::uint8_t[]> pixels_;
};

}  // namespace kelmar_sorter::images
