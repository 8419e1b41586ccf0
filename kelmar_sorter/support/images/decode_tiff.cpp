// TIFF through libtiff, first directory. 8-bit grey, RGB and RGBA strips are read as stored (alpha
// kept as written); every other layout (tiles, palettes, YCbCr, 16-bit, CMYK) goes through
// libtiff's RGBA reader, asked to keep the stored row order so that the Orientation tag is applied
// once, by the caller.
#include <tiffio.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "kelmar_sorter/support/images/decode.hpp"

namespace kelmar_sorter::images {
namespace {

// Stands in for a file handle. A seek may put `at` past the end; mem_read then reports end of
// data.
struct Memory {
  std::string_view bytes;
  toff_t at = 0;
};

tsize_t mem_read(thandle_t h, tdata_t out, tsize_t size) {
  auto* m = static_cast<Memory*>(h);
  if (size < 0 || m->at >= m->bytes.size()) return 0;
  // Near the end the read is shortened: with 100 bytes and `at` at 90, a request for 20 copies 10
  // and returns 10, from which libtiff sees the shortage.
  const auto n = std::min<toff_t>(static_cast<toff_t>(size), m->bytes.size() - m->at);
  std::memcpy(out, m->bytes.data() + m->at, n);
  m->at += n;
  return static_cast<tsize_t>(n);
}
// The file is opened for reading, so a write is answered with failure.
tsize_t mem_write(thandle_t, tdata_t, tsize_t) {
  return -1;
}
toff_t mem_seek(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<Memory*>(h);
  // toff_t is unsigned: a negative offset arrives as a huge value, and the wrapping addition still
  // gives the right position. Any other whence counts from the end.
  toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : m->bytes.size();
  m->at = base + offset;
  return m->at;
}
// Nothing to release, as the bytes belong to the caller of decode_tiff.
int mem_close(thandle_t) {
  return 0;
}
toff_t mem_size(thandle_t h) {
  return static_cast<Memory*>(h)->bytes.size();
}
// Returning 0 says that mapping is not available, so libtiff uses the read and seek callbacks.
int mem_map(thandle_t, tdata_t*, toff_t*) {
  return 0;
}
void mem_unmap(thandle_t, tdata_t, toff_t) {}

// The handlers are global to the process, so they are set once, even when several threads decode.
// Null handlers keep libtiff from printing; errors show up only through return values.
void quiet_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

struct Tiff {
  TIFF* t = nullptr;
  ~Tiff() {
    if (t) TIFFClose(t);
  }
};

// Expects what `plain` in decode_tiff admits: 8-bit interleaved strips with 1, 3 or 4 samples.
Image read_stored(TIFF* t, int width, int height, int samples, bool miniswhite) {
  const int channels = samples == 1 ? 1 : samples == 3 ? 3 : 4;
  Image image(width, height, channels);
  const tmsize_t line = TIFFScanlineSize(t);
  // A line of 100 RGB pixels must hold at least 300 bytes, or the loop below would read past the
  // buffer.
  if (line < static_cast<tmsize_t>(width) * samples) throw IoError("TIFF 文件损坏");
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(line));
  for (int y = 0; y < height; ++y) {
    if (TIFFReadScanline(t, buffer.data(), static_cast<std::uint32_t>(y), 0) < 0)
      throw IoError("TIFF 文件损坏或不完整");
    std::uint8_t* out = image.row(y);
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* in = buffer.data() + static_cast<std::size_t>(x) * samples;
      if (channels == 1) {
        // In a min-is-white file 0 means white, so values are mirrored: 0 becomes 255 and 200
        // becomes 55.
        out[x] = miniswhite ? static_cast<std::uint8_t>(255 - in[0]) : in[0];
      } else {
        for (int k = 0; k < channels; ++k) out[x * channels + k] = in[k];
      }
    }
  }
  return image;
}

Image read_rgba(TIFF* t, int width, int height) {
  char message[1024] = {0};
  TIFFRGBAImage img;
  if (!TIFFRGBAImageOK(t, message) || !TIFFRGBAImageBegin(&img, t, 0, message)) {
    throw IoError(std::string("TIFF 文件无法读取: ") + message);
  }
  img.req_orientation = img.orientation;  // stored order; orientation is applied later
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
  // The result is kept rather than thrown on at once, so that TIFFRGBAImageEnd runs in both cases;
  // the alpha flag is likewise read before the struct is released.
  const int ok =
      TIFFRGBAImageGet(&img, raster.data(), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  const bool alpha = img.alpha != 0;
  TIFFRGBAImageEnd(&img);
  if (!ok) throw IoError("TIFF 文件损坏或不完整");
  Image image(width, height, alpha ? 4 : 3);
  std::uint8_t* out = image.data();
  const int c = image.channels();
  for (std::size_t i = 0; i < raster.size(); ++i) {
    // Each raster element packs one pixel into 32 bits; the macros take the channels out whatever
    // the byte order of the machine.
    out[i * c] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    out[i * c + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
    out[i * c + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
    if (alpha) out[i * c + 3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
  }
  return image;
}

}  // namespace

DecodedImage decode_tiff(std::string_view bytes) {
  quiet_handlers();
  // Declared before the Tiff, because TIFFClose still calls back with this handle.
  Memory memory{bytes};
  Tiff tiff;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  // No single libtiff allocation may exceed 512 MiB, whatever sizes the tags claim.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, 512 << 20);
  // In the mode, "r" opens for reading and "m" turns off memory mapping.
  tiff.t = TIFFClientOpenExt("memory", "rm", &memory, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                             mem_unmap, options);
  TIFFOpenOptionsFree(options);
  if (!tiff.t) throw IoError("TIFF 文件无法读取");
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1, bits = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG,
                orientation = 1;
  if (!TIFFGetField(tiff.t, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff.t, TIFFTAG_IMAGELENGTH, &height)) {
    throw IoError("TIFF 文件缺少尺寸");
  }
  check_image_size(width, height);
  // The defaulted getter fills in the standard's value when the tag is absent, such as 1 sample
  // per pixel.
  TIFFGetFieldDefaulted(tiff.t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff.t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff.t, TIFFTAG_PLANARCONFIG, &planar);
  // Photometric has no such default, so a missing tag is taken as min-is-black.
  if (!TIFFGetField(tiff.t, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISBLACK;
  if (!TIFFGetField(tiff.t, TIFFTAG_ORIENTATION, &orientation)) orientation = 1;

  // Decides between the two readers: 8-bit RGB in strips is plain, while the same picture in tiles
  // or with 16 bits goes to read_rgba.
  const bool plain =
      !TIFFIsTiled(tiff.t) && bits == 8 && planar == PLANARCONFIG_CONTIG &&
      (((photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) && samples == 1) ||
       (photometric == PHOTOMETRIC_RGB && (samples == 3 || samples == 4)));
  DecodedImage result;
  result.image = plain ? read_stored(tiff.t, static_cast<int>(width), static_cast<int>(height), samples,
                                     photometric == PHOTOMETRIC_MINISWHITE)
                       : read_rgba(tiff.t, static_cast<int>(width), static_cast<int>(height));
  // Values outside 1 to 8, such as 0 or 9, count as upright.
  result.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  result.format = "TIFF";
  return result;
}

}  // namespace kelmar_sorter::images
