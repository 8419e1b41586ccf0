// The `prepare-writeback`, `show-confirmation` and `commit-writeback` subcommands.
#include "kelmar_sorter/cli.hpp"
#include "kelmar_sorter/dingtalk/gateway_factory.hpp"
#include "kelmar_sorter/file_ops/validation.hpp"
#include "kelmar_sorter/models.hpp"
#include "kelmar_sorter/settings.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/writeback/commit.hpp"
#include "kelmar_sorter/writeback/manifest.hpp"

namespace kelmar_sorter {

// Needs only the manifest, so it works without settings or a gateway. The sentence it returns is
// what commit-writeback expects in --confirm, character for character.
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
                      // All refusals are made inside commit_writeback(), before its first call to
                      // the gateway. The gateway is passed by reference and lives until this
                      // handler returns.
                      return commit_writeback(path_from_text(args.value("--manifest")), settings, *gateway,
                                              args.value("--confirm"));
                    }};
}

}  // namespace kelmar_sorter

namespace kelmar_sorter {

// Checks the review folders on disk first and creates the gateway only when all of them are ready,
// so a plan with an unfinished folder fails before any table access.
CliCommand prepare_writeback_command() {
  return CliCommand{
      "prepare-writeback",
      "只生成钉钉写回清单，不写入",
      {{"--config", "configuration file", true}, {"--plan", "plan file", true}, {"--manifest", "manifest to write", true}},
      [](const CliArgs& args) {
        const AppSettings settings = load_settings(args.value("--config"));
        const TaskPlan plan = TaskPlan::load(path_from_text(args.value("--plan")));
        // Every review folder must pass review before the table is touched.
        Json not_ready = Json::array();
        // The loop does not stop at the first failure, so the error lists the full validation
        // result of each folder that is not ready. With three tasks of which two fail, both
        // appear. A plan without tasks collects no failures and goes on to prepare_writeback().
        for (const auto& task : plan.tasks) {
          Json result = validate_review_dir(path_from_text(task.review_dir_text()));
          // "ready" is read before the result is moved into the list; a result without that key
          // throws.
          if (!result.at("ready").get<bool>()) not_ready.push_back(std::move(result));
        }
        if (!not_ready.empty()) {
          throw RuntimeError("存在未通过送审图验收的任务，拒绝准备钉钉写回: " +
                             json_dumps(not_ready, JsonTextOptions{-1, ", ", ": ", false}));
        }
        auto gateway = create_aitable_gateway(settings.razuz_python_app, settings.razuz_config, true);
        // The same settings serve the gateway and the manifest, and the returned JSON is the
        // command's result.
        return prepare_writeback(plan.tasks, settings, *gateway, path_from_text(args.value("--manifest")));
      }};
}

}  // namespace kelmar_sorter
