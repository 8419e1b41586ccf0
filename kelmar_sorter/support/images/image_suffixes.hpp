// The photo suffixes the program reads, lower case: one list for the image layer and for the
// classification of material files.
#pragma once

#include <array>
#include <string_view>

namespace kelmar_sorter {

inline constexpr std::array<std::string_view, 7> IMAGE_SUFFIXES = {".bmp", ".jpg",  ".jpeg", ".png",
                                                                   ".tif", ".tiff", ".webp"};

}  // namespace kelmar_sorter
