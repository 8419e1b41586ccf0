// KelmarSorterBridge: the one object behind the desktop page. It owns everything that outlives a
// call (settings, snapshot, plan, selection, UI settings, the state record the page polls) and runs
// at most one long operation at a time on its own thread, reporting only through the state record.
// Every public operation may be called from any thread; transports reach them through `call`
// (operation_table.hpp). One file per operation group: bridge.cpp (construction, state), runner.cpp
// (runner, progress, log), ui_settings.cpp, catalog.cpp, paths.cpp, tasks.cpp, matching.cpp,
// workflow.cpp, writeback.cpp, thumbnails.cpp, background_precache.cpp (the style image service),
// updates.cpp (update check and install).
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kelmar_sorter/app/runtime_layout.hpp"
#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/operations/matching.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/instance_lock.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/webui/bridge/desktop.hpp"
#include "kelmar_sorter/webui/bridge/state_records.hpp"
#include "kelmar_sorter/webui/bridge/state_versions.hpp"
#include "kelmar_sorter/webui/bridge/versioned_records.hpp"

namespace kelmar_sorter {

inline constexpr const char* DEFAULT_UPDATE_MANIFEST_URL = "http://127.0.0.1:8765/kelmar-sorter/latest.json";
inline constexpr std::size_t MAX_LOG_ENTRIES = 160;
inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 2'097'152;
inline constexpr std::size_t MAX_SUMMARY_ITEMS = 10'000;

struct BridgeOptions {
  bool auto_start = true;
  std::optional<std::filesystem::path> config_path;
  // Installed or development mode and its folders; detected from the running program when absent.
  std::optional<RuntimeLayout> layout;
  // The folder the development candidates of the configuration search start in; empty: the
  // process's current folder.
  std::filesystem::path working_folder;
  // Null: HeadlessDesktop.
  std::shared_ptr<DesktopServices> desktop;
  // The arguments the installer starts the updated program with (serve mode passes its own, so an
  // updated server comes back as a server); empty: the desktop.
  std::vector<std::string> restart_arguments;
  // Environment entries for the installer and the updated program only (serve mode's token):
  // no other child of the program sees them.
  std::map<std::string, std::string> restart_environment;
  // The shortest wait between two timed background passes. Tests shorten it.
  std::chrono::milliseconds precache_min_interval{std::chrono::seconds(60)};
  // Hold the working folder for the bridge's life, in this role ("window", "serve"; empty: do
  // not): a bridge of another process on the same folder is refused with WorkingFolderInUse.
  std::string hold_working_folder;
};

// Another running program holds the working folder; `holder()` says which.
class WorkingFolderInUse : public RuntimeError {
 public:
  WorkingFolderInUse(const std::string& message, InstanceHolder holder)
      : RuntimeError(message), holder_(std::move(holder)) {}
  const InstanceHolder& holder() const { return holder_; }

 private:
  InstanceHolder holder_;
};

class KelmarSorterBridge {
 public:
  explicit KelmarSorterBridge(BridgeOptions options = {});
  ~KelmarSorterBridge();
  KelmarSorterBridge(const KelmarSorterBridge&) = delete;
  KelmarSorterBridge& operator=(const KelmarSorterBridge&) = delete;

  // Stops the background precache service and waits for the running operation and any background
  // pass (which ends after its current download) to end. Idempotent; the destructor calls it.
  void shutdown();

  // Text entry of every transport: `arguments` is a JSON array (empty text: no arguments).
  std::string call(std::string_view name, std::string_view arguments);

  // State (bridge.cpp). The text is what every transport sends; the record is the same text read
  // back, for callers inside the program.
  // Given `known`, the state version the caller holds, the answer is {"ok":true,"unchanged":true,
  // "version":N} when nothing changed since; only the keys that changed since (with "partial" and
  // "state_version") when the version is one of this bridge's; the whole record with its
  // "state_version" otherwise. Without it, the whole record as it always was.
  std::string get_state_text(std::optional<unsigned long long> known = std::nullopt) const;
  Json get_state() const;

  // Catalog (catalog.cpp).
  Json refresh_catalog();
  Json restore_cached_state();
  Json _read_catalog_snapshot(const AppSettings& settings, bool include_completed);
  void _load_cached_state(bool include_plan);

  // Paths and environment (paths.cpp).
  Json save_paths(const Json& values);
  Json set_include_completed_for_test(bool enabled);
  Json save_config_paths(const Json& values);
  Json choose_config_path(const std::string& field);
  Json choose_folder(const std::string& field);
  Json refresh_environment_checks();
  Json _binding_state() const;
  std::filesystem::path _require_bound_workbook() const;
  Json _environment_checks() const;
  void _rescan_photo_folder();

