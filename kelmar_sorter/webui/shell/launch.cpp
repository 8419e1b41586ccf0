#include "kelmar_sorter/webui/shell/launch.hpp"

#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <ostream>

#include "kelmar_sorter/app/runtime_layout.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/program.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/operation_table.hpp"
#include "kelmar_sorter/webui/shell/shell_module.hpp"

namespace kelmar_sorter {

namespace fs = std::filesystem;

namespace {

fs::path program_folder() {
  std::error_code ec;
  const auto program = running_program_path();
  return program ? program->parent_path() : fs::current_path(ec);
}

class BridgeHost : public ShellHost {
 public:
  explicit BridgeHost(std::optional<fs::path> config_path) : config_path_(std::move(config_path)) {}

  void create_bridge(std::shared_ptr<DesktopServices> desktop) override {
    BridgeOptions options;
    options.auto_start = false;
    options.hold_working_folder = "window";
    options.desktop = std::move(desktop);
    options.config_path = config_path_;
    // An update brings the window back on the same configuration.
    if (config_path_) options.restart_arguments = {"--config", fs::absolute(*config_path_).string()};
    try {
      bridge_ = std::make_unique<KelmarSorterBridge>(std::move(options));
    } catch (const WorkingFolderInUse& in_use) {
      // A window already running on this folder shows itself instead (it takes SIGUSR2 for that);
      // this start has nothing of its own to show or close. Serve mode has no window: refused.
      const InstanceHolder& holder = in_use.holder();
      if (holder.role == "window" && holder.process_id > 0 &&
          ::kill(static_cast<pid_t>(holder.process_id), SIGUSR2) == 0) {
        std::cerr << "kelmar-sorter: 已切换到正在运行的 Kelmar 窗口\n";
        std::fflush(nullptr);
        std::_Exit(0);
      }
      throw;
    }
  }

  ShellCallResult call(const std::string& name, const std::string& arguments) override {
    CallOutcome outcome = dispatch_call(*bridge_, name, arguments);
    ShellCallResult result;
    result.answered = outcome.status == CallStatus::answered;
    if (!result.answered) {
      const Json body = Json::parse(outcome.body, nullptr, false);
      const bool has_message = body.is_object() && body.contains("message") && body["message"].is_string();
      result.failure = has_message ? body["message"].get<std::string>() : outcome.body;
    }
    result.body = std::move(outcome.body);
    return result;
  }

  void log(const std::string& message, const std::string& level) override { bridge_->_log(message, level); }

 private:
  std::optional<fs::path> config_path_;
  std::unique_ptr<KelmarSorterBridge> bridge_;
};

}  // namespace

bool has_desktop_session() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

int run_desktop_shell(const std::vector<std::string>& args, std::ostream& err) {
  std::optional<fs::path> config_path;
  if (!parse_desktop_arguments(args, config_path, err)) return 2;
  if (!has_desktop_session()) {
    err << "kelmar-sorter: 没有找到桌面会话（DISPLAY 和 WAYLAND_DISPLAY 都未设置）；"
           "可以用 kelmar-sorter --serve 在浏览器中运行同一个助手\n";
    return 2;
  }
  const fs::path module = program_folder() / SHELL_MODULE_FILE;
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = handle ? reinterpret_cast<ShellEntry>(dlsym(handle, SHELL_ENTRY_SYMBOL)) : nullptr;
  if (!entry) {
    const char* reason = dlerror();
    err << "kelmar-sorter: 桌面网页组件缺失，无法打开窗口（" << (reason ? reason : module.string())
        << "）；请安装 WebKitGTK：sudo apt install libwebkit2gtk-4.1-0 libgtk-3-0，"
           "或用 kelmar-sorter --serve 在浏览器中运行\n";
    return 2;
  }

  const RuntimeLayout layout = detect_runtime_layout();
  ShellSettings settings;
  settings.page = page_folder(layout) / "index.html";
  if (!fs::is_regular_file(settings.page)) {
    err << "操作页面资源不存在：" << path_text(settings.page) << "\n";
    return 3;
  }
  const fs::path icon = fs::path("assets") / "kelmar-sorter-icon.png";
  settings.icon_candidates = {layout.resource_root / icon, layout.runtime_root / icon,
                              layout.runtime_root / "packaging" / icon};
  if (const char* trace = std::getenv("KELMAR_SHELL_TRACE")) settings.trace_file = trace;

  // The bridge lives until the process ends: threads still running when the window loop returns
  // (an operation, the background precache) are background work and must neither keep the
  // process alive nor run into destroyed objects, so the process ends without unwinding.
  auto* host = new BridgeHost(config_path);
  const int status = entry(*host, settings);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kelmar_sorter
