#include "kelmar_sorter/file_ops/style_matching.hpp"

#include "kelmar_sorter/support/errors.hpp"

namespace kelmar_sorter {

fs::path _download_task_style_image(const std::string&, const std::string&, const std::string&, const fs::path&) {
  throw RuntimeError("图片比对组件不可用");
}

StyleFrontMatch _match_style_front(const fs::path&, const std::vector<fs::path>&) {
  throw RuntimeError("图片比对组件不可用");
}

}  // namespace kelmar_sorter
