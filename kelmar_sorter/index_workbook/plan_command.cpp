// The `plan` subcommand: selected styles of a snapshot file planned into numbered folders.
#include "kelmar_sorter/cli.hpp"
#include "kelmar_sorter/index_workbook/plan_builder.hpp"
#include "kelmar_sorter/planning.hpp"
#include "kelmar_sorter/settings.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {

// Reads the settings and the snapshot, narrows the snapshot to the styles given with --spu, and
// has build_plan turn those records into a plan. The settings supply the field names, the index
// workbook, the target root and the review folder, so only the snapshot, the styles and the output
// file come from the command line.
CliCommand plan_command() {
  return CliCommand{
      "plan",
      "按款号生成本地表行和送审图路径计划",
      {{"--config", "configuration file", true},
       {"--snapshot", "table snapshot file", true},
       {"--spu", "style number (repeatable)", true, false, true},
       {"--output", "plan file to write", true}},
      [](const CliArgs& args) {
        const AppSettings settings = load_settings(args.value("--config"));
        const std::string& snapshot_path = args.value("--snapshot");
        const Json snapshot = load_snapshot(path_from_text(snapshot_path));
        const auto records = select_records(snapshot, args.all("--spu"), settings.spu_field,
                                            settings.style_image_field, settings.category_field);
        const TaskPlan plan = build_plan(records, settings.local_index, settings.target_root, settings.review_folder,
                                         snapshot_path);
        // Saving comes before the return, so a failed save ends the command without reporting a
        // plan that is not on disk.
        plan.save(path_from_text(args.value("--output")));
        return plan.to_json();
      }};
}

}  // namespace kelmar_sorter
