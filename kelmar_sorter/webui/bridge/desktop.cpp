#include "kelmar_sorter/webui/bridge/desktop.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kelmar_sorter/support/errors.hpp"

namespace kelmar_sorter {

std::vector<std::string> HeadlessDesktop::window_choose(const ChooserRequest&) {
  return {};
}

std::vector<std::string> HeadlessDesktop::fallback_choose(const ChooserRequest&) {
  throw RuntimeError("没有桌面窗口，无法打开系统对话框");
}

void HeadlessDesktop::open_path(const std::filesystem::path&) {
  throw RuntimeError("没有桌面窗口，无法打开文件或目录");
}

void HeadlessDesktop::sleep_for(std::chrono::milliseconds duration) {
  pause_for(std::chrono::duration<double>(duration).count());
}

void HeadlessDesktop::exit_process(int code) {
  // At once, like a killed process: no destructors or exit handlers run while other threads (a
  // server's, an operation's) still use what they would tear down.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace kelmar_sorter
