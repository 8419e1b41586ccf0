// The `show-confirmation` and `commit-writeback` subcommands.
#include "kelmar_sorter/cli.hpp"
#include "kelmar_sorter/dingtalk/gateway_factory.hpp"
#include "kelmar_sorter/settings.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/writeback/commit.hpp"
#include "kelmar_sorter/writeback/manifest.hpp"

namespace kelmar_sorter {

CliCommand show_confirmation_command() {
  return CliCommand{"show-confirmation",
                    "显示清单所需精确确认语句",
                    {{"--manifest", "writeback manifest", true}},
                    [](const CliArgs& args) {
                      const Json manifest = read_json_file(path_from_text(args.value("--manifest")));
                      Json result = Json::object();
                      result["confirmation"] = confirmation_text(manifest);
                      return result;
                    }};
}

CliCommand commit_writeback_command() {
  return CliCommand{"commit-writeback",
                    "严格确认后写回钉钉并回读",
                    {{"--config", "configuration file", true},
                     {"--manifest", "writeback manifest", true},
                     {"--confirm", "the manifest's exact confirmation sentence", true}},
                    [](const CliArgs& args) {
                      const AppSettings settings = load_settings(args.value("--config"));
                      auto gateway = create_aitable_gateway(settings.razuz_python_app, settings.razuz_config, true);
                      return commit_writeback(path_from_text(args.value("--manifest")), settings, *gateway,
                                              args.value("--confirm"));
                    }};
}

}  // namespace kelmar_sorter
