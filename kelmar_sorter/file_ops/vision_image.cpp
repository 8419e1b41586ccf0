// The images the vision service sees: upright, RGB, reduced to fit 960 × 960, JPEG quality 86.
#include "kelmar_sorter/file_ops/vision.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/encode.hpp"
#include "kelmar_sorter/support/images/resample.hpp"
#include "kelmar_sorter/support/images/transform.hpp"

namespace kelmar_sorter {

std::string _image_data_url(const fs::path& path) {
  namespace img = images;
  const img::Image image = img::to_rgb(img::read_image_file(path, img::DecodeHint{img::HintMode::rgb, 0, 0}));
  const img::Image reduced = img::thumbnail(image, 960, 960, img::Filter::bicubic);
  return "data:image/jpeg;base64," + base64_encode(img::encode_jpeg(reduced, 86, true));
}

}  // namespace kelmar_sorter
