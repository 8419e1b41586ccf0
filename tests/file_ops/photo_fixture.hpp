// Small real photos for the organizer's tests: JPEG and PNG files written by the image layer,
// each with its own content (a seed picks the colours), so digests differ between files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/images/encode.hpp"
#include "kelmar_sorter/support/images/image.hpp"

namespace kelmar_test {

namespace fs = std::filesystem;

inline kelmar_sorter::images::Image pattern_image(int width, int height, int seed, int channels = 3) {
  kelmar_sorter::images::Image image(width, height, channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image.at(x, y);
      p[0] = static_cast<std::uint8_t>(40 + (seed * 37 + x * 3) % 180);
      if (channels >= 3) {
        p[1] = static_cast<std::uint8_t>(40 + (seed * 71 + y * 5) % 180);
        p[2] = static_cast<std::uint8_t>(40 + (seed * 13 + x + y) % 180);
      }
      if (channels == 4) p[3] = 255;
    }
  }
  return image;
}

// Writes a photo (JPEG or PNG by extension) with parents created; returns the path.
inline fs::path write_photo(const fs::path& path, int seed, int width = 24, int height = 32) {
  fs::create_directories(path.parent_path());
  const auto image = pattern_image(width, height, seed);
  const std::string ext = path.extension().string();
  const bool png = ext == ".png" || ext == ".PNG";
  kelmar_sorter::write_file_bytes(
      path, png ? kelmar_sorter::images::encode_png(image) : kelmar_sorter::images::encode_jpeg(image, 90));
  return path;
}

inline void write_image(const fs::path& path, const kelmar_sorter::images::Image& image) {
  fs::create_directories(path.parent_path());
  kelmar_sorter::write_file_bytes(path, kelmar_sorter::images::encode_png(image));
}

}  // namespace kelmar_test
