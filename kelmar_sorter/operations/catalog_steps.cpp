// Reading the table and planning folders.
#include "kelmar_sorter/dingtalk/coordinator.hpp"
#include "kelmar_sorter/dingtalk/gateway_factory.hpp"
#include "kelmar_sorter/index_workbook/index_sync.hpp"
#include "kelmar_sorter/index_workbook/plan_builder.hpp"
#include "kelmar_sorter/operations/catalog.hpp"
#include "kelmar_sorter/operations/operations.hpp"
#include "kelmar_sorter/planning/planning.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter::operations {

// The snapshot is written to disk before the summary is built, and the file holds the whole
// snapshot while the result carries only a few facts about it.
Json save_snapshot(const AppSettings& settings, const std::string& output) {
  const Json snapshot = CoordinatorSnapshotReader(settings.queue_env).read();
  atomic_write_file(path_from_text(output), json_dumps(snapshot));
  const Json* rows = snapshot_rows(snapshot);
  Json result = Json::object();
  result["output"] = output;
  // A snapshot whose rows are absent or not an array counts as 0 rows rather than failing.
  result["rows"] = rows && rows->is_array() ? rows->size() : 0;
  // A missing key becomes JSON null, so the result has the same four keys for every snapshot.
  result["source_name"] = snapshot.contains("source_name") ? snapshot.at("source_name") : Json();
  result["saved_at"] = snapshot.contains("saved_at") ? snapshot.at("saved_at") : Json();
  return result;
}

Json read_unfinished_rows(const AppSettings& settings) {
  auto gateway = create_aitable_gateway(settings.razuz_python_app, settings.razuz_config);
  return gateway->read_unfinished_snapshot(settings.spu_field, settings.style_image_field, settings.category_field,
                                           settings.writeback_path_field_candidates);
}

// Chains select_styles and plan_records for a snapshot on disk. The root comes from the settings
// here, and the snapshot path is also passed on as the plan's recorded source.
TaskPlan plan_styles(const AppSettings& settings, const std::string& snapshot_path,
                     const std::vector<std::string>& spus, const fs::path& output) {
  const Json snapshot = load_snapshot(path_from_text(snapshot_path));
  return plan_records(settings, select_styles(settings, snapshot, spus), settings.target_root, snapshot_path, output);
}

// Column names come from the settings, so they must match those the snapshot was saved under.
std::vector<SourceRecord> select_styles(const AppSettings& settings, const Json& snapshot,
                                        const std::vector<std::string>& spus) {
  return select_records(snapshot, spus, settings.spu_field, settings.style_image_field, settings.category_field);
}

TaskPlan plan_records(const AppSettings& settings, const std::vector<SourceRecord>& records,
                      const std::string& target_root, const std::string& snapshot_source, const fs::path& output) {
  const TaskPlan plan = build_plan(records, settings.local_index, target_root, settings.review_folder, snapshot_source);
  // Saving comes before the return: if it throws, the caller gets no plan, so a returned plan has
  // been through save().
  plan.save(output);
  return plan;
}

// `apply` is handed on unchanged and decides between preview and write; the workbook is the same
// settings.local_index that plan_records plans against.
Json sync_index(const AppSettings& settings, const TaskPlan& plan, bool apply) {
  return sync_plan_to_index(plan, settings.local_index, apply);
}

}  // namespace kelmar_sorter::operations
