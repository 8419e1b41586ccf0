// The background style image service (a timed pass every hour, a pass at once on request) and the
// foreground precache of the current snapshot. A background pass reports only into its own record
// (`background_precache`) and `style_precache`; it never touches the operator's message, plan,
// matches or tasks, and it steps aside while a foreground operation runs.
#include "kelmar_sorter/operations/catalog.hpp"
#include "kelmar_sorter/operations/matching.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/thread_name.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"

namespace kelmar_sorter {

namespace {

inline constexpr auto SKIPPED_PASS_RETRY = std::chrono::seconds(3600);
inline constexpr long long MAX_PRECACHE_SCHEDULE_SECONDS = 7 * 24 * 3600;

std::string count_text(const Json& stats, const char* key) {
  const auto found = stats.find(key);
  if (found == stats.end() || !found->is_number()) return "0";
  return std::to_string(found->get<long long>());
}

// "目标 … 款 / … 张，新下载 … 张，复用 … 张，失败 … 张" of both kinds of pass.
std::string stats_text(const Json& stats) {
  return "目标 " + count_text(stats, "row_count") + " 款 / " + count_text(stats, "url_count") + " 张，新下载 " +
         count_text(stats, "downloaded_count") + " 张，复用 " + count_text(stats, "already_cached_count") +
         " 张，失败 " + count_text(stats, "failed_count") + " 张";
}

Json completed_precache(const Json& stats) {
  Json record = Json{{"completed", true}};
  for (const auto& [key, value] : stats.items()) record[key] = value;
  return record;
}

}  // namespace

void KelmarSorterBridge::_spawn_background_thread(const char* name, std::function<void()> body) {
  {
    std::lock_guard lock(background_threads_lock_);
    ++background_threads_;
  }
  auto run = [this, name, body = std::move(body)] {
    set_thread_name(name);
    try {
      body();
    } catch (...) {
      // The pass reports its own errors; nothing may escape a detached thread.
    }
    // Last touch of the bridge: the count is lowered and announced under its lock, so shutdown
    // cannot return (and the bridge cannot go away) before this thread has let go of it.
    std::lock_guard lock(background_threads_lock_);
    --background_threads_;
    background_threads_done_.notify_all();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (...) {
    std::lock_guard lock(background_threads_lock_);
    --background_threads_;
    background_threads_done_.notify_all();
    throw;
  }
}

void KelmarSorterBridge::start_background_precache_service(long long initial_delay_seconds,
                                                           long long interval_seconds) {
  // Beyond a week no schedule is meant, and near the largest integer the conversion to the
  // clock's units wraps round to an immediate, then minimal, pass.
  if (initial_delay_seconds > MAX_PRECACHE_SCHEDULE_SECONDS || interval_seconds > MAX_PRECACHE_SCHEDULE_SECONDS) {
    throw InvalidValueError("后台款式图缓存的首次等待和间隔都不能超过 7 天（604800 秒）");
  }
  const auto delay = std::chrono::seconds(std::max(0LL, initial_delay_seconds));
  const auto interval = std::max<std::chrono::milliseconds>(precache_min_interval_,
                                                            std::chrono::seconds(std::max(0LL, interval_seconds)));
  std::shared_ptr<ServiceSignal> signal;
  {
    std::lock_guard lock(state_lock);
    if (service_signal_) return;  // the service thread is alive and not asked to stop
    signal = service_signal_ = std::make_shared<ServiceSignal>();
    precache_service_.service_started(interval_seconds, local_time_text(desktop_->now() + delay));
  }
  _spawn_background_thread("kelmar-background-precache",
                           [this, signal, delay, interval] { _background_service_loop(signal, delay, interval); });
}

void KelmarSorterBridge::_background_service_loop(const std::shared_ptr<ServiceSignal>& signal,
                                                  std::chrono::milliseconds delay, std::chrono::milliseconds interval) {
  for (;;) {
    {
      std::unique_lock lock(signal->mutex);
      if (signal->wake.wait_for(lock, delay, [&signal] { return signal->stop; })) break;
    }
    _run_background_precache("timer");
    delay = interval;
    std::lock_guard lock(state_lock);
    if (service_signal_ != signal) break;  // stopped during the pass
    precache_service_.next_pass_at(local_time_text(desktop_->now() + delay));
  }
  std::lock_guard lock(state_lock);
  if (service_signal_ == signal) service_signal_.reset();
}

void KelmarSorterBridge::stop_background_precache_service() {
  std::shared_ptr<ServiceSignal> signal;
  {
    std::lock_guard lock(state_lock);
    signal.swap(service_signal_);
    precache_service_.service_stopped();
  }
  // A running pass starts no new download from here on; those under way finish whole.
  precache_pass_cancel_.store(true);
  if (!signal) return;
  std::lock_guard lock(signal->mutex);
  signal->stop = true;
  signal->wake.notify_all();
}

Json KelmarSorterBridge::trigger_background_precache() {
  {
    std::lock_guard lock(state_lock);
    if (precache_pass_running_) return response(false, "后台款式图缓存正在运行");
  }
  _spawn_background_thread("kelmar-background-precache-now", [this] { _run_background_precache("manual"); });
  return response(true, "后台款式图缓存已开始");
}

void KelmarSorterBridge::_run_background_precache(const std::string& reason) {
  {
    std::lock_guard lock(state_lock);
    if (precache_pass_running_) return;
    if (operation_running_.load()) {
      precache_service_.pass_skipped(local_time_text(desktop_->now() + SKIPPED_PASS_RETRY));
      return;
    }
    precache_pass_running_ = true;
    precache_pass_cancel_.store(false);
    precache_service_.pass_started(local_time_text(desktop_->now()));
  }
  try {
    const AppSettings settings = this->settings();
    const bool include_completed = _include_completed_for_test();
    const Json snapshot = _read_catalog_snapshot(settings, include_completed);
    fs::create_directories(settings.audit_root);
    write_json_file(settings.audit_root / SNAPSHOT_FILE, snapshot);
    const fs::path style_root = _style_download_root();
    const auto metadata = _style_identity_metadata_from_snapshot(snapshot, settings, style_root);
    const fs::path cache_path = _style_identity_cache_path(settings);
    Json stats;
    {
      std::lock_guard cache_lock(style_cache_lock);
      _replace_active_style_identity_entries(cache_path, metadata);
      stats = _precache_style_references(snapshot, settings, style_root, false, cache_path, {},
                                         [this] { return precache_pass_cancel_.load(); });
    }
    const std::string message = "后台款式图缓存完成：" + stats_text(stats);
    Json rows = _catalog_rows(snapshot, settings, include_completed);
    {
      std::lock_guard lock(state_lock);
      if (!log_.busy()) {
        snapshot_ = snapshot;
        if (catalog_.rows().empty() && !plan_ && selection_.empty()) {
          catalog_.loaded(source_summary(snapshot, settings), std::move(rows));
        }
      }
      precache_service_.pass_finished(local_time_text(desktop_->now()), message, stats);
      state_["style_precache"] = completed_precache(stats);
    }
    _log(message + "；触发方式=" + reason);
  } catch (const std::exception& error) {
    {
      std::lock_guard lock(state_lock);
      precache_service_.pass_failed(local_time_text(desktop_->now()), error.what());
    }
    _log(std::string("后台款式图缓存失败：") + error.what(), "warning");
  }
  std::lock_guard lock(state_lock);
  precache_pass_running_ = false;
}

Json KelmarSorterBridge::precache_style_images() {
  {
    std::lock_guard lock(state_lock);
    if (snapshot_.empty()) return response(false, "请先读取钉钉最新数据，再预缓存款式图");
  }
  return _start_operation("precache_style_images", [this] {
    Json snapshot;
    {
      std::lock_guard lock(state_lock);
      snapshot = snapshot_;
    }
    if (snapshot.empty()) throw RuntimeError("没有可用的钉钉快照");
    const AppSettings settings = this->settings();
    const bool include_completed = _include_completed_for_test();
    Json stats;
    {
      std::lock_guard cache_lock(style_cache_lock);
      stats =
          _precache_style_references(snapshot, settings, _style_download_root(), include_completed,
                                     _style_identity_cache_path(settings), _progress_callback("precache_style_images"));
    }
    std::string message = "款式图预缓存完成：" + stats_text(stats);
    if (include_completed) message += "；测试范围包含已完成款";
    {
      std::lock_guard lock(state_lock);
      state_["style_precache"] = completed_precache(stats);
      log_.say(message);
    }
    _log(message);
  });
}

}  // namespace kelmar_sorter
