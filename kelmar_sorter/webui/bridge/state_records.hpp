// Typed records of the bridge's state, each owning its transitions and writing the keys the page
// reads, in the order it has always read them. The bridge keeps them under its state lock.
#pragma once

#include <optional>
#include <string>

#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

// Writing review folder paths into the table: the operator's arming, the prepared manifest and
// the last commit's result.
class WritebackRecord {
 public:
  WritebackRecord() = default;
  WritebackRecord(bool enabled, bool completed) : enabled_(enabled), completed_(completed) {}

  bool armed() const { return armed_; }
  bool prepared() const { return prepared_; }
  bool completed() const { return completed_; }
  const std::string& manifest() const { return manifest_; }
  const std::string& confirmation() const { return confirmation_; }

  void arm(bool on) { armed_ = on; }
  // A manifest was prepared (`manifest` is the object preparation answered, `path` its file).
  void prepare(bool enabled, const Json& manifest, const std::string& path, Json preview_rows);
  // The prepared manifest ends uncommitted; false when none was prepared.
  bool drop();
  // A new plan: nothing prepared, nothing committed for it yet.
  void new_plan();
  // The one-operation writes arm themselves, with the configuration's switch taken as on.
  void arm_for_quick_write();
  // A commit finished with `summary`; the quick writes leave the switch off again.
  void commit_finished(const Json& summary, bool disarm);
  // Clears the last result before a new quick write.
  void clear_result() { result_ = Json::object(); }

  Json to_json() const;
  // The record as to_json wrote it (tests edit the state as the page sees it).
  static WritebackRecord from_json(const Json& value);

 private:
  bool enabled_ = false;
  bool armed_ = false;
  bool prepared_ = false;
  std::string confirmation_;
  std::string manifest_;
  bool completed_ = false;
  // Present from the first preparation on.
  std::optional<long long> count_;
  std::string expires_at_;
  Json preview_rows_;
  // Present from the first commit (or quick write) on.
  std::optional<Json> result_;
};

// The undo record of the last organize run.
class UndoRecord {
 public:
  UndoRecord() = default;
  UndoRecord(bool available, std::string manifest, long long eligible)
      : available_(available), manifest_(std::move(manifest)), eligible_(eligible) {}
  // The record of the undo manifest `manifest` saved at `path`: available while it has files
  // to remove.
  static UndoRecord of_manifest(const std::string& path, const Json& manifest);

  // The manifest to undo with, empty when nothing can be undone.
  std::string usable_manifest() const { return available_ ? manifest_ : ""; }
  bool previewed() const { return previewed_; }

  void preview_done(Json preview);
  void undone(Json result);

  Json to_json() const;
  static UndoRecord from_json(const Json& value);

 private:
  bool available_ = false;
  std::string manifest_;
  long long eligible_ = 0;
  bool previewed_ = false;
  bool completed_ = false;
  Json preview_ = Json::object();
  Json result_ = Json::object();
};

// The running operation's last progress report: which stage, how far (index of total), and the
// style it is on. Empty between operations and before an operation's first report.
class ProgressRecord {
 public:
  void report(std::string stage, long long index, long long total, std::string spu, std::string folder_name);
  // An operation starts or ends: nothing reported yet.
  void clear() { reported_ = false; }

  Json to_json() const;

 private:
  bool reported_ = false;
  std::string stage_;
  long long index_ = 0;
  long long total_ = 0;
  std::string spu_;
  std::string folder_name_;
};

}  // namespace kelmar_sorter
