// The one JSON text writer and reader of the program. Every file the program writes and every
// document the command line prints goes through `json_dumps`, which writes the same text as
// Python's json.dumps(value, ensure_ascii=False, indent=2); `json_dumps_canonical` writes the
// compact, key-sorted form that digests are computed over. Thread-safe (pure functions).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelmar_sorter {

// Records that are built and printed in a fixed key order.
using Json = nlohmann::ordered_json;

struct JsonTextOptions {
  int indent = 2;                    // < 0: everything on one line
  std::string item_separator = ",";  // followed by a newline when indenting
  std::string key_separator = ": ";
  bool sort_keys = false;  // by Unicode code point
};

// Python-compatible JSON text. Non-ASCII text is written as itself; invalid UTF-8 inside a string
// becomes U+FFFD. Reals are written as Python's repr writes them (12.0, 1e-05, 1e+16, NaN).
std::string json_dumps(const Json& value, const JsonTextOptions& options = {});

// Compact, sorted: separators "," and ":", no whitespace between tokens.
std::string json_dumps_canonical(const Json& value);

// Appends `raw` as a JSON string literal: UTF-8 written as itself (damaged bytes as U+FFFD),
// control characters escaped the way Python's json module escapes them.
void append_json_string(std::string& out, std::string_view raw);

// Appends `value` as compact JSON (separators "," and ":"), for transports that send a large record
// often: strings as `append_json_string` writes them, numbers as nlohmann writes them.
void append_compact_json(std::string& out, const Json& value);

// Python's repr of a double: shortest text that reads back to the same value.
std::string python_float_repr(double value);

// Parses JSON text. Text that is not UTF-8, not JSON or nested deeper than 1000 levels fails
// with InvalidValueError naming `what` (for example the file the text came from).
// The object's member, or null when it has none (or is no object).
const Json& member_or_null(const Json& object, const char* key);

Json parse_json_text(std::string_view text, std::string_view what = "JSON");

// Reads and parses a UTF-8 JSON file; a missing file is FileNotFoundError.
Json read_json_file(const std::filesystem::path& path);

// Writes `json_dumps(value)` atomically to `path` (parent folders created).
void write_json_file(const std::filesystem::path& path, const Json& value);

}  // namespace kelmar_sorter
