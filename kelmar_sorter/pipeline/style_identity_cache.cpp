/*
 * Keeps a JSON file of style image identities, split into active entries and a history of those
 * that left. Reading recomputes each entry's key from its own fields; merge and replace then lay
 * new fields over what is known under the same key, sort, and write the whole file back. Fields
 * absent from a new entry survive that overlay, which is how a digest outlasts a refresh that
 * knows only the table rows. Other functions build such digest-less entries from a snapshot and
 * group entries by style number for matching.
 */
#include "kelmar_sorter/pipeline/style_identity_cache.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "kelmar_sorter/image_match/style_reference.hpp"
#include "kelmar_sorter/pipeline/catalog_rows.hpp"
#include "kelmar_sorter/planning/planning.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/time_text.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace fs = std::filesystem;
namespace {

// A stored field as text: strings as they are, a missing field as "".
std::string field_text(const Json& entry, const char* key) {
  if (!entry.is_object()) return "";
  const auto found = entry.find(key);
  if (found == entry.end() || found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  return _text(*found);
}

// Entries by key in first-insertion order; storing under a known key keeps its place.
class KeyedEntries {
 public:
  // The pointer goes into `items_` and is good only until the next `put`, which may grow the
  // vector or overwrite the entry.
  Json* find(const std::string& key) {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  void put(const std::string& key, Json entry) {
    if (Json* existing = find(key)) {
      *existing = std::move(entry);
    } else {
      // The index holds positions, not pointers: they survive growth, and stay right because
      // nothing is erased.
      index_.emplace(key, items_.size());
      items_.emplace_back(key, std::move(entry));
    }
  }
  std::vector<Json> values() const {
    std::vector<Json> out;
    out.reserve(items_.size());
    for (const auto& item : items_) out.push_back(item.second);
    return out;
  }
  const std::vector<std::pair<std::string, Json>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, Json>> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

// `base` with every field of `overlay` written over it (new fields appended).
Json overlaid(Json base, const Json& overlay) {
  // Only fields absent from the overlay keep the base value; an empty text or null overwrites.
  // {sha256: "ab", path_filled: false} under {path_filled: true} gives {sha256: "ab", path_filled:
  // true}.
  if (!base.is_object()) base = Json::object();
  for (const auto& [name, value] : overlay.items()) base[name] = value;
  return base;
}

Json to_list(std::vector<Json> entries) {
  Json list = Json::array();
  for (auto& entry : entries) list.push_back(std::move(entry));
  return list;
}

// The objects of a list just read, moved out in canonical form.
std::vector<Json> object_elements(Json& list) {
  std::vector<Json> out;
  out.reserve(list.size());
  for (auto& element : list) {
    if (element.is_object()) out.push_back(_canonical_style_identity_entry(std::move(element)));
  }
  return out;
}

// Builds each entry's key texts once and compares them field by field; a missing field is "" and
// sorts first. Entries with equal keys keep their incoming order.
void sort_by_fields(std::vector<Json>& entries, std::initializer_list<const char*> fields) {
  using Key = std::vector<std::string>;
  std::vector<std::pair<Key, Json>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) {
    Key key;
    for (const char* field : fields) key.push_back(field_text(entry, field));
    keyed.emplace_back(std::move(key), std::move(entry));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.clear();
  for (auto& item : keyed) entries.push_back(std::move(item.second));
}

Json cache_shape(const Json& active, const Json& history) {
  return Json{{"schema_version", 2}, {"active", active}, {"history", history}, {"entries", active}};
}

}  // namespace

fs::path _resolved_folder_path(const fs::path& path) {
  return resolve_links(path);
}

fs::path _style_identity_cache_path(const AppSettings& settings) {
  return _resolved_folder_path(settings.audit_root) / _STYLE_IDENTITY_CACHE_NAME;
}

// With id " r1 ", spu "ab12", image "front" and no URL the key is "r1|AB12|front|"; the last bar
// stays. Table rows carry `id` and stored entries `record_id`, so the fallback lets both yield the
// same key.
std::string _style_identity_key(const Json& item, const std::string& url) {
  std::string record_id;
  if (item.is_object() && item.contains("id") && json_truthy(item.at("id"))) {
    record_id = field_text(item, "id");
  } else {
    record_id = field_text(item, "record_id");
  }
  return trim(record_id) + "|" + to_upper(trim(field_text(item, "spu"))) + "|" + trim(field_text(item, "image")) + "|" +
         (url.empty() ? std::string() : stable_style_url_identity(url));
}

// A key the entry already carries is replaced, so a change to how keys are formed reaches stored
// entries at the next load.
Json _canonical_style_identity_entry(Json entry) {
  if (!entry.is_object()) entry = Json::object();
  entry["key"] = _style_identity_key(entry, field_text(entry, "url"));
  return entry;
}

namespace {

// The file's entries as loading reads them: canonical keys, and an active entry that came back
// from the history keeping what only its history copy knows.
struct StoredEntries {
  std::string updated_at;
  std::vector<Json> active, history;
};

StoredEntries read_stored_entries(const fs::path& path) {
  Json stored;
  try {
    stored = read_json_file(path);
  } catch (const std::exception&) {
    stored = nullptr;  // missing, unreadable or damaged: the empty cache, replaced at the next save
  }
  if (!stored.is_object()) stored = Json::object();
  const auto list_at = [&](const char* key) -> Json* {
    const auto found = stored.find(key);
    return found != stored.end() && found->is_array() ? &*found : nullptr;
  };
  Json* active_list = list_at("active");
  // An `active` list that is present but empty still wins; `entries` is read only when `active` is
  // not a list.
  if (!active_list) active_list = list_at("entries");  // the older layout
  Json* history_list = list_at("history");
  StoredEntries out;
  if (history_list) out.history = object_elements(*history_list);
  if (active_list) out.active = object_elements(*active_list);

  std::unordered_map<std::string, const Json*> history_by_key;
  // Holds pointers into out.history, which must not change while the map is in use; of equal keys
  // the last wins.
  for (const auto& entry : out.history) history_by_key[entry["key"].get<std::string>()] = &entry;
  for (auto& entry : out.active) {
    const auto found = history_by_key.find(entry["key"].get<std::string>());
    // The active copy lies on top, so the history only fills gaps, such as a digest the active
    // entry lacks.
    if (found != history_by_key.end()) entry = overlaid(*found->second, entry);
  }
  const auto updated = stored.find("updated_at");
  if (updated != stored.end() && updated->is_string()) out.updated_at = updated->get<std::string>();
  return out;
}

}  // namespace

Json _load_style_identity_cache(const fs::path& path) {
  StoredEntries stored = read_stored_entries(path);
  Json active_json = to_list(std::move(stored.active));
  Json result{{"schema_version", 2}, {"updated_at", stored.updated_at}, {"active", active_json}};
  result["history"] = to_list(std::move(stored.history));
  result["entries"] = std::move(active_json);
  return result;
}

std::vector<Json> _load_style_identity_entries(const fs::path& path, bool with_history) {
  StoredEntries stored = read_stored_entries(path);
  if (with_history) {
    stored.active.reserve(stored.active.size() + stored.history.size());
    for (auto& entry : stored.history) stored.active.push_back(std::move(entry));
  }
  // The move is needed: a member of a local object is not moved implicitly on return and would be
  // copied entry by entry.
  return std::move(stored.active);
}

// Leaving out `history` writes an empty list over the stored one, so a caller that wants to keep
// it must pass it. `entries` is not written, as loading rebuilds it from `active`.
void _save_style_identity_cache(const fs::path& path, const Json& active, const std::optional<Json>& history) {
  const Json document{{"schema_version", 2},
                      {"updated_at", local_now_text()},
                      {"active", active},
                      {"history", history && history->is_array() ? *history : Json::array()}};
  atomic_write_file(path, json_dumps(document));
}

// Only adds or overlays: active entries not named in `new_entries` stay, and the history passes
// through untouched.
Json _merge_style_identity_entries(const fs::path& path, const std::vector<Json>& new_entries) {
  const Json cache = _load_style_identity_cache(path);
  KeyedEntries by_key;
  for (const auto& entry : cache["active"]) by_key.put(entry["key"].get<std::string>(), entry);
  bool changed = false;
  for (const auto& raw : new_entries) {
    const Json entry = _canonical_style_identity_entry(raw);
    const std::string key = entry["key"].get<std::string>();
    const Json* existing = by_key.find(key);
    Json updated = overlaid(existing ? *existing : Json::object(), entry);
    // `existing` points into by_key, so this comparison has to come before the `put` that
    // overwrites the entry.
    if (!existing || updated != *existing) changed = true;
    by_key.put(key, std::move(updated));
  }
  std::vector<Json> entries = by_key.values();
  // Keeps the file's order from following the order of recording, which varies between worker
  // runs. A mere reordering does not set `changed`.
  sort_by_fields(entries, {"spu", "image", "url"});
  const Json active = to_list(std::move(entries));
  std::error_code ec;
  if (changed || !fs::exists(path, ec)) _save_style_identity_cache(path, active, cache["history"]);
  return cache_shape(active, cache["history"]);
}

// With A and B active and B and C coming in, B keeps its known digest, C is new and A goes to the
// history. An empty `current_entries` therefore moves the whole active list there.
Json _replace_active_style_identity_entries(const fs::path& path, const std::vector<Json>& current_entries) {
  const Json cache = _load_style_identity_cache(path);
  KeyedEntries old_active, known, old_history;
  for (const auto& entry : cache["history"]) {
    known.put(entry["key"].get<std::string>(), entry);
    old_history.put(entry["key"].get<std::string>(), entry);
  }
  // Put in after the history so that, for a key in both, the active copy is the one `known` holds.
  for (const auto& entry : cache["active"]) {
    old_active.put(entry["key"].get<std::string>(), entry);
    known.put(entry["key"].get<std::string>(), entry);
  }

  KeyedEntries new_active;
  for (const auto& raw : current_entries) {
    const Json entry = _canonical_style_identity_entry(raw);
    const std::string key = entry["key"].get<std::string>();
    // Looks in `known`, not in `new_active`: of two incoming entries with one key, the later
    // replaces the earlier instead of adding to it.
    const Json* before = known.find(key);
    new_active.put(key, overlaid(before ? *before : Json::object(), entry));
  }
  // Taken once, so all leavers of one call share a stamp and sort together in the history.
  const std::string now = local_now_text();
  KeyedEntries history = old_history;
  for (const auto& [key, entry] : old_active.items()) {
    if (new_active.find(key)) continue;
    Json leaver = entry;
    // Overwrites the stamp of an earlier departure; the `put` then replaces any older history
    // copy, leaving one per key.
    leaver["inactive_at"] = now;
    history.put(key, std::move(leaver));
  }
  std::vector<Json> active_entries = new_active.values();
  std::vector<Json> history_entries = history.values();
  sort_by_fields(active_entries, {"spu", "image", "url"});
  sort_by_fields(history_entries, {"inactive_at", "spu", "image", "url"});
  const Json active = to_list(std::move(active_entries));
  const Json history_list = to_list(std::move(history_entries));
  _save_style_identity_cache(path, active, history_list);
  return cache_shape(active, history_list);
}

std::vector<Json> _style_identity_metadata_from_snapshot(const Json& snapshot, const AppSettings& settings,
                                                         const fs::path& style_download_root) {
  const fs::path root = _resolved_folder_path(style_download_root);
  std::vector<Json> entries;
  for (const Json& row : _catalog_rows(snapshot, settings, true)) {
    if (!row["processable"].get<bool>()) continue;
    std::vector<std::string> urls;
    for (const auto& url : row["style_image_urls"]) urls.push_back(url.get<std::string>());
    // A row without URLs still gets one entry, with an empty URL and reference path, so a replace
    // keeps it active.
    if (urls.empty()) urls.emplace_back();
    const std::string spu = row["spu"].get<std::string>();
    const std::string image = row["image"].get<std::string>();
    for (const auto& url : urls) {
      // No sha256 field is set, not even an empty one, so overlaying this entry keeps a digest
      // already known. The reference path is only computed; nothing is downloaded or looked up on
      // disk.
      Json entry = Json::object();
      entry["key"] = _style_identity_key(row, url);
      entry["record_id"] = row["id"];
      entry["spu"] = spu;
      entry["image"] = image;
      entry["category"] = row["category"];
      entry["url"] = url;
      entry["reference_path"] =
          url.empty() ? std::string() : path_text(root / path_from_text(safe_style_reference_name(spu, image, url)));
      entry["path_filled"] = row["path_filled"];
      entry["writeback_path"] = row["writeback_path"];
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// Entries keep their incoming order within a group, so active ones stay ahead of history ones when
// passed that way. Row "ab1" and entry "Ab1" meet in group "AB1"; entries without a style number
// are dropped.
std::map<std::string, std::vector<Json>> _cache_entries_by_spu_for_rows(std::vector<Json> entries, const Json& rows) {
  std::map<std::string, std::vector<Json>> grouped;
  std::unordered_map<std::string, bool> allowed;
  for (const auto& row : rows) {
    const std::string spu = to_upper(field_text(row, "spu"));
    if (!spu.empty()) allowed[spu] = true;
  }
  for (auto& entry : entries) {
    if (!entry.is_object()) continue;
    const std::string spu = to_upper(field_text(entry, "spu"));
    if (spu.empty() || !allowed.count(spu)) continue;
    grouped[spu].push_back(std::move(entry));
  }
  return grouped;
}

}  // namespace kelmar_sorter