  // Matching, selection, plan and local workbook (matching.cpp).
  Json match_catalog();
  Json set_selected(const std::string& spu, bool selected);
  Json select_visible(const Json& spus, bool selected);
  Json create_plan();
  Json preview_index();
  Json apply_index();
  Json write_local_index();

  // Selected workflow, review folders and undo (workflow.cpp).
  Json start_selected_workflow();
  Json organize();
  Json validate_current();
  Json approve_missing_review();
  Json preview_undo_current();
  Json undo_current(const std::string& confirmation, bool acknowledged);
  Json add_review_files(const std::string& spu);
  Json open_path(const std::string& path);

  // Table writeback (writeback.cpp).
  Json set_writeback_armed(bool enabled);
  Json prepare_writeback_manifest();
  Json commit_writeback_manifest(const std::string& confirmation, bool acknowledged);
  Json commit_prepared_writeback();
  Json write_dingtalk_paths();
  Json one_click_writeback();

  // Small previews of files the bridge itself listed (thumbnails.cpp).
  Json get_thumbnail(const std::string& path, long long size);

  // Task records and the review gate (tasks.cpp).
  std::vector<Json> _validate_tasks(const std::vector<FolderTask>& tasks, const std::string& operation);
  std::vector<Json> _validate_plan();
  void _review_gate(const std::vector<Json>& results) const;
  void _refresh_task_records(const std::vector<Json>& results = {});
  void _recompute_unmatched_summary();  // callers hold the state lock
  // The path keys of matched photos and of their marked variants found beside them: read from the
  // photo folder, so made outside the state lock whenever the matches change.
  static std::unordered_set<std::string> _matched_photo_keys(const Json& matches);

  // Background style image precache (background_precache.cpp).
  void start_background_precache_service(long long initial_delay_seconds = 20, long long interval_seconds = 3600);
  void stop_background_precache_service();
  Json trigger_background_precache();
  Json precache_style_images();
  void _run_background_precache(const std::string& reason);

  // Update check and install (updates.cpp).
  Json check_for_updates();
  Json install_update();
  std::string _update_manifest_url() const;

  // Runner, progress and log (runner.cpp). `name` is the operation table's name of an operation
  // that starts a run; the answer says so (`started`, `operation`).
  Json _start_operation(const std::string& name, std::function<void()> work);
  PipelineCallback _progress_callback(const std::string& operation);
  void _set_progress(const std::string& operation, const std::string& stage, long long index = 0, long long total = 0,
                     const std::string& spu = "");
  void _log(const std::string& message, const std::string& level = "info");
  bool operation_running() const;

  // UI settings and effective values (ui_settings.cpp).
  Json _load_ui_settings(const std::filesystem::path& audit_root) const;
  void _save_ui_settings();
  std::string _photo_root() const;
  std::string _logo_root() const;
  std::filesystem::path _style_download_root() const;
  std::string _target_root() const;
  bool _include_completed_for_test() const;

  // Fixed after construction.
  const RuntimeLayout& layout() const { return layout_; }
  bool explicit_binding_required() const { return layout_.installed; }
  std::filesystem::path config_path() const;
  AppSettings settings() const;
  DesktopServices& desktop() const { return *desktop_; }

  // Lock order: the style cache lock may be taken first and the state lock inside it, never the
  // reverse. Both are re-entrant because progress reports and logging (which take the state lock)
  // run from code that already holds it. Long work (network, scans, copies) never runs under the
  // state lock.
  mutable std::recursive_mutex style_cache_lock;
  mutable std::recursive_mutex state_lock;

