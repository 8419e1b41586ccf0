// JPEG through the libjpeg API (TurboJPEG cannot ask for optimised Huffman tables), PNG through
// libpng, both into memory.
#include "kelmar_sorter/support/images/encode.hpp"

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelmar_sorter::images {
namespace {

// `mgr` must stay the first member: libjpeg knows only its address, and on_jpeg_error casts that
// back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which ends the process. It must not return, so it stores the
// text and jumps back into compress.
void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Runs the compression; returns false (message set) on a library error. No C++ objects with
// destructors live in this frame, so the longjmp is safe.
bool compress(const Image& image, int quality, bool optimize, unsigned char** out, unsigned long* size,
              JpegError& err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  // Set before the first library call that can fail, since on_jpeg_error jumps here.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  // With a null `*out` libjpeg allocates the buffer with malloc; encode_jpeg frees it.
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width());
  cinfo.image_height = static_cast<JDIMENSION>(image.height());
  cinfo.input_components = image.channels();
  // encode_jpeg has already refused 4 channels, so anything but 1 is taken as RGB.
  cinfo.in_color_space = image.channels() == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Needs the input colour space set above, and resets quality and Huffman settings, so those must
  // follow it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.optimize_coding = optimize ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline itself. The const_cast only suits the C signature;
  // the row is just read.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.row(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// The io pointer is the std::string that encode_png registers.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
// Passed explicitly, because libpng's default flush would treat the io pointer as a FILE.
void png_flush_noop(png_structp) {}
// Must not return to libpng; the message is dropped, since encode_png raises a fixed text.
void png_fail(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

// Kept apart from encode_png so that the jump crosses no frame that owns the output string.
bool write_png(png_structp png, png_infop info, const Image& image) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int type = image.channels() == 1   ? PNG_COLOR_TYPE_GRAY
                   : image.channels() == 3 ? PNG_COLOR_TYPE_RGB
                                           : PNG_COLOR_TYPE_RGBA;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width()), static_cast<png_uint_32>(image.height()), 8, type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height(); ++y) png_write_row(png, const_cast<png_bytep>(image.row(y)));
  png_write_end(png, info);
  return true;
}

}  // namespace

std::string encode_jpeg(const Image& image, int quality, bool optimize) {
  // Comes before the empty check, so an empty RGBA image is reported for its mode.
  if (image.channels() == 4) throw InvalidValueError("cannot write mode RGBA as JPEG");
  if (image.empty()) throw InvalidValueError("cannot write an empty image");
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  JpegError err{};
  // Quality is clamped to 1 to 100: 0 becomes 1 and 150 becomes 100.
  const bool ok = compress(image, quality < 1 ? 1 : quality > 100 ? 100 : quality, optimize, &buffer, &size, err);
  std::string bytes;
  if (ok && buffer) bytes.assign(reinterpret_cast<const char*>(buffer), size);
  // Freed before the throw below; the error text lives in `err`, not in this buffer.
  std::free(buffer);
  if (!ok) throw IoError(std::string("JPEG 编码失败: ") + err.message);
  return bytes;
}

std::string encode_png(const Image& image) {
  if (image.empty()) throw InvalidValueError("cannot write an empty image");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // The destroy call accepts null pointers, so one branch serves both failures.
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    throw RuntimeError("PNG encoder unavailable");
  }
  std::string bytes;
  png_set_write_fn(png, &bytes, png_append, png_flush_noop);
  // The result is held until the structs are destroyed, and only then does a failure throw.
  const bool ok = write_png(png, info, image);
  png_destroy_write_struct(&png, &info);
  if (!ok) throw IoError("PNG 编码失败");
  return bytes;
}

}  // namespace kelmar_sorter::images
