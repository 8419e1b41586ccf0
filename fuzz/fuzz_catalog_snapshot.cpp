// Feeds arbitrary bytes as a saved catalog snapshot file and as the coordinator's queue.env: the
// snapshot through the loader, the coordinator's unwrapping and the desktop's catalog rows, the
// env file through the reader that takes the coordinator's address and token from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_files.hpp"
#include "kelmar_sorter/dingtalk/coordinator.hpp"
#include "kelmar_sorter/operations/operations.hpp"
#include "kelmar_sorter/pipeline/catalog_rows.hpp"
#include "kelmar_sorter/planning/planning.hpp"
#include "kelmar_sorter/support/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelmar_sorter;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto& dir = kelmar_fuzz::scratch_dir("fuzz-catalog-snapshot");
  static const AppSettings settings = [] {
    AppSettings s;
    s.writeback_path_field_candidates = DEFAULT_PATH_FIELD_CANDIDATES;
    return s;
  }();

  const auto env_path = dir / "queue.env";
  kelmar_fuzz::write_scratch(env_path, bytes);
  try {
    const CoordinatorSnapshotReader reader(env_path, 5);
    // The reader only accepts a web address for the coordinator.
    if (!reader.base_url().starts_with("http://") && !reader.base_url().starts_with("https://")) __builtin_trap();
  } catch (const Error&) {
  }

  const auto snapshot_path = dir / "snapshot.json";
  kelmar_fuzz::write_scratch(snapshot_path, bytes);
  Json snapshot;
  try {
    snapshot = _extract_snapshot(load_snapshot(snapshot_path));
  } catch (const Error&) {
    return 0;
  }
  (void)_snapshot_row_count(snapshot);
  (void)_pending_catalog_count(snapshot, settings);
  try {
    const Json rows = _catalog_rows(snapshot, settings, true);
    for (const auto& row : rows) (void)_existing_writeback_path(row, settings);
    (void)_processable_catalog_count(snapshot, settings);
    (void)_snapshot_has_expired_style_urls(snapshot, settings);
  } catch (const Error&) {
  }
  try {
    const auto records = operations::select_styles(settings, snapshot, {"AB12", "ab 12", "7"});
    for (const auto& record : records) {
      // A selected record is one of the chosen styles.
      if (record.spu != "AB12" && record.spu != "7") __builtin_trap();
    }
  } catch (const Error&) {
  }
  return 0;
}
