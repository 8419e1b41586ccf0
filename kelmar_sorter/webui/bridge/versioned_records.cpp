/*
 * Reads and writes the bridge's state keys through small typed records, each holding a reference
 * to the same versioned state. Readers go through read() and check the type first, so a missing or
 * malformed value turns into false, "" or an empty list. An operation's status runs from started
 * through progress and possibly failed to finished, while a catalog load, a scan and a matching
 * run each replace their own keys. Style images, proofs and photo keys live beside the state in
 * MatchRecord and have to change together with the matched styles.
 */
#include "kelmar_sorter/webui/bridge/versioned_records.hpp"

#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/operations/matching.hpp"

namespace kelmar_sorter {

namespace {

bool row_processable(const Json& row) {
  return row.is_object() && json_truthy(row.value("processable", Json(false)));
}

}  // namespace

// Only a real boolean true counts as busy; null or another type reads as idle.
bool LogRecord::busy() const {
  const Json& busy = state_.read("busy");
  return busy.is_boolean() && busy.get<bool>();
}

void LogRecord::started(const std::string& operation) {
  state_["busy"] = true;
  state_["operation"] = operation;
  state_["error"] = "";
  state_["message"] = "正在处理…";
}

void LogRecord::progress(const std::string& operation, const std::string& message) {
  state_["operation"] = operation;
  state_["message"] = message;
}

// Leaves `busy` and `operation` alone: finished() must still follow, or the bridge goes on looking
// busy.
void LogRecord::failed(const std::string& error) {
  state_["error"] = error;
  state_["message"] = "操作失败";
}

// `message` and `error` stay, so the outcome can still be read after the operation has ended.
void LogRecord::finished() {
  state_["busy"] = false;
  state_["operation"] = "";
}

void LogRecord::say_afresh(const std::string& message) {
  state_["message"] = message;
  state_["error"] = "";
}

void LogRecord::append(const std::string& time, const std::string& level, const std::string& message,
                       std::size_t limit) {
  Json& logs = state_["logs"];
  if (!logs.is_array()) logs = Json::array();
  logs.push_back(Json{{"time", time}, {"level", level}, {"message", message}});
  // Trimmed after the new line is added, so that line survives for a limit of 1 or more: with 500
  // lines kept, the 501st drops one entry from the front.
  if (logs.size() > limit) logs.erase(logs.begin(), logs.begin() + static_cast<long>(logs.size() - limit));
}

bool CatalogRecord::processable(const std::string& spu) const {
  for (const auto& row : rows()) {
    // Only the row's side is normalised here; an `spu` passed in raw form can miss its row.
    if (row_processable(row) && _normalize_spu(row.value("spu", Json(""))) == spu) return true;
  }
  return false;
}

void CatalogRecord::loaded(Json source, Json rows) {
  state_["source"] = std::move(source);
  state_["items"] = std::move(rows);
}

void CatalogRecord::rows_dropped() {
  state_["items"] = Json::array();
}

void CatalogRecord::forgotten() {
  state_["source"] = Json::object();
  state_["items"] = Json::array();
}

std::set<std::string> CatalogRecord::select(const std::set<std::string>& spus, bool selected, bool all_rows) {
  std::set<std::string> marked;
  for (auto& row : state_["items"]) {
    const bool processable = row_processable(row);
    // The object test comes on top of row_processable because `all_rows` lets rows through that
    // failed it, and value() throws on anything but an object.
    if (!row.is_object() || (!all_rows && !processable)) continue;
    const std::string spu = _normalize_spu(row.value("spu", Json("")));
    if (!spus.count(spu)) continue;
    row["selected"] = selected;
    // A row marked only because of `all_rows` is left out of the result. With A processable and B
    // not, selecting both with `all_rows` marks two rows and returns {A}. Several rows of one
    // style are all marked and give one entry.
    if (processable) marked.insert(spu);
  }
  return marked;
}

Json ScanRecord::initial() {
  return Json{{"ready", false},
              {"path", ""},
              {"total_images", 0},
              {"candidate_images", 0},
              {"marked_images", 0},
              {"logo_like_images", 0},
              {"other_images", 0},
              {"image_paths", Json::array()},
              {"message", "还没有选择商品图片目录"}};
}

bool ScanRecord::ready() const {
  return scan().is_object() && json_truthy(scan().value("ready", Json(false)));
}

std::string ScanRecord::message() const {
  return scan().is_object() ? json_as_text(scan().value("message", Json(""))) : "";
}

std::string ScanRecord::folder() const {
  return scan().is_object() ? json_as_text(scan().value("path", Json(""))) : "";
}

const Json& ScanRecord::image_paths() const {
  // Static, because the method returns a reference: a local empty array would be gone when the
  // caller reads it.
  static const Json none = Json::array();
  if (!scan().is_object()) return none;
  const auto found = scan().find("image_paths");
  return found == scan().end() || !found->is_array() ? none : *found;
}

std::vector<std::string> MatchRecord::spu_texts() const {
  std::vector<std::string> texts;
  for (const auto& spu : spus()) texts.push_back(json_as_text(spu));
  return texts;
}

void MatchRecord::matched(const std::vector<std::string>& spus, Json photos, Json stats, std::string diagnostics,
                          std::map<std::string, std::string> style_images, std::map<std::string, Json> proofs,
                          std::unordered_set<std::string> photo_keys) {
  state_["auto_matched_spus"] = spus;
  // Anything but an object is stored as an empty one, so readers of photos() can rely on the type.
  state_["auto_matched_local_images"] = photos.is_object() ? std::move(photos) : Json::object();
  state_["match_stats"] = std::move(stats);
  state_["match_diagnostics"] = std::move(diagnostics);
  style_images_ = std::move(style_images);
  proofs_ = std::move(proofs);
  photo_keys_ = std::move(photo_keys);
}

void MatchRecord::clear(bool clear_stats) {
  state_["auto_matched_spus"] = Json::array();
  state_["auto_matched_local_images"] = Json::object();
  if (clear_stats) state_["match_stats"] = Json::object();
  // These go with the matched styles; left behind, details() could attach an old proof or image to
  // a style matched again later.
  style_images_.clear();
  proofs_.clear();
  photo_keys_.clear();
}

void MatchRecord::confirmed(const std::vector<std::string>& spus) {
  // Only the list of styles is rewritten; photos, images and proofs of the run stay as they are.
  state_["auto_matched_spus"] = spus;
}

Json MatchRecord::details(const Json& items) const {
  Json details = _auto_match_details(items, photos(), spu_texts());
  for (auto& detail : details) {
    const std::string spu = _normalize_spu(detail.value("spu", Json("")));
    // Both maps are keyed by normalised style number, hence the normalising above. A style without
    // an entry still gets both fields, empty, so the answer keeps one shape.
    const auto image = style_images_.find(spu);
    detail["style_image_path"] = image == style_images_.end() ? "" : image->second;
    const auto proof = proofs_.find(spu);
    detail["proof"] = proof == proofs_.end() ? Json::object() : proof->second;
  }
  return details;
}

bool TaskListRecord::all_ready() const {
  // An empty task list counts as ready. A record without a validation object does not, and a
  // single such record makes the whole answer false.
  bool ready = true;
  for (const auto& record : tasks()) {
    const Json validation = record.is_object() ? record.value("validation", Json()) : Json();
    ready = ready && validation.is_object() && json_truthy(validation.value("ready", Json(false)));
  }
  return ready;
}

}  // namespace kelmar_sorter
