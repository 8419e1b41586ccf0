// Construction, the state record and its copy for the page.
#include "kelmar_sorter/webui/bridge/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include "kelmar_sorter/app/version.hpp"
#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_copy.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/webui/bridge/operation_table.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"

namespace kelmar_sorter {

namespace {

fs::path find_config(const RuntimeLayout& layout, const fs::path& working_folder) {
  std::error_code ec;
  for (const auto& candidate : config_candidates(layout, working_folder)) {
    if (fs::is_regular_file(candidate, ec)) return resolve_path(candidate);
  }
  throw FileNotFoundError("没有找到 config.ini 或 config.example.ini");
}

}  // namespace

Json initial_style_precache() {
  return Json{{"completed", false},        {"row_count", 0},    {"url_count", 0},           {"downloaded_count", 0},
              {"already_cached_count", 0}, {"failed_count", 0}, {"cache_updated_count", 0}, {"active_cache_count", 0},
              {"errors", Json::array()}};
}

Json initial_unmatched_summary() {
  return Json{{"unmatched_dingtalk", {{"count", 0}, {"items", Json::array()}}},
              {"missing_review", {{"count", 0}, {"items", Json::array()}}},
              {"unused_source", {{"count", 0}, {"scanned", 0}, {"items", Json::array()}}}};
}

KelmarSorterBridge::KelmarSorterBridge(BridgeOptions options)
    : layout_(options.layout ? *options.layout : detect_runtime_layout()),
      desktop_(options.desktop ? options.desktop : std::make_shared<HeadlessDesktop>()),
      precache_min_interval_(options.precache_min_interval),
      restart_arguments_(std::move(options.restart_arguments)),
      restart_environment_(std::move(options.restart_environment)) {
  std::error_code ec;
  const fs::path working = options.working_folder.empty() ? fs::current_path(ec) : options.working_folder;
  config_path_ = options.config_path ? resolve_path(expand_user(*options.config_path)) : find_config(layout_, working);
  settings_ = std::make_shared<const AppSettings>(load_settings(config_path_));
  fs::create_directories(settings_->audit_root);
  if (!options.hold_working_folder.empty()) {
    instance_lock_ = InstanceLock::acquire(settings_->audit_root, options.hold_working_folder);
    if (!instance_lock_) {
      const InstanceHolder holder = InstanceLock::holder(settings_->audit_root);
      throw WorkingFolderInUse(
          "另一个 Kelmar 正在使用工作文件夹 " + path_text(settings_->audit_root) +
              (holder.process_id > 0 ? "（进程 " + std::to_string(holder.process_id) + "）" : std::string()) +
              "，请先退出它",
          holder);
    }
  }
  fs::create_directories(settings_->style_download_root);
  if (layout_.installed) _migrate_style_images();
  ui_settings_ = _load_ui_settings(settings_->audit_root);
  writeback_ = WritebackRecord(settings_->writeback_enabled, false);
  state_ = VersionedState(_initial_state());
  if (options.auto_start) _load_cached_state(false);
}

KelmarSorterBridge::~KelmarSorterBridge() {
  shutdown();
}

void KelmarSorterBridge::shutdown() {
  stop_background_precache_service();
  precache_pass_cancel_.store(true);
  {
    std::unique_lock lock(background_threads_lock_);
    background_threads_done_.wait(lock, [this] { return background_threads_ == 0; });
  }
  std::thread finished;
  {
    std::lock_guard lock(state_lock);
    finished = std::move(operation_thread_);
  }
  if (finished.joinable()) finished.join();
}

fs::path KelmarSorterBridge::config_path() const {
  std::lock_guard lock(state_lock);
  return config_path_;
}

AppSettings KelmarSorterBridge::settings() const {
  std::lock_guard lock(state_lock);
  return *settings_;
}

Json KelmarSorterBridge::_initial_state() const {
  Json state = Json::object();
  state["version"] = PROGRAM_VERSION;
  state["busy"] = false;
  state["operation"] = "";
  state["message"] = "准备就绪，请读取钉钉商品表。";
  state["error"] = "";
  state["source"] = Json::object();
  state["local_scan"] = ScanRecord::initial();
  state["items"] = Json::array();
  state["auto_matched_spus"] = Json::array();
  state["auto_matched_local_images"] = Json::object();
  // Made from the matched styles when answered (match_): their places in the answer.
  state["auto_match_details"] = Json::array();
  state["auto_match_count"] = 0;
  state["match_stats"] = Json::object();
  state["style_precache"] = initial_style_precache();
  state["background_precache"] = nullptr;  // typed record (precache_service_)
  state["selected_count"] = 0;
  state["selected_spus"] = Json::array();
  state["include_completed_for_test"] = _include_completed_for_test();
  state["tasks"] = Json::array();
  state["unmatched_summary"] = initial_unmatched_summary();
  // Typed record (steps_): the places of its keys in the answer.
  for (const char* key : {"plan_ready", "index_synced", "validation_ready", "manual_review_approved"}) {
    state[key] = nullptr;
  }
  state["progress"] = nullptr;         // typed record (progress_): its place in the answer
  state["local_writeback"] = nullptr;  // typed record (workbook_write_)
  // Typed records (writeback_, undo_): their places in the answer.
  state["writeback"] = nullptr;
  state["undo"] = nullptr;
  state["update"] = Json{{"current_version", PROGRAM_VERSION},
                         {"manifest_url", DEFAULT_UPDATE_MANIFEST_URL},
                         {"available", false},
                         {"latest_version", ""},
                         {"download_url", ""},
                         {"package_path", ""},
                         {"message", "未检查更新。"}};
  state["paths"] = _paths_record();
  state["config_paths"] = _config_paths_record();
  state["environment_checks"] = _environment_checks();
  state["local_index_binding"] = _binding_state();
  state["logs"] = Json::array();
  return state;
}

namespace {

// The last state answer's length: the next one is about as long, so one allocation serves it
// instead of a dozen growing copies. A hint only, shared by the bridges of a process.
std::atomic<std::size_t> answer_size_hint{0};

// The catalog rows, each with its "auto_matched" flag, appended straight from the state: with
// thousands of rows a copy of the record costs several times the writing itself.
void append_catalog_rows(std::string& text, const Json& items, const std::set<std::string>& matched) {
  text += '[';
  bool first = true;
  for (const auto& row : items) {
    if (!first) text += ',';
    first = false;
    const auto spu = row.is_object() ? row.find("spu") : row.end();
    const bool flag = row.is_object() && spu != row.end() && matched.count(json_as_text(*spu)) > 0;
    if (!row.is_object() || row.contains("auto_matched")) {
      Json copy = row;
      if (copy.is_object()) copy["auto_matched"] = flag;
      append_compact_json(text, copy);
      continue;
    }
    append_compact_json(text, row);
    text.pop_back();  // the row's closing brace
    if (!row.empty()) text += ',';
    text += flag ? "\"auto_matched\":true}" : "\"auto_matched\":false}";
  }
  text += ']';
}

}  // namespace

namespace {

// Keys whose answer is made from other keys: they change whenever one of those does. (The match
// details are also made from the style images and proofs of the last match, which change only
// together with the details themselves.)
const std::map<std::string, std::vector<std::string>, std::less<>>& derived_from() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> sources = {
      {"items", {"auto_matched_spus"}},
      {"auto_match_details", {"items", "auto_matched_spus", "auto_matched_local_images"}},
      {"auto_match_count", {"auto_matched_spus"}},
      {"selected_count", {"auto_matched_spus"}},
      {"selected_spus", {"auto_matched_spus"}},
  };
  return sources;
}

}  // namespace

