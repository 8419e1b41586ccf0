// The images the vision service sees (waits for the image layer).
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/vision.hpp"

namespace kelmar_sorter {

std::string _image_data_url(const fs::path&) { throw RuntimeError("图像组件不可用，无法编码图片"); }

}  // namespace kelmar_sorter
