/*
 * Turns a table snapshot into the flat row list and derives counts and checks from it.
 * _catalog_rows does the main work in two passes, first filtering and counting rows, then marking
 * duplicates, before it sorts. The processable count and the expiry check run on its result and
 * therefore raise when it raises, whereas the pending and total counts read the raw rows and
 * return 0 for a row list that is not a list. No state is kept between calls.
 */
#include "kelmar_sorter/pipeline/catalog_rows.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kelmar_sorter/planning/planning.hpp"
#include "kelmar_sorter/support/clock.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/url.hpp"

namespace kelmar_sorter {
namespace {

// Returns a reference into `row`, or to one shared null when the row is not a map or lacks the
// column, so the result is valid as long as `row` is.
const Json& cell(const Json& row, const std::string& name) {
  static const Json kNone;
  if (!row.is_object()) return kNone;
  const auto found = row.find(name);
  return found == row.end() ? kNone : *found;
}

// The snapshot's row list, or an empty list when neither "rows" nor "items" holds anything.
const Json& row_list(const Json& snapshot) {
  static const Json kEmpty = Json::array();
  const Json* rows = snapshot_rows(snapshot);
  return rows ? *rows : kEmpty;
}

// An integer as Python's int() reads a text: blanks around, an optional sign, decimal digits
// (single underscores between them allowed). Magnitudes beyond 18 digits saturate, which keeps
// their comparison with the clock right.
std::optional<long long> parse_integer(const std::string& raw) {
  const std::string text = trim(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // A blank text or a lone sign is not a number.
  if (i >= text.size()) return std::nullopt;
  long long value = 0;
  int digits = 0;
  bool previous_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      // An underscore needs a digit before it and something after it, so "1_000" reads as 1000
      // while "_1", "1__0" and "1_" are refused.
      if (!previous_digit || i + 1 >= text.size()) return std::nullopt;
      previous_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    previous_digit = true;
    // Leading zeros do not use up the 18 digits, so a long zero-padded number keeps its exact
    // value.
    if (value == 0 && c == '0') continue;
    // From the 19th digit on the value is pinned to eighteen nines, which fits a long long. The
    // loop goes on, so a stray character further along still makes the text invalid.
    if (++digits > 18) {
      value = 999999999999999999LL;
      continue;
    }
    value = value * 10 + (c - '0');
  }
  if (!previous_digit) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

std::string _existing_writeback_path(const Json& row, const AppSettings& settings) {
  // The configured column comes first and so wins over the candidates; a candidate that repeats a
  // name is skipped.
  std::vector<std::string> names{settings.writeback_path_field};
  for (const auto& name : settings.writeback_path_field_candidates) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  for (const auto& name : names) {
    std::string text = _text(cell(row, name));
    if (!text.empty()) return text;
  }
  return "";
}

bool _has_existing_writeback_path(const Json& row, const AppSettings& settings) {
  return !_existing_writeback_path(row, settings).empty();
}

Json _catalog_rows(const Json& snapshot, const AppSettings& settings, bool include_filled) {
  const Json& rows = row_list(snapshot);
  if (!rows.is_array()) throw InvalidValueError("钉钉快照缺少 rows");

  std::unordered_map<std::string, int> spu_counts;
  std::vector<Json> kept;
  std::vector<bool> ready;
  // Goes by index because the fallback id names the row's place in the full list, skipped rows
  // included.
  for (std::size_t position = 0; position < rows.size(); ++position) {
    const Json& row = rows[position];
    if (!row.is_object()) continue;
    const std::string spu = _normalize_spu(cell(row, settings.spu_field));
    if (spu.empty()) continue;
    const std::string record_id = row_record_id(row);
    // Counted before the filled-path filter: a finished twin still makes the style a duplicate.
    ++spu_counts[spu];
    const std::string writeback_path = _existing_writeback_path(row, settings);
    if (!writeback_path.empty() && !include_filled) continue;

    Json urls = Json::array();
    for (auto& url : _style_image_urls(row, settings.style_image_field)) urls.push_back(std::move(url));
    Json item = Json::object();
    // The fallback text keeps the id non-empty, e.g. position 4 gives "第 5 行缺少 recordId". Whether
    // a real record id existed is therefore kept separately in `ready`.
    item["id"] = record_id.empty() ? "第 " + std::to_string(position + 1) + " 行缺少 recordId" : record_id;
    item["spu"] = spu;
    item["image"] = _text(cell(row, settings.style_image_field));
    item["style_image_urls"] = std::move(urls);
    item["category"] = _text(cell(row, settings.category_field));
    item["path_filled"] = !writeback_path.empty();
    item["writeback_path"] = writeback_path;
    item["selected"] = false;
    kept.push_back(std::move(item));
    ready.push_back(!record_id.empty());
  }
  // Needs its own pass, since the counts are final only after the last row. It must also run
  // before the sort, because `ready` is matched to `kept` by position.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    kept[i]["duplicate"] = spu_counts[kept[i]["spu"].get<std::string>()] > 1;
    kept[i]["processable"] = static_cast<bool>(ready[i]);
  }
  // Style numbers are compared as text, so "99" comes before "100" in this descending order. Rows
  // sharing a style number keep their snapshot order.
  std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
    return a["spu"].get_ref<const std::string&>() > b["spu"].get_ref<const std::string&>();
  });
  Json result = Json::array();
  for (auto& item : kept) result.push_back(std::move(item));
  return result;
}

