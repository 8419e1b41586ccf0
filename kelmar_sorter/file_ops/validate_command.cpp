// The `validate` subcommand: checks every review folder of a plan file (no category, so marked
// images are always required). Not-ready folders are a result, not a failure.
#include "kelmar_sorter/cli.hpp"
#include "kelmar_sorter/file_ops/validation.hpp"
#include "kelmar_sorter/models.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {

CliCommand validate_command() {
  return CliCommand{"validate",
                    "检查送审图素材组",
                    {{"--plan", "plan file", true}},
                    [](const CliArgs& args) {
                      const TaskPlan plan = TaskPlan::load(path_from_text(args.value("--plan")));
                      bool ready = true;
                      Json results = Json::array();
                      for (const auto& task : plan.tasks) {
                        Json result = validate_review_dir(path_from_text(task.review_dir_text()));
                        ready = ready && result.at("ready").get<bool>();
                        results.push_back(std::move(result));
                      }
                      Json out = Json::object();
                      out["ready"] = ready;
                      out["tasks"] = std::move(results);
                      return out;
                    }};
}

}  // namespace kelmar_sorter