std::string KelmarSorterBridge::get_state_text(std::optional<unsigned long long> known) const {
  // Binding state reads a small file: outside the lock, so polling never waits on the disk.
  Json computed = Json{{"local_index_binding", _binding_state()}};
  std::lock_guard lock(state_lock);
  // The answer is written key by key in the state's order, each key's text kept with the version
  // it was written at: a key that did not change since is copied, not written again, and with
  // thousands of rows, matches and tasks writing is what costs. The small keys the answer makes
  // from outside the record are compared by their text; those as large as the matches are made
  // only when they are written. The scanned path list (thousands of texts the page never gets)
  // is left out.
  const Json& matched = match_.spus();
  computed["include_completed_for_test"] = _include_completed_for_test();
  computed["paths"] = _paths_record();
  computed["config_paths"] = _config_paths_record();
  computed["auto_match_count"] = matched.size();
  computed["selected_count"] = matched.size();
  computed["writeback"] = writeback_.to_json();
  computed["undo"] = undo_.to_json();
  computed["progress"] = progress_.to_json();
  computed.update(steps_.to_json());
  computed["local_writeback"] = workbook_write_.to_json();
  computed["background_precache"] = precache_service_.to_json();
  std::map<std::string, std::string, std::less<>> observed;
  for (const auto& [key, value] : computed.items()) {
    std::string value_text;
    append_compact_json(value_text, value);
    state_.observe(key, value_text);
    observed[key] = std::move(value_text);
  }
  const auto version = state_.settle();
  if (known && *known == version) {
    return "{\"ok\":true,\"unchanged\":true,\"version\":" + std::to_string(version) + "}";
  }
  const auto key_version = [this](const std::string& key) {
    auto newest = state_.key_version(key);
    if (const auto sources = derived_from().find(key); sources != derived_from().end()) {
      for (const auto& source : sources->second) newest = std::max(newest, state_.key_version(source));
    }
    return newest;
  };
  const bool partial = known && state_.knows(*known);
  const auto since = partial ? *known : 0;

  std::string text;
  if (partial) {
    text = "{\"partial\":true,\"state_version\":" + std::to_string(version);
  } else {
    text.reserve(answer_size_hint.load() + answer_size_hint.load() / 8);
    text += '{';
  }
  const auto member = [&](const std::string& key, const Json* value) {
    const auto written = key_version(key);
    if (written <= since) return;
    if (text.size() > 1) text += ',';
    append_compact_json(text, Json(key));
    text += ':';
    if (const std::string* kept = state_.kept_text(key, written)) {
      text += *kept;
      return;
    }
    std::string part;
    if (const auto found = observed.find(key); found != observed.end()) {
      part = found->second;
    } else if (key == "items") {
      std::set<std::string> matched_set;
      for (const auto& spu : matched) matched_set.insert(json_as_text(spu));
      append_catalog_rows(part, *value, matched_set);
    } else if (key == "auto_match_details") {
      append_compact_json(part, match_.details(catalog_.rows()));
    } else if (key == "selected_spus") {
      append_compact_json(part, matched);
    } else if (key == "local_scan" && value->is_object()) {
      Json scan = Json::object();
      for (const auto& [scan_key, scan_value] : value->items()) {
        if (scan_key != "image_paths") scan[scan_key] = scan_value;
      }
      append_compact_json(part, scan);
    } else {
      append_compact_json(part, *value);
    }
    text += part;
    state_.keep_text(key, written, std::move(part));
  };
  for (const auto& [key, value] : state_.record().items()) {
    member(key, &value);
    observed.erase(key);
  }
  for (const auto& [key, value] : observed) member(key, nullptr);
  if (known && !partial) {
    text += ",\"state_version\":" + std::to_string(version);
  }
  text += '}';
  if (!partial) answer_size_hint.store(text.size());
  return text;
}

