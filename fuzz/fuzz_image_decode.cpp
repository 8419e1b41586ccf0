// Feeds arbitrary bytes to every image decoder (recognised by content, and each decoder directly),
// with and without a reduced-scale hint, and to the EXIF reader. Any error must be one of ours.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelmar_sorter/image_match/fingerprints.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/exif.hpp"

namespace images = kelmar_sorter::images;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small images keep each run fast; the limit check itself is part of what is fuzzed.
  images::set_image_pixel_limit(1u << 22);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto guarded = [&](auto fn) {
    try {
      fn();
    } catch (const kelmar_sorter::Error&) {
    }
  };
  guarded([&] { (void)kelmar_sorter::_visual_feature_bundle_from_bytes(bytes); });
  guarded([&] { (void)images::decode_upright(bytes, {images::HintMode::grey, 32, 32}); });
  guarded([&] { (void)images::exif_orientation(bytes); });
  // The first byte picks a decoder for the rest, so that each sees data without its signature too.
  if (size > 1) {
    const std::string_view rest = bytes.substr(1);
    switch (data[0] % 5) {
      case 0:
        guarded([&] { (void)images::decode_jpeg(rest, {}); });
        break;
      case 1:
        guarded([&] { (void)images::decode_png(rest); });
        break;
      case 2:
        guarded([&] { (void)images::decode_webp(rest); });
        break;
      case 3:
        guarded([&] { (void)images::decode_tiff(rest); });
        break;
      default:
        guarded([&] { (void)images::decode_bmp(rest); });
        break;
    }
  }
  return 0;
}
