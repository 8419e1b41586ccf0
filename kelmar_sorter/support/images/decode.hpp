// Decoding of the photo formats the program accepts (JPEG, PNG, WebP, TIFF, BMP; the first frame
// of multi-frame files), recognised by content, not by name. A decode hint lets JPEG decode at a
// reduced scale and straight to luma. Thread-safe; no state.
//
// Errors: unidentifiable, unreadable or truncated data → IoError; malformed values (corrupt EXIF
// header, impossible sizes) → InvalidValueError; more pixels than image_pixel_limit() →
// DecompressionBombError (an InvalidValueError).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kelmar_sorter/support/images/image.hpp"

namespace kelmar_sorter::images {

enum class HintMode { any, rgb, grey };

// A mode and a minimum size (stored orientation). JPEG is decoded at the largest scale 1/s,
// s in 8, 4, 2, 1, with s ≤ min(width / min_width, height / min_height); other formats at full size.
struct DecodeHint {
  HintMode mode = HintMode::any;
  int min_width = 0;
  int min_height = 0;
};

struct DecodedImage {
  Image image;          // stored orientation; 1, 3 or 4 channels
  int orientation = 1;  // EXIF Orientation 1..8
  std::string format;   // "JPEG", "PNG", "WEBP", "TIFF", "BMP"
};

DecodedImage decode_image(std::string_view bytes, const DecodeHint& hint = {});

// The reduced-scale JPEG decode alone, as `decode_image` would do it (for measurements).
DecodedImage decode_jpeg(std::string_view bytes, const DecodeHint& hint);

// decode_image + apply_orientation.
Image decode_upright(std::string_view bytes, const DecodeHint& hint = {});

// Reads the whole file and decodes it upright.
Image read_image_file(const std::filesystem::path& path, const DecodeHint& hint = {});

// Per-format decoders (the input starts with that format's signature).
DecodedImage decode_png(std::string_view bytes);
DecodedImage decode_webp(std::string_view bytes);
DecodedImage decode_tiff(std::string_view bytes);
DecodedImage decode_bmp(std::string_view bytes);

}  // namespace kelmar_sorter::images
