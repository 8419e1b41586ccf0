// A small EXIF reader of our own: finds the Orientation tag (0x0112) in the first image file
// directory of an EXIF block (the TIFF-structured payload of JPEG APP1, PNG eXIf, WebP EXIF).
// Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace kelmar_sorter::images {

// Orientation 1..8 from an EXIF block, with or without the leading "Exif\0\0". Returns 1 when the
// block is empty or has no usable Orientation entry; damaged directories are read as far as they
// go. A block whose header is not a TIFF header raises InvalidValueError, as photo tools do.
int exif_orientation(std::string_view block);

}  // namespace kelmar_sorter::images