Json KelmarSorterBridge::get_state() const {
  return Json::parse(get_state_text());
}

void KelmarSorterBridge::_migrate_style_images() {
  // Older releases kept downloads in audit/style-images beside the program. Any file-system error
  // stops silently without the marker, so the next start tries again.
  try {
    const fs::path marker = settings_->audit_root / ".release-cache-migrated";
    const fs::path old_root = layout_.runtime_root / "audit" / "style-images";
    const fs::path target = settings_->style_download_root;
    if (fs::exists(marker) || !fs::is_directory(old_root)) return;
    if (fs::weakly_canonical(old_root) == fs::weakly_canonical(target)) return;
    fs::create_directories(target);
    for (const auto& entry : fs::recursive_directory_iterator(old_root)) {
      if (!entry.is_regular_file()) continue;
      const fs::path destination = target / fs::relative(entry.path(), old_root);
      if (fs::exists(destination)) continue;
      fs::create_directories(destination.parent_path());
      copy_file_with_times(entry.path(), destination);
    }
    const SystemTime now = desktop_->now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::string text = local_time_text(now);
    if (micros != 0) {
      const std::string digits = std::to_string(micros);
      text += "." + std::string(6 - digits.size(), '0') + digits;
    }
    atomic_write_file(marker, text);
  } catch (const std::exception&) {
  }
}

}  // namespace kelmar_sorter
