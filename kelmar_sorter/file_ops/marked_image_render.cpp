// Rendering a generated marked image: the label scaled to about 5.5 % of the front's width
// (never enlarged) and pasted near the lower right, 36 % of the width from the right edge and
// 12 % of the height from the bottom. The file appears under its name only when complete.
#include <webp/encode.h>

#include <cerrno>
#include <cfenv>
#include <cmath>

#include "kelmar_sorter/file_ops/marked_images.hpp"
#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_copy.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/encode.hpp"
#include "kelmar_sorter/support/images/resample.hpp"
#include "kelmar_sorter/support/images/transform.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

namespace img = images;

// Nearest integer, halves to even (the default rounding mode).
int round_half_even(double value) {
  return static_cast<int>(std::nearbyint(value));
}

// 24-bit bottom-up BMP, rows padded to 4 bytes.
std::string encode_bmp(const img::Image& rgb) {
  // Rounds the row up to a multiple of 4: width 5 needs 15 bytes and gets 16. The padding stays
  // zero from the string's initial fill.
  const std::uint32_t row = (static_cast<std::uint32_t>(rgb.width()) * 3 + 3) & ~3u;
  const std::uint32_t size = 54 + row * static_cast<std::uint32_t>(rgb.height());
  std::string out(size, '\0');
  auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  out[0] = 'B';
  out[1] = 'M';
  put(2, size, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, static_cast<std::uint32_t>(rgb.width()), 4);
  put(22, static_cast<std::uint32_t>(rgb.height()), 4);
  put(26, 1, 2);
  put(28, 24, 2);
  put(34, row * static_cast<std::uint32_t>(rgb.height()), 4);
  for (int y = 0; y < rgb.height(); ++y) {
    // A positive height in the header means the bottom row is stored first, so with height 3 the
    // image's row y = 0 lands after two others, at 54 + 2 * row.
    const std::size_t base = 54 + static_cast<std::size_t>(rgb.height() - 1 - y) * row;
    for (int x = 0; x < rgb.width(); ++x) {
      const std::uint8_t* p = rgb.at(x, y);
      // BMP stores a pixel as blue, green, red.
      out[base + 3 * x] = static_cast<char>(p[2]);
      out[base + 3 * x + 1] = static_cast<char>(p[1]);
      out[base + 3 * x + 2] = static_cast<char>(p[0]);
    }
  }
  return out;
}

std::string encode_webp(const img::Image& rgb) {
  std::uint8_t* data = nullptr;
  const std::size_t size =
      WebPEncodeRGB(rgb.data(), rgb.width(), rgb.height(), static_cast<int>(rgb.stride()), 95.0f, &data);
  if (size == 0 || !data) throw RuntimeError("WebP 编码失败");
  // The buffer belongs to the WebP library, so the bytes are copied out before WebPFree releases
  // it.
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

std::string encode_for(const fs::path& output, const img::Image& rgb) {
  // Folding the case lets a name ending in .JPG, which the marked name keeps as written, reach the
  // JPEG encoder.
  const std::string suffix = casefold(_name_suffix(path_text(output.filename())));
  if (suffix == ".png") return img::encode_png(rgb);
  if (suffix == ".jpg" || suffix == ".jpeg") return img::encode_jpeg(rgb, 95);
  if (suffix == ".webp") return encode_webp(rgb);
  if (suffix == ".bmp") return encode_bmp(rgb);
  throw InvalidValueError("无法生成该格式的 P 图: " + path_text(output.filename()));
}

}  // namespace

fs::path create_simple_marked_image(const fs::path& front_image, const fs::path& logo_image,
                                    const std::optional<fs::path>& target) {
  const fs::path front_path = resolve_links(front_image);
  const fs::path logo_path = resolve_links(logo_image);
  const fs::path output =
      target ? resolve_links(*target) : front_path.parent_path() / path_from_text(marked_name_for(front_path));
  std::error_code ec;
  // Checked before decoding, so a repeated call costs no image work and keeps what is there.
  if (fs::exists(fs::symlink_status(output, ec))) return output;

  img::Image front = img::to_rgba(img::read_image_file(front_path));
  img::Image logo = img::to_rgba(img::read_image_file(logo_path));
  const int fw = front.width(), fh = front.height();
  // A 4000-pixel front limits the label to 220 pixels; a 400-pixel one would give 22 and is held
  // at 24.
  const int label_width = std::max(24, round_half_even(fw * 0.055));
  if (logo.width() > label_width) {
    // An 800 by 300 label cut to 220 wide computes to 82.5 and becomes 82 high; the floor of 1
    // keeps a very flat label from vanishing.
    const int height = std::max(1, round_half_even(static_cast<double>(logo.height()) * label_width / logo.width()));
    logo = img::resize(logo, label_width, height, img::Filter::lanczos);
  }
  const int mx = round_half_even(fw * 0.36);
  const int my = round_half_even(fh * 0.12);
  // For a 4000 by 3000 front with a 220 by 82 label, x is 4000 - 1440 - 220 = 2340 and y is 3000 -
  // 360 - 82 = 2558. On a 30-pixel-wide front a 24-pixel label would start at 30 - 11 - 24 = -5,
  // so the outer max moves it to 0.
  const int x = std::max(0, std::min(fw - logo.width(), fw - mx - logo.width()));
  const int y = std::max(0, std::min(fh - logo.height(), fh - my - logo.height()));
  img::alpha_composite(front, logo, x, y);
  // Encoding finishes in memory before the folder and temporary file are made, so an unsupported
  // extension or a failed encoder leaves nothing on disk.
  const std::string bytes = encode_for(output, img::to_rgb(std::move(front)));

  create_folders(output.parent_path());
  const fs::path temp = temporary_sibling(output);
  try {
    write_file_bytes(temp, bytes);
    // Someone else's file that appeared meanwhile is kept.
    if (!rename_no_replace(temp, output)) fs::remove(temp, ec);
  } catch (...) {
    // The error_code form keeps a failed removal from throwing and replacing the error being
    // passed on.
    fs::remove(temp, ec);
    throw;
  }
  return output;
}

}  // namespace kelmar_sorter
