// Writing folder paths into the table: the gated preparation and the confirmed commit.
#include <system_error>

#include "kelmar_sorter/dingtalk/gateway_factory.hpp"
#include "kelmar_sorter/operations/operations.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/writeback/commit.hpp"
#include "kelmar_sorter/writeback/manifest.hpp"

namespace kelmar_sorter::operations {

Json prepare_writeback(const AppSettings& settings, const TaskPlan& plan, const fs::path& manifest) {
  // The folders are validated afresh at this moment. A single task that is not ready, blocked ones
  // included, refuses the whole plan before any gateway is created.
  const Json not_ready = not_ready_review_dirs(plan.tasks);
  if (!not_ready.empty()) {
    throw RuntimeError("存在未通过送审图验收的任务，拒绝准备钉钉写回: " +
                       json_dumps(not_ready, JsonTextOptions{-1, ", ", ": ", false}));
  }
  return prepare_writeback_manifest(settings, plan.tasks, manifest);
}

// Unlike prepare_writeback above, this does not validate the folders and does not throw for
// blocked tasks: it leaves them out and goes on with the rest, even when none remain.
Json prepare_writeback_manifest(const AppSettings& settings, const std::vector<FolderTask>& tasks,
                                const fs::path& manifest) {
  std::vector<FolderTask> writable;
  for (const auto& task : tasks) {
    if (task_block_reason(task).empty()) writable.push_back(task);
  }
  auto gateway = create_aitable_gateway(settings.razuz_python_app, settings.razuz_config, true);
  return kelmar_sorter::prepare_writeback(writable, settings, *gateway, manifest);
}

std::vector<std::string> manifest_missing_folders(const fs::path& manifest) {
  std::vector<std::string> missing;
  const Json record = read_json_file(manifest);
  for (const auto& change : record.value("changes", Json::array())) {
    // A change that is not an object, or has no updates, yields an empty object and so adds
    // nothing. An updates value of another type is skipped below.
    const Json updates = change.is_object() ? change.value("updates", Json::object()) : Json::object();
    if (!updates.is_object()) continue;
    for (const auto& [field, value] : updates.items()) {
      // The folder the text names: the table receives the plan's text as it is, blanks included.
      const std::string folder = trim(json_as_text(value));
      std::error_code ec;
      // The error code overload keeps a failed lookup from throwing, so a folder that cannot be
      // examined counts as missing. A folder named by two fields is listed twice.
      if (!fs::is_directory(expand_user(path_from_text(folder)), ec)) missing.push_back(folder);
    }
  }
  return missing;
}

std::string confirmation_for(const fs::path& manifest) {
  return confirmation_text(read_json_file(manifest));
}

Json commit_writeback(const AppSettings& settings, const fs::path& manifest, const std::string& confirmation) {
  auto gateway = create_aitable_gateway(settings.razuz_python_app, settings.razuz_config, true);
  // The confirmation is passed on exactly as received, without the trimming that undo_run applies.
  return kelmar_sorter::commit_writeback(manifest, settings, *gateway, confirmation);
}

}  // namespace kelmar_sorter::operations
