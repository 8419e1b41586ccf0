// The desktop window on Windows comes with a later version: until then the program says so and
// points to serve mode, which gives the same assistant in the browser.
#include <ostream>

#include "kelmar_sorter/webui/shell/launch.hpp"

namespace kelmar_sorter {

int run_desktop_shell(const std::vector<std::string>&, std::ostream& err) {
  err << "kelmar-sorter: Windows 版的窗口将在后续版本提供；请用 Kelmar.exe --serve 在浏览器中使用，"
         "或用 Kelmar.exe --cli 使用命令行\n";
  return 2;
}

bool has_desktop_session() {
  return false;
}

}  // namespace kelmar_sorter
