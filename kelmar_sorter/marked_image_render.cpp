// Rendering of generated marked images (waits for the image layer).
#include "kelmar_sorter/marked_images.hpp"
#include "kelmar_sorter/support/errors.hpp"

namespace kelmar_sorter {

fs::path create_simple_marked_image(const fs::path&, const fs::path&, const std::optional<fs::path>&) {
  throw RuntimeError("图像组件不可用，无法生成 P 图");
}

}  // namespace kelmar_sorter
