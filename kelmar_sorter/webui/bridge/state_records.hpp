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

// The rows a workbook write filled (its sync result's `rows`): blocked tasks are left out.
long long written_rows(const Json& result);

// The last write of the plan into the index workbook. Before one, `count` is the number of rows
// the current plan would write.
class WorkbookWriteRecord {
 public:
  WorkbookWriteRecord() = default;
  // A new plan of `rows` rows, not written yet.
  static WorkbookWriteRecord for_plan(long long rows);
  // The write's result as the workbook sync answered it; `blocked` notes the tasks it left out.
  static WorkbookWriteRecord of_result(const Json& result, const std::string& blocked);

  bool saved() const { return saved_; }
  bool locked() const { return locked_; }
  long long count() const { return count_; }
  // Why the workbook was not saved, in the sync's words (empty when it says nothing).
  std::string failure() const { return !warning_.empty() ? warning_ : error_; }

  Json to_json() const;

 private:
  bool completed_ = false;
  bool saved_ = false;
  bool locked_ = false;
  long long count_ = 0;
  std::string backup_;
  std::string pending_workbook_;
  std::string warning_;
  std::string error_;
  Json warnings_ = Json::array();
};

// How far the current plan has come: made, written into the index workbook, its review folders
// validated, and a gap the operator approved. Each step stands only on the ones before it, so a
// change upstream resets everything after it: an approval given for one plan or one state of the
// folders never carries over to another.
class StepsRecord {
 public:
  bool plan_ready() const { return plan_ready_; }
  bool gap_approved() const { return approved_; }

  // No plan any more (a new catalog or match, another configuration).
  void no_plan() { *this = StepsRecord(); }
  // A plan was made or restored (`ready` when it has tasks); nothing after it has happened yet.
  void planned(bool ready);
  void index_written() { index_synced_ = true; }
  // The review folders were checked, or changed since: whether all of them are ready. An approval
  // of the earlier gap no longer stands.
  void validated(bool all_ready);
  // The operator accepted the folders as they are (`none_missing` when none lacks anything).
  void gap_approved(bool none_missing);

  // The record's four keys, as the page reads them.
  Json to_json() const;
  // The record as to_json wrote it, read from a state that holds its keys (tests).
  static StepsRecord from_json(const Json& state);

 private:
  bool plan_ready_ = false;
  bool index_synced_ = false;
  bool validation_ready_ = false;
  bool approved_ = false;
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

// The background style image service: whether it runs, its schedule, and its last pass.
class BackgroundPrecacheRecord {
 public:
  // The service was started with passes `interval_seconds` apart, the first at `next_run_at`.
  void service_started(long long interval_seconds, std::string next_run_at);
  void next_pass_at(std::string at) { next_run_at_ = std::move(at); }
  void service_stopped();
  // A pass found a foreground operation running and waits until `retry_at`.
  void pass_skipped(std::string retry_at);
  void pass_started(std::string at);
  void pass_finished(std::string at, std::string message, Json stats);
  void pass_failed(std::string at, std::string error);

  Json to_json() const;

 private:
  bool enabled_ = true;
  bool running_ = false;
  long long interval_seconds_ = 3600;
  std::string last_started_at_;
  std::string last_finished_at_;
  std::string next_run_at_;
  std::string last_message_ = "后台款式图缓存等待启动";
  std::string last_error_;
  Json last_stats_ = Json::object();
};

}  // namespace kelmar_sorter
