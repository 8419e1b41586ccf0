// Records of the bridge's state whose values stay in the versioned state itself, key by key. The
// catalog's rows, the matches, the task list and the log run to thousands of entries, and the
// versioned state keeps each key's answer text with its version: a second copy here would cost
// memory and a copy at every change. Each record is the one place its keys are written (every
// write marks the key's version) and reads them typed. Callers hold the bridge's state lock.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/webui/bridge/state_versions.hpp"

namespace kelmar_sorter {

// The status line, the running operation and the log the page shows (`busy`, `operation`,
// `message`, `error`, `logs`).
class LogRecord {
 public:
  explicit LogRecord(VersionedState& state) : state_(state) {}

  bool busy() const;

  // An operation starts: busy, no error, the status line says so.
  void started(const std::string& operation);
  // The running operation reports a stage.
  void progress(const std::string& operation, const std::string& message);
  // The running operation failed with `error` (in the operator's words).
  void failed(const std::string& error);
  // The running operation ended, however it went.
  void finished();
  // The status line says `message`.
  void say(const std::string& message) { state_["message"] = message; }
  // The status line says `message` and the last error no longer stands.
  void say_afresh(const std::string& message);
  // One log line; the oldest go beyond `limit` lines.
  void append(const std::string& time, const std::string& level, const std::string& message, std::size_t limit);

 private:
  VersionedState& state_;
};

// The catalog read from the table (`source`, `items`) with the operator's per-row selection, and
// whether it was read with the completed styles (`include_completed_for_test`).
class CatalogRecord {
 public:
  explicit CatalogRecord(VersionedState& state) : state_(state) {}

  const Json& rows() const { return state_.read("items"); }
  // Whether `spu` (normalised) names a row that can be worked on.
  bool processable(const std::string& spu) const;

  // A snapshot was read: its summary and rows.
  void loaded(Json source, Json rows);
  // The rows go, the summary of the last snapshot stays (a restore reads them again).
  void rows_dropped();
  // Another configuration: nothing of the old catalog stays.
  void forgotten();
  void test_scope(bool include_completed) { state_["include_completed_for_test"] = include_completed; }
  // Marks the processable rows of `spus` (normalised) selected or not; the rows of other styles
  // stay as they are. With `all_rows`, rows that cannot be worked on are marked too. Returns the
  // styles of the processable rows it marked.
  std::set<std::string> select(const std::set<std::string>& spus, bool selected, bool all_rows);

 private:
  VersionedState& state_;
};

// The photo folder's last scan (`local_scan`). The answer leaves its path list out.
class ScanRecord {
 public:
  explicit ScanRecord(VersionedState& state) : state_(state) {}
  // Before any folder was chosen.
  static Json initial();

  const Json& scan() const { return state_.read("local_scan"); }
  bool ready() const;
  std::string message() const;
  std::string folder() const;
  const Json& image_paths() const;

  void scanned(Json scan) { state_["local_scan"] = std::move(scan); }

 private:
  VersionedState& state_;
};

// The last matching run: which styles matched which photos (`auto_matched_spus`,
// `auto_matched_local_images`), its statistics and diagnostics file (`match_stats`,
// `match_diagnostics`), and beside them the style images, proofs and photo keys the answer and the
// leftovers summary read. The count, the selection and the details the page reads
// (`auto_match_count`, `selected_count`, `selected_spus`, `auto_match_details`) are made from the
// matched styles when answered, so only their places are kept in the state.
class MatchRecord {
 public:
  explicit MatchRecord(VersionedState& state) : state_(state) {}

  const Json& spus() const { return state_.read("auto_matched_spus"); }
  std::vector<std::string> spu_texts() const;
  const Json& photos() const { return state_.read("auto_matched_local_images"); }
  const std::unordered_set<std::string>& photo_keys() const { return photo_keys_; }

  // A new run's outcome. `style_images` and `proofs` by normalised style number; `photo_keys` are
  // those of the matched photos and their marked variants.
  void matched(const std::vector<std::string>& spus, Json photos, Json stats, std::string diagnostics,
               std::map<std::string, std::string> style_images, std::map<std::string, Json> proofs,
               std::unordered_set<std::string> photo_keys);
  // The matches go (a new catalog, another photo folder or test scope); the statistics of the last
  // run stay unless `clear_stats`.
  void clear(bool clear_stats);
  // The matched styles as texts, confirmed for a workflow run.
  void confirmed(const std::vector<std::string>& spus);
  // The photos were set from outside (tests edit the state as the page sees it).
  void photos_edited(std::unordered_set<std::string> photo_keys) { photo_keys_ = std::move(photo_keys); }

  // The details the answer carries: each matched style of `items` with its photos, style image
  // and proof.
  Json details(const Json& items) const;

 private:
  VersionedState& state_;
  std::map<std::string, std::string> style_images_;
  std::map<std::string, Json> proofs_;
  std::unordered_set<std::string> photo_keys_;
};

// The current plan's task records with their folder checks (`tasks`) and the last organize run's
// result (`organize_result`).
class TaskListRecord {
 public:
  explicit TaskListRecord(VersionedState& state) : state_(state) {}

  const Json& tasks() const { return state_.read("tasks"); }
  // The last organize run's result; null before one.
  const Json& organized() const { return state_.read("organize_result"); }
  // Whether every task's review folder passed its check.
  bool all_ready() const;

  // No plan, no task records.
  void none() { state_["tasks"] = Json::array(); }
  void listed(Json records) { state_["tasks"] = std::move(records); }
  void organize_finished(const Json& result) { state_["organize_result"] = result; }

 private:
  VersionedState& state_;
};

}  // namespace kelmar_sorter