// Applies the same row tests as _catalog_rows without `include_filled`, so it equals the length of
// that list without building it.
int _pending_catalog_count(const Json& snapshot, const AppSettings& settings) {
  const Json& rows = row_list(snapshot);
  if (!rows.is_array()) return 0;
  int count = 0;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    if (_normalize_spu(cell(row, settings.spu_field)).empty()) continue;
    if (!_has_existing_writeback_path(row, settings)) ++count;
  }
  return count;
}

int _snapshot_row_count(const Json& snapshot) {
  const Json& rows = row_list(snapshot);
  return rows.is_array() ? static_cast<int>(rows.size()) : 0;
}

int _processable_catalog_count(const Json& snapshot, const AppSettings& settings, bool include_filled) {
  int count = 0;
  for (const Json& item : _catalog_rows(snapshot, settings, include_filled)) {
    if (item["processable"].get<bool>()) ++count;
  }
  return count;
}

// Works on views into `url` and decodes only the pieces it compares.
// "a.jpg?x=1&Expires=1700000000&Expires=5#top" gives "1700000000".
std::string _style_url_expires_value(const std::string& url) {
  std::string_view rest = url;
  // The fragment is cut first so that a question mark or an "Expires" behind the '#' is not taken
  // for part of the query.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto question = rest.find('?');
  if (question == std::string_view::npos) return "0";
  std::string_view query = rest.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string value = percent_unquote(piece.substr(eq + 1), true);
      // Parameters with an empty value do not count, as in form parsing.
      if (!value.empty() && percent_unquote(piece.substr(0, eq), true) == "Expires") return value;
    }
    // Must stop here on the last piece: npos + 1 wraps to 0, so remove_prefix would remove nothing
    // and the loop would never end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "0";
}

bool _snapshot_has_expired_style_urls(const Json& snapshot, const AppSettings& settings) {
  const double now = std::chrono::duration<double>(clock_now().time_since_epoch()).count();
  for (const Json& item : _catalog_rows(snapshot, settings, false)) {
    if (!item["processable"].get<bool>() || item["path_filled"].get<bool>()) continue;
    for (const Json& url : item["style_image_urls"]) {
      const auto expires = parse_integer(_style_url_expires_value(url.get<std::string>()));
      // A URL without "Expires" arrives as "0", and together with an unreadable value it counts as
      // not expired.
      if (!expires || *expires == 0) continue;
      // A value equal to the current time is not yet expired. One past URL is enough to end the
      // search.
      if (static_cast<double>(*expires) < now) return true;
    }
  }
  return false;
}

}  // namespace kelmar_sorter