 private:
  friend struct BridgeInternals;
  Json _initial_state() const;
  void _reset_catalog_keys();             // callers hold the state lock
  void _clear_matches(bool clear_stats);  // callers hold the state lock
  Json _paths_record() const;
  Json _config_paths_record() const;
  void _migrate_style_images();
  Json _organize_result_copy() const;
  // Shared steps of the operation groups.
  std::optional<TaskPlan> _plan_copy() const;
  // Replaces the plan (none: no plan). Every change of the plan goes through here: it counts the
  // plan's generation, so a run can tell whether the plan it started with is still the current one,
  // and it drops a prepared manifest made for the old tasks. Callers hold the state lock.
  void _set_plan(std::optional<TaskPlan> plan);
  // Drops a prepared, uncommitted manifest and logs why; nothing when none is prepared. Callers
  // hold the state lock.
  void _drop_prepared_manifest(const std::string& reason);
  Json _sync_index_directly(bool apply);
  std::string _gate_refusal();  // empty when the freshly validated plan passes the review gate
  // The one gate in front of every write of the table or the workbook: why the write may not
  // start now, empty when it may. The refusals come in the order the operations have always
  // given them.
  struct WriteGate {
    const char* no_plan = nullptr;  // the refusal without a plan; null: the write needs no plan
    bool workbook = false;          // the workbook must be bound
    bool review_gate = false;       // the freshly validated plan must pass the review gate
    bool manifest = false;          // the prepared manifest's folders must still be on disk
  };
  std::string _write_refusal(const WriteGate& gate);
  // The tasks a write leaves out because they are blocked (a folder conflict, or a review folder
  // that is not their own), each logged with its reason; for the operator's message
  // "N 款已阻止，未写入{target}：A1、B2（原因见日志）", empty when none is.
  std::string _blocked_note(const std::vector<FolderTask>& tasks, const std::string& target);
  UndoRecord _create_undo_record(const Json& organize_result, const std::vector<FolderTask>& tasks);
  Json _organize_plan_tasks(std::vector<FolderTask>& tasks, const std::string& operation);
  // Returns the note naming the tasks left out (_blocked_note), as left out of `skipped_in`: the
  // one-click write leaves them out of the table too, and its note says so.
  std::string _write_plan_to_workbook(const TaskPlan& plan, const std::string& operation, long long index,
                                      long long total, const std::string& skipped_in = "本地表格");
  Json _prepare_manifest(const std::vector<FolderTask>& tasks);
  Json _commit_manifest(const std::string& manifest, const std::string& confirmation);
  Json _start_commit(const std::string& operation, const std::string& manifest, const std::string& confirmation);
  // Empty when `path`, opened and found to lie at `real`, is one the bridge listed.
  std::string _thumbnail_refusal(const std::filesystem::path& path, const std::filesystem::path& real) const;

  RuntimeLayout layout_;
  std::shared_ptr<DesktopServices> desktop_;

  // Guarded by the state lock.
  std::filesystem::path config_path_;
  std::shared_ptr<const AppSettings> settings_;
  Json snapshot_ = Json::object();
  std::optional<TaskPlan> plan_;
  unsigned long long plan_generation_ = 0;
  std::set<std::string> selection_;
  Json ui_settings_ = Json::object();
  // The state record the page polls. The small parts that have their own type live beside it and
  // take their places in the answer (get_state_text); the large ones keep their values in it
  // (versioned_records.hpp), written only through their records. The settings' plain passthroughs
  // (paths, checks, binding, update, style precache) are written as JSON.
  VersionedState state_;
  LogRecord log_{state_};
  CatalogRecord catalog_{state_};
  ScanRecord scan_{state_};
  MatchRecord match_{state_};
  TaskListRecord task_list_{state_};
  WritebackRecord writeback_;
  UndoRecord undo_;
  ProgressRecord progress_;
  StepsRecord steps_;
  WorkbookWriteRecord workbook_write_;
  BackgroundPrecacheRecord precache_service_;
  // Thumbnails made so far, by path, size and file stamp; its own lock, never the state lock.
  std::optional<InstanceLock> instance_lock_;
  std::mutex thumbnail_lock_;
  std::map<std::string, std::string> thumbnails_;

  // The log file has one writer at a time; taken inside the state lock or alone.
  std::mutex log_file_lock_;

  // The operation slot: claimed and checked under the state lock.
  std::thread operation_thread_;
  std::atomic<bool> operation_running_{false};

  // The background precache service. Its threads are detached (they never hold the process) and
  // counted, so that shutdown can wait for them. Each service thread has its own stop signal: a
  // start right after a stop gets a new thread while the old one finishes its pass.
  struct ServiceSignal {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
  };
  void _spawn_background_thread(const char* name, std::function<void()> body);
  void _background_service_loop(const std::shared_ptr<ServiceSignal>& signal, std::chrono::milliseconds delay,
                                std::chrono::milliseconds interval);
  std::chrono::milliseconds precache_min_interval_;
  std::shared_ptr<ServiceSignal> service_signal_;  // the live service's; null when stopped (state lock)
  bool precache_pass_running_ = false;             // the pass flag (state lock)
  std::atomic<bool> precache_pass_cancel_{false};  // ends a running pass after its current downloads
  std::mutex background_threads_lock_;
  std::condition_variable background_threads_done_;
  int background_threads_ = 0;

  std::vector<std::string> restart_arguments_;
  std::map<std::string, std::string> restart_environment_;
};

}  // namespace kelmar_sorter
