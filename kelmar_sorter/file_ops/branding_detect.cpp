// Estimating the pasted label from marked images: the difference between a front and its marked
// image is the label, whose box shape and corner fill tell the three labels apart; a marked
// image alone is judged by its non-white box. Works on reduced images; never raises.
#include <cstdio>

#include "kelmar_sorter/file_ops/branding.hpp"
#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/resample.hpp"
#include "kelmar_sorter/support/images/transform.hpp"

namespace kelmar_sorter {
namespace {

namespace img = images;

// snprintf writes at most the 64 bytes of the buffer, so an oversized value would be cut short,
// not overflow it.
std::string two_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The path is decoded, reduced to RGB and fitted into the given box, so the pixel limits in both
// detectors refer to this reduced image, not to the photo on disk.
img::Image upright_rgb(const fs::path& path, int max_width, int max_height) {
  img::Image image = img::to_rgb(img::read_image_file(path, img::DecodeHint{img::HintMode::rgb, 0, 0}));
  return img::thumbnail(image, max_width, max_height, img::Filter::bicubic);
}

// Set pixels of a 0/255 mask within [x0, x1) × [y0, y1).
long long count_set(const img::Image& mask, int x0, int y0, int x1, int y1) {
  long long count = 0;
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* row = mask.row(y);
    for (int x = x0; x < x1; ++x) count += row[x] != 0;
  }
  return count;
}

// Walks both buffers as one flat run of bytes, which relies on the grey image and the one-channel
// mask having the same layout. The callback decides per grey value.
img::Image threshold(const img::Image& grey, bool (*set)(std::uint8_t)) {
  img::Image mask(grey.width(), grey.height(), 1);
  const std::size_t n = grey.byte_size();
  for (std::size_t i = 0; i < n; ++i) mask.data()[i] = set(grey.data()[i]) ? 255 : 0;
  return mask;
}

}  // namespace

// The box around the changed pixels is first checked for plausibility, then its shape decides:
// clearly wide means TRVO0001F, thin corners mean TRVO0006, the remainder is TRVO0003.
LogoDetection _detect_logo_from_marked_pair(const fs::path& front, const fs::path& marked) {
  try {
    const img::Image front_image = upright_rgb(front, 240, 360);
    img::Image marked_image = upright_rgb(marked, 240, 360);
    // The two pictures are subtracted pixel by pixel, so the marked one is forced to the front's
    // size first.
    if (marked_image.width() != front_image.width() || marked_image.height() != front_image.height()) {
      marked_image = img::resize(marked_image, front_image.width(), front_image.height(), img::Filter::bicubic);
    }
    const img::Image grey = img::to_grey(img::difference(front_image, marked_image));
    // Differences of 8 or less count as noise, such as recompression leaves behind; otherwise
    // stray pixels would stretch the box over the whole photo.
    const img::Image mask = threshold(grey, [](std::uint8_t v) { return v > 8; });
    const auto box = img::bounding_box(mask);
    if (!box) return {"", 0.0, "P 图与原图未检测到差异"};
    const int w = (*box)[2] - (*box)[0];
    const int h = (*box)[3] - (*box)[1];
    // Both sides must exceed 70 % to be judged a different photo. In a 240x360 image a 200x40
    // strip passes here, and the 160 pixel limit below rejects it.
    if (w > 0.7 * mask.width() && h > 0.7 * mask.height()) return {"", 0.0, "P 图差异区域过大，疑似不是同一张原图"};
    if (w < 5 || h < 5 || w > 160 || h > 160) return {"", 0.0, "P 图差异区域尺寸异常"};
    const double ratio = static_cast<double>(w) / std::max(h, 1);
    if (ratio < 0.35 || ratio > 2.8) return {"", 0.0, "P 图差异区域比例异常"};
    const int x0 = (*box)[0], y0 = (*box)[1];
    const double density = static_cast<double>(count_set(mask, x0, y0, x0 + w, y0 + h)) / std::max(w * h, 1);
    // Four corner cells, each a quarter of the box wide and high, are averaged. A filled disc
    // covers about 0.32 of such a cell and a filled square all of it, so 0.45 separates them.
    const int cw = std::max(1, w / 4), ch = std::max(1, h / 4);
    double corner_sum = 0.0;
    for (const int cx : {0, w - cw}) {
      for (const int cy : {0, h - ch}) {
        corner_sum +=
            static_cast<double>(count_set(mask, x0 + cx, y0 + cy, x0 + cx + cw, y0 + cy + ch)) / std::max(cw * ch, 1);
      }
    }
    const double corner_density = corner_sum / 4.0;
    // A 60x30 box has ratio 2.0 and ends here, before its corners matter.
    if (ratio >= 1.45) {
      return {"TRVO0001F", 0.72, "原图/P 图差分识别为长方形标 " + std::to_string(w) + "x" + std::to_string(h)};
    }
    if (corner_density < 0.45)
      return {"TRVO0006", 0.7, "原图/P 图差分识别为圆牌标，角落密度 " + two_decimals(corner_density)};
    // Below 0.35 fill the confidence drops to 0.6, under the 0.65 that confident() asks for, so
    // the code is reported but not relied on.
    return {"TRVO0003", density >= 0.35 ? 0.7 : 0.6,
            "原图/P 图差分识别为方形布标，角落密度 " + two_decimals(corner_density)};
  } catch (const std::exception& error) {
    return {"", 0.0, std::string("P 图差分检测失败：") + error.what()};
  }
}

LogoDetection _detect_logo_from_marked_image(const fs::path& marked) {
  try {
    const img::Image grey = img::to_grey(upright_rgb(marked, 360, 540));
    // Without a front to subtract, whatever is darker than near-white counts, that is grey values
    // below 239.
    const img::Image mask = threshold(grey, [](std::uint8_t v) { return 255 - v > 16; });
    const auto box = img::bounding_box(mask);
    if (!box) return {"", 0.0, "P 图未识别到明显商标区域"};
    const int w = (*box)[2] - (*box)[0];
    const int h = (*box)[3] - (*box)[1];
    const double ratio = static_cast<double>(w) / std::max(h, 1);
    const double density =
        static_cast<double>(count_set(mask, (*box)[0], (*box)[1], (*box)[2], (*box)[3])) / std::max(w * h, 1);
    // A near-square box must also be sparsely filled: ratio 1.0 with density 0.5 gives TRVO0006,
    // while density 0.7 falls through to TRVO0003 at 0.6, which is not confident.
    if (ratio >= 0.78 && ratio <= 1.25 && density < 0.62)
      return {"TRVO0006", 0.68, "疑似圆形商标，宽高比 " + two_decimals(ratio)};
    if (ratio >= 1.45) return {"TRVO0001F", 0.66, "疑似长方形商标，宽高比 " + two_decimals(ratio)};
    return {"TRVO0003", 0.6, "疑似小方标，宽高比 " + two_decimals(ratio)};
  } catch (const std::exception& error) {
    return {"", 0.0, std::string("P 图商标识别失败: ") + error.what()};
  }
}

}  // namespace kelmar_sorter
