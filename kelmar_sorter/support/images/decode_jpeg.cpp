// JPEG through TurboJPEG: scaled decode (1/2, 1/4, 1/8 in the IDCT, so a camera photo costs a
// fraction of a full decode) and, when grey is asked for, straight to the luma channel.
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/exif.hpp"

namespace kelmar_sorter::images {
namespace {

struct Markers {
  std::string_view exif;  // first APP1 "Exif\0" payload
  bool adobe = false;     // APP14 "Adobe"
};

// Walks the marker segments before the first scan.
Markers scan_markers(std::string_view bytes) {
  Markers found;
  std::size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) break;
    const unsigned marker = static_cast<unsigned char>(bytes[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
                               static_cast<unsigned char>(bytes[at + 3]);
    if (length < 2 || at + 2 + length > bytes.size()) break;
    const std::string_view payload = bytes.substr(at + 4, length - 2);
    if (marker == 0xE1 && found.exif.empty() && payload.substr(0, 5) == std::string_view("Exif\0", 5))
      found.exif = payload;
    if (marker == 0xEE && payload.substr(0, 5) == "Adobe") found.adobe = true;
    at += 2 + length;
  }
  return found;
}

struct Handle {
  tjhandle h = tjInitDecompress();
  ~Handle() {
    if (h) tjDestroy(h);
  }
};

inline std::uint8_t clip8(int v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// CMYK → RGB the way photo tools read print-ready JPEGs.
Image cmyk_to_rgb(const std::uint8_t* cmyk, int width, int height, bool inverted) {
  Image out(width, height, 3);
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::uint8_t* o = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    int c[4];
    for (int k = 0; k < 4; ++k) c[k] = inverted ? 255 - cmyk[4 * i + k] : cmyk[4 * i + k];
    const int nk = 255 - c[3];
    for (int k = 0; k < 3; ++k) {
      int tmp = c[k] * nk + 128;
      const int mul = ((tmp >> 8) + tmp) >> 8;
      o[3 * i + k] = clip8(nk - mul);
    }
  }
  return out;
}

}  // namespace

DecodedImage decode_jpeg(std::string_view bytes, const DecodeHint& hint) {
  Handle handle;
  if (!handle.h) throw RuntimeError("JPEG decoder unavailable");
  auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.h, src, size, &width, &height, &subsamp, &colorspace) != 0) {
    throw IoError(std::string("JPEG 文件无法读取: ") + tjGetErrorStr2(handle.h));
  }
  check_image_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  const Markers markers = scan_markers(bytes);

  int scale = 1;
  if (hint.min_width > 0 && hint.min_height > 0) {
    const int fit = std::min(width / hint.min_width, height / hint.min_height);
    for (int s : {8, 4, 2, 1}) {
      if (fit >= s) {
        scale = s;
        break;
      }
    }
  }
  const tjscalingfactor factor{1, scale};
  const int out_w = TJSCALED(width, factor);
  const int out_h = TJSCALED(height, factor);

  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  int format = TJPF_RGB;
  int channels = 3;
  if (colorspace == TJCS_GRAY || (hint.mode == HintMode::grey && !cmyk)) {
    format = TJPF_GRAY;
    channels = 1;
  } else if (cmyk) {
    format = TJPF_CMYK;
    channels = 4;
  }
  // The CMYK buffer has 4 channels but is not RGBA: decode into a raw buffer first.
  std::unique_ptr<std::uint8_t[]> raw;
  Image image;
  std::uint8_t* target = nullptr;
  if (cmyk) {
    raw.reset(new std::uint8_t[static_cast<std::size_t>(out_w) * out_h * 4]);
    target = raw.get();
  } else {
    image = Image(out_w, out_h, channels);
    target = image.data();
  }
  if (tjDecompress2(handle.h, src, size, target, out_w, out_w * channels, out_h, format, 0) != 0) {
    // Warnings (extraneous bytes, a corrupt entropy segment that was skipped) still give an image;
    // only a file that ends early counts as unreadable.
    const std::string message = tjGetErrorStr2(handle.h);
    if (tjGetErrorCode(handle.h) != TJERR_WARNING || message.find("Premature end") != std::string::npos) {
      throw IoError("JPEG 文件损坏或不完整: " + message);
    }
  }
  // CMYK JPEGs follow the Adobe convention (stored inverted) whether or not they say so.
  if (cmyk) image = cmyk_to_rgb(raw.get(), out_w, out_h, true);

  DecodedImage result;
  result.image = std::move(image);
  result.orientation = exif_orientation(markers.exif);
  result.format = "JPEG";
  return result;
}

}  // namespace kelmar_sorter::images
