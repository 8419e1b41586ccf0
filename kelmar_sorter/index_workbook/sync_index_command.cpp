// The `sync-index` subcommand: a plan file previewed against, or written into, the index workbook.
#include "kelmar_sorter/cli.hpp"
#include "kelmar_sorter/index_workbook/index_sync.hpp"
#include "kelmar_sorter/settings.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {

// Loads the settings and the plan file and hands both to sync_plan_to_index, whose result becomes
// the command's output. The workbook path comes from the settings, so no argument can point the
// command at another file.
CliCommand sync_index_command() {
  return CliCommand{"sync-index",
                    "预览或同步 0-检索汇总表",
                    {{"--config", "configuration file", true},
                     {"--plan", "plan file", true},
                     {"--apply", "write the workbook (default: preview only)", false, true}},
                    [](const CliArgs& args) {
                      const AppSettings settings = load_settings(args.value("--config"));
                      const TaskPlan plan = TaskPlan::load(path_from_text(args.value("--plan")));
                      // The flag is false unless --apply is given, so writing needs an explicit
                      // choice.
                      return sync_plan_to_index(plan, settings.local_index, args.flag("--apply"));
                    }};
}

}  // namespace kelmar_sorter
