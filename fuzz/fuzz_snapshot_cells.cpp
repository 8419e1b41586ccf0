// Feeds arbitrary bytes as a snapshot text through the cell readers and record selection.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kelmar_sorter/planning/planning.hpp"
#include "kelmar_sorter/support/errors.hpp"

// Parses the input once, then hands the same value whole to two cell readers, row by row to
// others, and last to record selection.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelmar_sorter;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json snapshot;
  try {
    snapshot = parse_json_text(text, "fuzz");
  } catch (const Error&) {
    return 0;
  }
  (void)_text(snapshot);
  (void)_normalize_spu(snapshot);
  // The readers in this loop run outside any try, so even an Error thrown over an odd cell ends
  // the run as a crash.
  if (const Json* rows = snapshot_rows(snapshot); rows && rows->is_array()) {
    for (const auto& row : *rows) {
      (void)_style_image_urls(row, "款式图");
      if (row.is_object()) (void)row_record_id(row);
    }
  }
  try {
    (void)select_records(snapshot, {"AB12", "x"}, "款号", "款式图", "品类");
  } catch (const Error&) {
  }
  return 0;
}
