#include "kelmar_sorter/webui/serve/serve.hpp"

#include <charconv>
#include <cstdlib>
#include <ostream>

#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/stop_request.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/serve/bridge_server.hpp"

namespace kelmar_sorter {

namespace {

inline constexpr const char* TOKEN_VARIABLE = "KELMAR_SORTER_SERVE_TOKEN";

struct ServeOptions {
  int port = 0;
  std::optional<std::filesystem::path> config_path;
};

std::optional<ServeOptions> parse_arguments(const std::vector<std::string>& args, std::ostream& err) {
  ServeOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if ((arg == "--port" || arg == "--config") && i + 1 < args.size()) {
      const std::string& value = args[++i];
      if (arg == "--config") {
        options.config_path = path_from_text(value);
        continue;
      }
      int port = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
        err << "kelmar-sorter --serve: --port needs a number from 0 to 65535\n";
        return std::nullopt;
      }
      options.port = port;
      continue;
    }
    err << "kelmar-sorter --serve: unexpected argument: " << arg
        << "\nusage: kelmar-sorter --serve [--port N] [--config FILE]\n";
    return std::nullopt;
  }
  return options;
}

}  // namespace

int run_serve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const auto options = parse_arguments(args, err);
  if (!options) return 2;

  // The stop requests are taken by the wait below; held before any thread starts, so every thread
  // inherits the mask and none of them is interrupted.
  hold_stop_requests();
  // A window started on the same working folder asks the program holding it to show its window;
  // serve mode has none, and the request must not end it.
  hold_show_window_requests();

  // A token given by the environment is kept. It is then taken out of the environment (before any
  // thread exists), so that no child of the program sees it; only the installer of an update and
  // the new program it starts are given it, so an open page keeps working after the update.
  const auto given_token = environment_variable(TOKEN_VARIABLE);
  const std::string token = given_token && !given_token->empty() ? *given_token : random_hex(16);
  unset_environment_variable(TOKEN_VARIABLE);
  std::unique_ptr<KelmarSorterBridge> bridge;

  BridgeServer server(token);
  const int port = server.bind(options->port);
  if (port <= 0) {
    err << "kelmar-sorter --serve: cannot listen on 127.0.0.1:" << options->port << "\n";
    return 1;
  }
  try {
    BridgeOptions bridge_options;
    bridge_options.auto_start = false;
    bridge_options.hold_working_folder = "serve";
    bridge_options.config_path = options->config_path;
    // An update brings the server back on the same address.
    bridge_options.restart_arguments = {"--serve", "--port", std::to_string(port)};
    bridge_options.restart_environment = {{TOKEN_VARIABLE, token}};
    if (options->config_path) {
      bridge_options.restart_arguments.push_back("--config");
      bridge_options.restart_arguments.push_back(path_text(std::filesystem::absolute(*options->config_path)));
    }
    bridge = std::make_unique<KelmarSorterBridge>(std::move(bridge_options));
  } catch (const std::exception& error) {
    err << "kelmar-sorter --serve: " << error.what() << "\n";
    return 1;
  }
  // Started as the desktop starts it: first pass after 20 seconds, then every hour.
  bridge->start_background_precache_service();
  // The address is announced, and stop requests taken, once the server runs.
  server.start(*bridge, page_folder(bridge->layout()));
  out << server.address() << std::endl;

  wait_for_stop_request();
  err << "kelmar-sorter --serve: stopping\n";
  bridge->stop_background_precache_service();
  server.stop();
  bridge->shutdown();
  return 0;
}

}  // namespace kelmar_sorter
