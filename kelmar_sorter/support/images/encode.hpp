// Encoding of images to JPEG (a quality, optimised Huffman tables, 4:2:0) and PNG. Thread-safe.
#pragma once

#include <string>

#include "kelmar_sorter/support/images/image.hpp"

namespace kelmar_sorter::images {

// L or RGB (RGBA is refused: convert first). quality 1..100.
std::string encode_jpeg(const Image& image, int quality, bool optimize = true);

// L, RGB or RGBA.
std::string encode_png(const Image& image);

}  // namespace kelmar_sorter::images
