/*
 * Chooses a decoder from the leading signature bytes, turns the result upright and adds the path
 * to errors. A file read goes through decode_upright to decode_image, and the hint goes on to the
 * JPEG decoder alone. Data that matches no signature ends in an IoError.
 */
#include "kelmar_sorter/support/images/decode.hpp"

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/images/transform.hpp"

namespace kelmar_sorter::images {

DecodedImage decode_image(std::string_view bytes, const DecodeHint& hint) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
  };
  if (starts("\xFF\xD8\xFF")) return decode_jpeg(bytes, hint);
  if (starts("\x89PNG\r\n\x1A\n")) return decode_png(bytes);
  if (starts("RIFF") && starts("WEBP", 8)) return decode_webp(bytes);
  // The explicit length 4 keeps the NUL inside each signature; a view built from the bare literal
  // would stop at it.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return decode_tiff(bytes);
  if (starts("BM")) return decode_bmp(bytes);
  throw IoError("无法识别的图片文件");
}

Image decode_upright(std::string_view bytes, const DecodeHint& hint) {
  DecodedImage decoded = decode_image(bytes, hint);
  return apply_orientation(std::move(decoded.image), decoded.orientation);
}

Image read_image_file(const std::filesystem::path& path, const DecodeHint& hint) {
  const std::string bytes = read_file_bytes(path);
  try {
    return decode_upright(bytes, hint);
  } catch (const DecompressionBombError& e) {
    // DecompressionBombError derives from InvalidValueError, so its handler must come first or the
    // type would be lost.
    throw DecompressionBombError(std::string(e.what()) + ": " + path_text(path));
  } catch (const InvalidValueError& e) {
    throw InvalidValueError(std::string(e.what()) + ": " + path_text(path));
  } catch (const IoError& e) {
    throw IoError(std::string(e.what()) + ": " + path_text(path));
  }
}

}  // namespace kelmar_sorter::images
