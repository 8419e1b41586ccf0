// The `organize` subcommand: fills the review folders of a plan file from a photo folder.
#include "kelmar_sorter/cli.hpp"
#include "kelmar_sorter/file_ops/organize.hpp"
#include "kelmar_sorter/settings.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {

// The returned handler loads the settings and the plan anew on each call, and the report of
// organize_tasks becomes its result. No classifier is set, so backs are chosen without a model and
// share one copy batch with the fronts.
CliCommand organize_command() {
  return CliCommand{
      "organize",
      "建目录并复制可匹配的同款图片组",
      {{"--config", "configuration file", true},
       {"--plan", "plan file", true},
       {"--photo-root", "folder of product photos", true},
       {"--logo-root", "folder of brand label images (default: the photo folder)"}},
      [](const CliArgs& args) {
        const AppSettings settings = load_settings(path_from_text(args.value("--config")));
        TaskPlan plan = TaskPlan::load(path_from_text(args.value("--plan")));
        OrganizeOptions options;
        // Left unset, label candidates come from the images already indexed under the photo
        // folder, without a second walk.
        if (const auto logo_root = args.get("--logo-root")) options.logo_root = path_from_text(*logo_root);
        options.style_reference_root = settings.style_download_root;
        options.generate_marked_images = false;
        options.allow_filename_front_match = false;
        // An existing review folder that validates as ready gets no new copies; one created in
        // this run is never validated.
        options.skip_completed = true;
        options.max_workers = 4;
        // Missing conflict checks are filled into this in-memory plan, which is not saved here.
        return organize_tasks(plan.tasks, path_from_text(args.value("--photo-root")), options);
      }};
}

}  // namespace kelmar_sorter
