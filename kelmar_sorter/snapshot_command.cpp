// The `snapshot` subcommand: the coordinator's full snapshot saved as a file.
#include "kelmar_sorter/cli.hpp"
#include "kelmar_sorter/dingtalk/coordinator.hpp"
#include "kelmar_sorter/planning.hpp"
#include "kelmar_sorter/settings.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {

// Loads the settings, reads the snapshot through the coordinator that queue_env points to, saves
// it, then returns a short summary. The summary is built after the write, so a failed write raises
// and no result is reported.
CliCommand snapshot_command() {
  return CliCommand{
      "snapshot",
      "只读获取Orvik钉钉表格快照",
      {{"--config", "configuration file", true}, {"--output", "snapshot file to write", true}},
      [](const CliArgs& args) {
        const AppSettings settings = load_settings(args.value("--config"));
        const Json snapshot = CoordinatorSnapshotReader(settings.queue_env).read();
        const std::string& output = args.value("--output");
        atomic_write_file(path_from_text(output), json_dumps(snapshot));
        const Json* rows = snapshot_rows(snapshot);
        Json result = Json::object();
        result["output"] = output;
        // snapshot_rows may return null or a value that is not a list; both count as 0 rows.
        result["rows"] = rows && rows->is_array() ? rows->size() : 0;
        // The key is tested first because `at` raises on an absent one.
        result["source_name"] = snapshot.contains("source_name") ? snapshot.at("source_name") : Json();
        result["saved_at"] = snapshot.contains("saved_at") ? snapshot.at("saved_at") : Json();
        return result;
      }};
}

}  // namespace kelmar_sorter
