#include "kelmar_sorter/demo/world_python.hpp"
#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/process.hpp"

namespace kelmar_sorter {

// Paths such as /usr/bin/python3 are not asked for: under Wine they name the Linux python on the
// drive of the Unix root, which would take the world's Windows paths for relative file names.
std::vector<std::string> world_python_command() {
  if (auto configured = environment_variable("KELMAR_PYTHON"); configured && !configured->empty()) {
    return {*configured};
  }
  // The py launcher is on the search path after python.org's installer even when Python itself
  // was not added to it; python3.exe is not asked for, since on a machine without Python the
  // search path's python3.exe is the Store's stand-in that only points at the Store.
  if (auto launcher = find_executable("py")) return {path_text(*launcher), "-3"};
  if (auto python = find_executable("python")) return {path_text(*python)};
  throw RuntimeError(
      "未找到 Python 3，无法生成演示环境。请从 python.org 安装 Python 3，再执行 py -3 -m pip install pillow "
      "openpyxl；或者把在其他电脑上生成好的演示文件夹复制过来，直接使用");
}

}  // namespace kelmar_sorter
