/*
 * Holds the process-wide pixel limit and a lower per-thread one, and checks declared sizes against
 * the smaller of the two. Constructing an Image does not consult either limit, so check_image_size
 * has to run before the buffer is allocated.
 */
#include "kelmar_sorter/support/images/image.hpp"

#include <atomic>
#include <cstring>

namespace kelmar_sorter::images {
namespace {

std::atomic<std::uint64_t> pixel_limit{178956970};
// 0: no lower limit for this thread.
thread_local std::uint64_t thread_pixel_limit = 0;

}  // namespace

std::uint64_t image_pixel_limit() {
  // Relaxed ordering is enough, since the number guards no other data.
  return pixel_limit.load(std::memory_order_relaxed);
}

void set_image_pixel_limit(std::uint64_t pixels) {
  pixel_limit.store(pixels, std::memory_order_relaxed);
}

void check_image_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0)
    throw InvalidValueError("图片尺寸无效: " + std::to_string(width) + "x" + std::to_string(height));
  std::uint64_t limit = image_pixel_limit();
  if (thread_pixel_limit != 0 && thread_pixel_limit < limit) limit = thread_pixel_limit;
  // Testing each side first bounds the product: under the default limit it stays below 3.3e16,
  // well inside 64 bits. A 20000x10000 image has 200,000,000 pixels and is refused.
  if (width > limit || height > limit || width * height > limit) {
    throw DecompressionBombError("图片像素过多 (" + std::to_string(width) + "x" + std::to_string(height) +
                                 ")，超过上限 " + std::to_string(limit) + "，疑似解压炸弹");
  }
}

ScopedPixelLimit::ScopedPixelLimit(std::uint64_t pixels) : previous_(thread_pixel_limit) {
  // A scope asking for 1000 inside one of 500 leaves 500 in force.
  if (previous_ == 0 || pixels < previous_) thread_pixel_limit = pixels;
}

ScopedPixelLimit::~ScopedPixelLimit() {
  // Scopes must end in reverse order on the thread that opened them, or a stale limit is put back.
  thread_pixel_limit = previous_;
}

Image::Image(int width, int height, int channels) : width_(width), height_(height), channels_(channels) {
  if (width < 0 || height < 0 || (channels != 1 && channels != 3 && channels != 4)) {
    throw InvalidValueError("invalid image geometry");
  }
  // Default-initialised on purpose: large decodes must not pay for zeroing.
  pixels_.reset(new std::uint8_t[byte_size() ? byte_size() : 1]);
}

Image Image::clone() const {
  Image copy(width_, height_, channels_);
  if (byte_size()) std::memcpy(copy.data(), data(), byte_size());
  return copy;
}

}  // namespace kelmar_sorter::images
