// The table snapshot as the program reads it, the cell functions every reader of rows uses, and
// `select_records`, which turns chosen style numbers into SourceRecords. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelmar_sorter/planning/models.hpp"

namespace kelmar_sorter {

// Reads a snapshot file; anything but a JSON object is InvalidValueError "快照必须是 JSON 对象".
Json load_snapshot(const std::filesystem::path& path);

// Python truthiness of a cell: null, "", 0, 0.0, false, [] and {} are empty.
bool json_truthy(const Json& value);

// The style number key: whitespace removed, upper-cased; empty for empty values.
std::string _normalize_spu(const Json& value);

// Display text of a cell (attachment text gives its file name; lists join with ",").
std::string _text(const Json& value);

// Ordered, duplicate-free style image URLs of a row (the image column, then rawFields).
std::vector<std::string> _style_image_urls(const Json& row, const std::string& image_field);

// The snapshot's rows: `rows`, else `items` when `rows` is absent, null or empty; the returned
// pointer is null when neither is present. A present value that is not a list is returned as is.
const Json* snapshot_rows(const Json& snapshot);

// `_text` of the first non-empty of __record_id, recordId, id.
std::string row_record_id(const Json& row);

std::vector<SourceRecord> select_records(const Json& snapshot, const std::vector<std::string>& spus,
                                         const std::string& spu_field, const std::string& image_field,
                                         const std::string& category_field);

}  // namespace kelmar_sorter
