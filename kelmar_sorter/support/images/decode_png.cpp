// PNG through libpng: palette, grey and 16-bit data become 8-bit L, RGB or RGBA; transparency
// (tRNS) becomes an alpha channel. The EXIF block (eXIf) may follow the image data, so the chunks
// after it are read too, tolerantly.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/exif.hpp"

namespace kelmar_sorter::images {
namespace {

// Read cursor over the caller's bytes. `at` never passes the end, because on_read checks the
// remainder before it advances.
struct Source {
  std::string_view bytes;
  std::size_t at = 0;
};

struct ErrorState {
  char message[200] = {0};
};

void on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  // Comparing with the remainder avoids an overflow in `at + length`. png_error does not return,
  // so the copy below is not reached.
  if (length > source->bytes.size() - source->at) png_error(png, "PNG 文件不完整");
  std::memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}

// libpng requires that an error handler does not return. The text goes into a fixed buffer owned
// by decode_png, so it survives the jump and leaves nothing to destroy; longer messages are cut to
// 199 characters.
void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message ? message : "PNG error");
  png_longjmp(png, 1);
}

// Without a handler libpng would print its warnings to stderr.
void on_warning(png_structp, png_const_charp) {}

// Frees the libpng structs on every way out of decode_png, exceptions included.
struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop end = nullptr;
  ~Reader() { png_destroy_read_struct(&png, &info, &end); }
};

// The parts of the decode that run under setjmp; no C++ objects with destructors live here.
bool read_header(Reader& r, png_uint_32& width, png_uint_32& height, int& channels) {
  // The jump target is valid only while the function that called setjmp is running, so each of the
  // three read functions sets its own.
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_info(r.png, r.info);
  width = png_get_image_width(r.png, r.info);
  height = png_get_image_height(r.png, r.info);
  const int color = png_get_color_type(r.png, r.info);
  const int depth = png_get_bit_depth(r.png, r.info);
  // The transformations must be requested between png_read_info and png_read_update_info, which
  // applies them to the row layout.
  if (depth == 16) png_set_strip_16(r.png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
  const bool trns = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
  if (trns) png_set_tRNS_to_alpha(r.png);
  const bool grey = color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA;
  const bool alpha = trns || (color & PNG_COLOR_MASK_ALPHA) != 0;
  // Image has no grey-with-alpha layout, so such data is widened to RGBA: grey gives 1 channel,
  // grey with tRNS gives 4, a palette without tRNS gives 3.
  if (grey && alpha) png_set_gray_to_rgb(r.png);
  channels = grey && !alpha ? 1 : alpha ? 4 : 3;
  if (png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE) png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  // The rows are written straight into the image, so libpng must agree on their size: 100 pixels
  // with 4 channels need exactly 400 bytes.
  return png_get_rowbytes(r.png, r.info) == static_cast<png_size_t>(width) * static_cast<png_size_t>(channels);
}

bool read_rows(Reader& r, png_bytepp rows) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_image(r.png, rows);
  return true;
}

// A failure here only means that no late EXIF is found; the pixels are already complete.
bool read_tail(Reader& r) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_end(r.png, r.end);
  return true;
}

// The view points into memory owned by the info struct, so it must be used while the Reader lives.
std::string_view exif_of(const Reader& r, png_infop info) {
#ifdef PNG_eXIf_SUPPORTED
  png_uint_32 count = 0;
  png_bytep exif = nullptr;
  if (info && png_get_eXIf_1(r.png, info, &count, &exif) && exif && count) {
    return std::string_view(reinterpret_cast<const char*>(exif), count);
  }
#endif
  return {};
}

}  // namespace

DecodedImage decode_png(std::string_view bytes) {
  // Source and ErrorState are declared before the Reader, so they outlive the png struct that
  // points to them.
  Source source{bytes};
  ErrorState errors;
  Reader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, on_error, on_warning);
  if (!r.png) throw RuntimeError("PNG decoder unavailable");
  r.info = png_create_info_struct(r.png);
  r.end = png_create_info_struct(r.png);
  if (!r.info || !r.end) throw RuntimeError("PNG decoder unavailable");
  png_set_read_fn(r.png, &source, on_read);
  // Ancillary chunks are limited so that a hostile file cannot make us hold megabytes of text.
  png_set_chunk_malloc_max(r.png, 16u << 20);
  png_set_user_limits(r.png, 1u << 20, 1u << 20);

  png_uint_32 width = 0, height = 0;
  int channels = 0;
  if (!read_header(r, width, height, channels)) {
    throw IoError(std::string("PNG 文件无法读取: ") + (errors.message[0] ? errors.message : "bad header"));
  }
  // Checked before the pixel memory is allocated.
  check_image_size(width, height);
  Image image(static_cast<int>(width), static_cast<int>(height), channels);
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.row(static_cast<int>(y));
  if (!read_rows(r, rows.data())) {
    throw IoError(std::string("PNG 文件损坏或不完整: ") + errors.message);
  }
  std::string_view exif = exif_of(r, r.info);
  // Chunks behind the image data land in the end struct, so the tail is read only when the first
  // one has no EXIF.
  if (exif.empty() && read_tail(r)) exif = exif_of(r, r.end);

  DecodedImage result;
  result.orientation = exif_orientation(exif);
  result.image = std::move(image);
  result.format = "PNG";
  return result;
}

}  // namespace kelmar_sorter::images
