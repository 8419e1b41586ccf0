// BMP through stb_image (only its BMP reader is compiled in).
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// Limits each side to 16,777,216 pixels inside stb_image; check_image_size judges the two sides
// together.
#define STBI_MAX_DIMENSIONS (1 << 24)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <cstring>

#include "kelmar_sorter/support/images/decode.hpp"

namespace kelmar_sorter::images {

DecodedImage decode_bmp(std::string_view bytes) {
  // stb_image takes the length as an int, and 0x7fffffff is the largest one, so the cast below
  // cannot overflow.
  if (bytes.size() > 0x7fffffff) throw IoError("BMP 文件过大");
  const auto* src = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int width = 0, height = 0, comp = 0;
  if (!stbi_info_from_memory(src, length, &width, &height, &comp)) throw IoError("BMP 文件无法读取");
  check_image_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  // stb_image reads zeros past the end of the data; an uncompressed file must hold every row.
  if (bytes.size() >= 34) {
    auto u32 = [&](std::size_t at) {
      return std::uint32_t(src[at]) | (std::uint32_t(src[at + 1]) << 8) | (std::uint32_t(src[at + 2]) << 16) |
             (std::uint32_t(src[at + 3]) << 24);
    };
    // The header's own size stands at offset 14 and decides where the other fields are: from 40
    // bytes on, bits per pixel at 28 and compression at 30; in the 12-byte form, bits at 24. Other
    // sizes leave bits at 0, which skips the length check.
    const std::uint32_t header = u32(14);
    const std::uint32_t compression = header >= 40 ? u32(30) : 0;
    const unsigned bits = header >= 40 ? (src[28] | (src[29] << 8))
                                       : (header == 12 && bytes.size() >= 26 ? (src[24] | (src[25] << 8)) : 0);
    if ((compression == 0 || compression == 3) && bits) {
      // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 * 4
      // gives 16 bytes. The 64-bit arithmetic keeps large sizes from wrapping.
      const std::uint64_t row = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
      if (static_cast<std::uint64_t>(u32(10)) + row * static_cast<std::uint64_t>(height) > bytes.size()) {
        throw IoError("BMP 文件不完整");
      }
    }
  }
  // Anything but four components is loaded as RGB.
  const int channels = comp == 4 ? 4 : 3;
  stbi_uc* pixels = stbi_load_from_memory(src, length, &width, &height, &comp, channels);
  if (!pixels) throw IoError(std::string("BMP 文件损坏或不完整: ") + stbi_failure_reason());
  Image image(width, height, channels);
  std::memcpy(image.data(), pixels, image.byte_size());
  stbi_image_free(pixels);
  DecodedImage result;
  result.image = std::move(image);
  result.format = "BMP";
  return result;
}

}  // namespace kelmar_sorter::images
