// Whole-image operations of the image layer: orientation, mode conversion (RGB, RGBA, grey with
// the ITU-R 601-2 luma weights), crop, bounding box, per-channel difference and alpha
// compositing. Pure functions over Image values; thread-safe.
#pragma once

#include <array>
#include <optional>

#include "kelmar_sorter/support/images/image.hpp"

namespace kelmar_sorter::images {

// Rotates or mirrors the pixels as EXIF Orientation `orientation` says (1 or unknown: unchanged).
Image apply_orientation(Image image, int orientation);

// Luma of one RGB pixel: R·299/1000 + G·587/1000 + B·114/1000, rounded (16-bit fixed point).
inline std::uint8_t luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint8_t>((r * 19595 + g * 38470 + b * 7471 + 0x8000) >> 16);
}

// RGB: alpha dropped without compositing, grey replicated.
Image to_rgb(Image image);
// RGBA: opaque alpha added where there was none.
Image to_rgba(Image image);
// Grey (L) by the luma weights; alpha ignored.
Image to_grey(Image image);
// The same, leaving the source as it is (no copy of it first).
Image grey_of(const Image& image);
Image to_channels(Image image, int channels);

// Left, top, right, bottom (right and bottom exclusive).
using Box = std::array<int, 4>;

// The pixels of `box` (clipped to the image).
Image crop(const Image& image, Box box);

// Box of the pixels for which any channel is non-zero; none when all are zero.
std::optional<Box> bounding_box(const Image& image);

// Per-channel |a − b| of two images of equal size and channels.
Image difference(const Image& a, const Image& b);

// Composites the RGBA `overlay` over the RGBA `base` with its top-left corner at (x, y), the way
// photo tools blend straight (non-premultiplied) alpha.
void alpha_composite(Image& base, const Image& overlay, int x, int y);

}  // namespace kelmar_sorter::images
