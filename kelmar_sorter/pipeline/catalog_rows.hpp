// Catalog rows: the flat list of table rows (one per row with a style number) that the desktop
// lists and the matching pipeline walks, the counts that tell whether a snapshot is usable, the
// check for already expired signed style-image URLs and a row's existing writeback path.
// Free functions without state; any thread.
#pragma once

#include <string>

#include "kelmar_sorter/settings/settings.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

// The text under `key` of a catalog row; empty when absent or not a text.
inline std::string text_of(const Json& row, const char* key) {
  const auto found = row.find(key);
  return found != row.end() && found->is_string() ? found->get<std::string>() : "";
}

// Catalog rows (maps: id, spu, image, style_image_urls, category, path_filled, writeback_path,
// selected, duplicate, processable), sorted by style number descending (stable). Rows with a
// filled path are left out unless `include_filled`. A row list that is not a list raises
// InvalidValueError "钉钉快照缺少 rows".
Json _catalog_rows(const Json& snapshot, const AppSettings& settings, bool include_filled = false);

// Map rows with a style number and no writeback path (record ids play no part); 0 for a row
// list that is not a list.
int _pending_catalog_count(const Json& snapshot, const AppSettings& settings);

// Every element of the row list counts; 0 when it is not a list.
int _snapshot_row_count(const Json& snapshot);

// Catalog rows with a record id; raises like `_catalog_rows`.
int _processable_catalog_count(const Json& snapshot, const AppSettings& settings, bool include_filled = true);

// Whether a pending, processable row carries a style image URL whose "Expires" lies in the past.
bool _snapshot_has_expired_style_urls(const Json& snapshot, const AppSettings& settings);

// The first non-empty cell of the path column and its candidates, else "".
std::string _existing_writeback_path(const Json& row, const AppSettings& settings);
bool _has_existing_writeback_path(const Json& row, const AppSettings& settings);

// The value of the first "Expires" form parameter of the URL's query ("0" when there is none).
std::string _style_url_expires_value(const std::string& url);

}  // namespace kelmar_sorter
