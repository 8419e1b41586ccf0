#include "kelmar_sorter/demo/demo.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <ostream>

#include "kelmar_sorter/demo/coordinator.hpp"
#include "kelmar_sorter/demo/world.hpp"
#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/stop_request.hpp"
#include "kelmar_sorter/webui/serve/serve.hpp"
#include "kelmar_sorter/webui/shell/launch.hpp"

namespace kelmar_sorter {

namespace fs = std::filesystem;

namespace {

inline constexpr const char* USAGE = "usage: kelmar-sorter --demo [FOLDER] [--reset] [--serve]\n";

struct DemoArguments {
  fs::path folder = "demo";
  bool reset = false;
  bool serve = false;  // serve mode even where a desktop session exists
};

std::optional<DemoArguments> parse_arguments(const std::vector<std::string>& args, std::ostream& err) {
  DemoArguments parsed;
  bool folder_given = false;
  for (const std::string& arg : args) {
    if (arg == "--reset") {
      parsed.reset = true;
    } else if (arg == "--serve") {
      parsed.serve = true;
    } else if (!arg.starts_with("-") && !folder_given) {
      parsed.folder = path_from_text(arg);
      folder_given = true;
    } else {
      err << "kelmar-sorter --demo: unexpected argument: " << arg << "\n" << USAGE;
      return std::nullopt;
    }
  }
  return parsed;
}

// KELMAR_DEMO_PHOTO_WIDTH: smaller photos make a world in a second or two (the tests use it).
int photo_width() {
  const char* text = std::getenv("KELMAR_DEMO_PHOTO_WIDTH");
  int width = 0;
  if (text != nullptr) std::from_chars(text, text + std::char_traits<char>::length(text), width);
  return width >= 160 && width <= 4000 ? width : DemoWorldOptions{}.photo_width;
}

}  // namespace

int run_demo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const auto arguments = parse_arguments(args, err);
  if (!arguments) return 2;

  // Held before the coordinator's threads start, so that only serve mode's wait takes them; the
  // window's thread releases them again, for their default action.
  hold_stop_requests();

  DemoWorld world;
  try {
    DemoWorldOptions options;
    options.reset = arguments->reset;
    options.photo_width = photo_width();
    if (!fs::exists(arguments->folder) || arguments->reset) err << "kelmar-sorter --demo: 正在生成演示环境…\n";
    world = prepare_demo_world(arguments->folder, options);
  } catch (const std::exception& error) {
    err << "kelmar-sorter --demo: " << error.what() << "\n";
    return 1;
  }
  err << "kelmar-sorter --demo: " << (world.created ? "新的演示环境: " : "继续使用演示环境: ")
      << path_text(world.folder) << "\n";

  try {
    DemoCoordinator coordinator(world.folder, random_hex(16));
    coordinator.write_queue_env();
    // The world's `dws` answers the table writes and read-backs; the UI settings' relative
    // folders are taken from the world folder.
    const auto old_path = environment_variable("PATH");
    const std::string search_path =
        path_text(world.folder / DEMO_BIN_FOLDER) + (old_path ? SEARCH_PATH_SEPARATOR + *old_path : "");
    set_environment_variable("PATH", search_path);
    fs::current_path(world.folder);
    const std::string config = path_text(world.folder / DEMO_CONFIG_FILE);
    // The window where a desktop session exists, else the assistant behind loopback HTTP.
    if (!arguments->serve && has_desktop_session()) {
      release_stop_requests();
      // Returns only when the window could not open (status 2: no web view libraries); the
      // browser then serves as well.
      const int status = run_desktop_shell({"--config", config}, err);
      if (status != 2) return status;
      err << "kelmar-sorter --demo: 窗口无法打开，改为在浏览器中运行\n";
      hold_stop_requests();
    }
    return run_serve({"--config", config}, out, err);
  } catch (const std::exception& error) {
    err << "kelmar-sorter --demo: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace kelmar_sorter
