// Logo detection from marked images (waits for the image layer).
#include "kelmar_sorter/branding.hpp"

namespace kelmar_sorter {

LogoDetection _detect_logo_from_marked_pair(const fs::path&, const fs::path&) {
  return {"", 0.0, "P 图差分检测失败：图像解码不可用"};
}

LogoDetection _detect_logo_from_marked_image(const fs::path&) {
  return {"", 0.0, "P 图商标识别失败: 图像解码不可用"};
}

}  // namespace kelmar_sorter
