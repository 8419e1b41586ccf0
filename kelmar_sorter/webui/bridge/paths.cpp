// Working folders (UI settings), base paths (the configuration file), the workbook binding and
// the environment checks.
#include <algorithm>
#include <system_error>

#include "kelmar_sorter/app/config_file_edit.hpp"
#include "kelmar_sorter/operations/catalog.hpp"
#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/operations/local_index.hpp"
#include "kelmar_sorter/operations/matching.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"

namespace kelmar_sorter {

namespace {

// Stands in for "no workbook" in the configuration file: save_config_paths writes it as the file
// name when the page sends a blank local_index, and local_index_text turns it back into an empty
// text, so the page never sees it.
inline constexpr const char* UNBOUND_MARKER = "__UNBOUND_LOCAL_INDEX__";

// `name` is both the key in the page's values and the key in the configuration file; `folder`
// decides between the folder and the file chooser.
struct BasePathField {
  const char* name;
  bool folder;
};
// The base path fields in the order the configuration rewrite applies them; all live in [paths].
constexpr BasePathField BASE_PATH_FIELDS[] = {{"razuz_python_app", true}, {"razuz_config", false},
                                              {"queue_env", false},       {"local_index", false},
                                              {"audit_root", true},       {"style_download_root", true}};
// style_download_root is in both lists: here a choice goes to ui_settings_, while the base path of
// that name goes to the configuration file.
constexpr const char* WORKING_FOLDER_FIELDS[] = {"photo_root", "target_root", "logo_root", "style_download_root"};

// The pointer leads into the constant table, so it stays valid; an unknown name gives null, which
// choose_config_path turns into a refusal.
const BasePathField* base_path_field(const std::string& name) {
  for (const auto& field : BASE_PATH_FIELDS) {
    if (name == field.name) return &field;
  }
  return nullptr;
}

bool is_working_folder_field(const std::string& name) {
  return std::find_if(std::begin(WORKING_FOLDER_FIELDS), std::end(WORKING_FOLDER_FIELDS),
                      [&](const char* f) { return name == f; }) != std::end(WORKING_FOLDER_FIELDS);
}

// A missing key, a null and a blank text all come back as "", so a caller that must tell "left
// out" from "cleared" has to test contains() itself, as save_config_paths does for local_index.
std::string value_text(const Json& values, const char* key) {
  if (!values.is_object() || !values.contains(key) || values.at(key).is_null()) return "";
  return trim(json_as_text(values.at(key)));
}

std::string local_index_text(const AppSettings& settings) {
  const std::string text = path_text(settings.local_index);
  // The file name alone is tested, so a real workbook inside a folder whose name holds the marker
  // still counts as bound.
  return path_text(settings.local_index.filename()).find(UNBOUND_MARKER) != std::string::npos ? "" : text;
}

bool exists_as(const fs::path& path, bool folder) {
  // The error_code overloads keep an unreachable or forbidden path from throwing; it simply counts
  // as not existing.
  std::error_code ec;
  return folder ? fs::is_directory(path, ec) : fs::is_regular_file(path, ec);
}

// `required` is passed on for the reader of the row and has no influence on `ok`.
Json check_row(const char* key, const char* label, bool ok, bool required, const std::string& value,
               const std::string& message) {
  return Json{{"key", key},           {"label", label}, {"ok", ok},
              {"required", required}, {"value", value}, {"message", message}};
}

Json path_row(const char* key, const char* label, const fs::path& path, bool folder, bool required, const char* hint) {
  const bool ok = exists_as(path, folder);
  return check_row(key, label, ok, required, path_text(path), ok ? "正常" : hint);
}

// The two filter lists name the same file types but differ in form: the window chooser gets
// patterns joined by semicolons, the fallback chooser gets them joined by spaces.
std::vector<std::pair<std::string, std::string>> window_filters(const std::string& field) {
  if (field == "local_index") return {{"Excel 文件", "*.xlsx;*.xlsm"}, {"全部文件", "*.*"}};
  return {{"配置文件", "*.ini;*.env;*.txt"}, {"全部文件", "*.*"}};
}

std::vector<std::pair<std::string, std::string>> fallback_filters(const std::string& field) {
  if (field == "local_index") return {{"Excel 文件", "*.xlsx *.xlsm"}, {"全部文件", "*.*"}};
  return {{"配置文件", "*.ini *.env *.txt"}, {"全部文件", "*.*"}};
}

}  // namespace

// save_paths calls this while it already holds state_lock, so the lock has to allow a second
// acquisition by the same thread.
Json KelmarSorterBridge::_paths_record() const {
  std::lock_guard lock(state_lock);
  return Json{{"config", path_text(config_path_)},
              {"local_index", local_index_text(*settings_)},
              {"audit_root", path_text(settings_->audit_root)},
              {"photo_root", _photo_root()},
              {"target_root", _target_root()},
              {"logo_root", _logo_root()},
              {"style_download_root", path_text(_style_download_root())}};
}

// Holds the values of the configuration file, so style_download_root is the configured folder
// here, whereas _paths_record gives the one from _style_download_root().
Json KelmarSorterBridge::_config_paths_record() const {
  std::lock_guard lock(state_lock);
  return Json{{"config", path_text(config_path_)},
              {"razuz_python_app", path_text(settings_->razuz_python_app)},
              {"razuz_config", path_text(settings_->razuz_config)},
              {"queue_env", path_text(settings_->queue_env)},
              {"local_index", local_index_text(*settings_)},
              {"audit_root", path_text(settings_->audit_root)},
              {"style_download_root", path_text(settings_->style_download_root)}};
}

Json KelmarSorterBridge::_binding_state() const {
  const AppSettings settings = this->settings();
  return index_binding_state(settings.local_index, settings.audit_root, explicit_binding_required());
}

// Gives the workbook path or throws with the binding's own message, so callers need no check of
// their own; the fixed text is used when that message is empty.
fs::path KelmarSorterBridge::_require_bound_workbook() const {
  const Json state = _binding_state();
  if (json_truthy(state.value("bound", Json(false)))) return settings().local_index;
  const std::string message = json_as_text(state.value("message", Json("")));
  throw RuntimeError(message.empty() ? "请先选择并绑定当前最新的本地人工表" : message);
}

Json KelmarSorterBridge::_environment_checks() const {
  const AppSettings settings = this->settings();
  const Json binding = _binding_state();
  Json rows = Json::array();
  // This row follows the binding state instead of a plain file test, so a workbook that exists but
  // is not bound shows as not ok.
  rows.push_back(check_row("local_index", "本地人工表", json_truthy(binding.value("bound", Json(false))), true,
                           json_as_text(binding.value("path", Json(""))),
                           json_as_text(binding.value("message", Json("")))));
  rows.push_back(path_row("audit_root", "缓存目录", settings.audit_root, true, true,
                          "保存配置后会自动创建，建议放在软件目录 audit"));
  rows.push_back(path_row("style_download_root", "钉钉款式图下载目录", settings.style_download_root, true, false,
                          "保存配置后会自动创建"));
  rows.push_back(path_row("razuz_python_app", "内置钉钉客户端", settings.razuz_python_app, true, true,
                          "默认随软件发布；异常时可手动指定"));
  rows.push_back(
      path_row("razuz_config", "内置钉钉配置", settings.razuz_config, false, true, "默认随软件发布；异常时可手动指定"));
  rows.push_back(
      path_row("queue_env", "钉钉快照 queue.env", settings.queue_env, false, true, "用于读取Orvik商品表快照"));
  const auto dws = find_dws_command();
  // Either route is enough for the row to pass. Without a dws command but with both the client
  // folder and its configuration file present, the row is ok with an empty value; if one of the
  // two is missing as well, it fails.
  const bool bundled = exists_as(settings.razuz_python_app, true) && exists_as(settings.razuz_config, false);
  rows.push_back(check_row("dws", "钉钉写回通道", dws.has_value() || bundled, true, dws ? path_text(*dws) : "",
                           dws       ? "dws 可用"
                           : bundled ? "使用内置钉钉客户端"
                                     : "未找到 dws，且内置钉钉配置不可用"));
  return rows;
}

void KelmarSorterBridge::_rescan_photo_folder() {
  // The scan reads the disk before the lock is taken, so other users of the state don't wait for
  // it.
  Json scan = _scan_local_materials(_photo_root());
  std::lock_guard lock(state_lock);
  scan_.scanned(std::move(scan));
}

// Callers send all four working folders: one left out reads as "" and is stored as the operator's
// choice if a path was shown for it.
Json KelmarSorterBridge::save_paths(const Json& values) {
  const Json given = values.is_null() ? Json::object() : values;
  std::string photo_root;
  bool matching_input_changed;
  {
    std::lock_guard lock(state_lock);
    // The page sends every working folder as it shows them, defaults included. A value the
    // operator left as shown keeps following the configuration (a later change of the base paths
    // still applies); only a changed value becomes the operator's own.
    const Json shown = _paths_record();
    for (const char* field : WORKING_FOLDER_FIELDS) {
      const std::string value = value_text(given, field);
      // Both sides are trimmed, so a shown "D:/photos" that comes back as " D:/photos " is no
      // change and stores nothing.
      if (value != value_text(shown, field)) ui_settings_[field] = value;
    }
    // The record is read again under the same lock, so the comparison is between effective folders
    // before and after. A new logo_root alone leaves the matches as they are.
    const Json now = _paths_record();
    matching_input_changed = value_text(now, "photo_root") != value_text(shown, "photo_root") ||
                             value_text(now, "style_download_root") != value_text(shown, "style_download_root");
    photo_root = _photo_root();
  }
  _save_ui_settings();
  Json scan = _scan_local_materials(photo_root);
  Json answer = response(true, json_as_text(scan.value("message", Json(""))));
  {
    std::lock_guard lock(state_lock);
    // The scan is passed without a move because the answer still needs it below.
    scan_.scanned(scan);
    if (matching_input_changed) _clear_matches(true);
    _recompute_unmatched_summary();
    answer["paths"] = _paths_record();
  }
  answer["local_scan"] = std::move(scan);
  return answer;
}

// The matches are cleared on every call, even when the switch already had this value, and the
// message asks for a new read of the data.
Json KelmarSorterBridge::set_include_completed_for_test(bool enabled) {
  {
    std::lock_guard lock(state_lock);
    ui_settings_["include_completed_for_test"] = enabled;
  }
  _save_ui_settings();
  const std::string message = enabled ? "已开启测试范围：读取全表并包含已有平铺路径款；请重新读取最新数据。"
                                      : "已关闭测试范围：只处理没有平铺路径的款；请重新读取最新数据。";
  {
    std::lock_guard lock(state_lock);
    _clear_matches(true);
    catalog_.test_scope(enabled);
    log_.say(message);
    _recompute_unmatched_summary();
  }
  Json answer = response(true, message);
  answer["enabled"] = enabled;
  return answer;
}

Json KelmarSorterBridge::save_config_paths(const Json& values) {
  // Anything but an object counts as no values; the file is then still reloaded and the state
  // reset below.
  const Json given = values.is_object() ? values : Json::object();
  Json remembered_ui;
  bool writeback_completed;
  fs::path config_file;
  {
    std::lock_guard lock(state_lock);
    if (operation_running()) return response(false, "正在处理任务，完成后再修改基础路径");
    // The UI settings are loaded from the audit root, which this call may move, so the present
    // ones are kept aside and merged in later.
    remembered_ui = ui_settings_;
    writeback_completed = writeback_.completed();
    config_file = config_path_;
  }
  // The workbook is inspected before anything is written, so a bad choice changes nothing.
  std::optional<IndexSnapshot> inspected;
  const std::string workbook = value_text(given, "local_index");
  if (!workbook.empty()) {
    try {
      const fs::path absolute = resolve_path(expand_user(path_from_text(workbook)));
      // The suffix is lowered first, so "Book.XLSM" passes while "book.xls" is refused. The throw
      // lands in the catch below, which puts the binding-failed text before it.
      const std::string suffix = to_lower(path_text(absolute.extension()));
      if (suffix != ".xlsx" && suffix != ".xlsm") throw InvalidValueError("本地人工表必须是 .xlsx 或 .xlsm 文件");
      inspected = inspect_index(absolute);
    } catch (const std::exception& error) {
      return response(false, std::string("本地人工表绑定失败：") + error.what());
    }
  }
  std::vector<IniAssignment> assignments;
  for (const auto& field : BASE_PATH_FIELDS) {
    const std::string value = value_text(given, field.name);
    // A blank base path makes no assignment, so it can't be used to clear an entry. local_index is
    // the exception: sent blank it is written as the marker plus ".xlsx", left out it is not
    // touched.
    if (!value.empty()) {
      assignments.push_back({"paths", field.name, value});
    } else if (std::string(field.name) == "local_index" && given.contains("local_index")) {
      assignments.push_back({"paths", field.name, std::string(UNBOUND_MARKER) + ".xlsx"});
    }
  }
  try {
    // Loading the new file serves as its check. An InvalidValueError becomes a refusal; other
    // exceptions leave this method.
    write_ini_values(config_file, assignments, [](const fs::path& new_file) { (void)load_settings(new_file); });
  } catch (const InvalidValueError& error) {
    return response(false, error.what());
  }
  // The settings object is built complete and immutable, and replaces the old one in a single
  // pointer assignment under the lock below.
  auto reloaded = std::make_shared<const AppSettings>(load_settings(config_file));
  // The folders are created before the binding and the UI settings use the audit root; it also
  // lets their rows in the environment checks pass.
  fs::create_directories(reloaded->audit_root);
  fs::create_directories(reloaded->style_download_root);
  // Runs just when a workbook was given and inspected; a blank or absent local_index saves no
  // binding.
  if (inspected) save_index_binding(reloaded->local_index, reloaded->audit_root, inspected);
  Json ui = _load_ui_settings(reloaded->audit_root);
  // Present settings win over those found in the audit root, and keys found only there survive: a
  // photo_root in both keeps the present value.
  for (const auto& [key, value] : remembered_ui.items()) ui[key] = value;
  {
    std::lock_guard lock(state_lock);
    settings_ = reloaded;
    ui_settings_ = ui;
  }
  _save_ui_settings();
  // Checks and binding read the settings just put in place, so they have to come after the swap;
  // they are gathered before the lock because they look at the disk.
  const Json checks = _environment_checks();
  const Json binding = _binding_state();
  Json answer = response(true, "基础路径已保存");
  {
    std::lock_guard lock(state_lock);
    // Snapshot, plan, selection and task list came from the old paths, so they are all dropped in
    // one hold of the lock and no reader sees a mix of old and new.
    snapshot_ = Json::object();
    _set_plan(std::nullopt);
    selection_.clear();
    catalog_.forgotten();
    task_list_.none();
    steps_.no_plan();
    // The new configuration decides whether writeback is enabled, while the completed mark is
    // carried over from before.
    writeback_ = WritebackRecord(reloaded->writeback_enabled, writeback_completed);
    state_["paths"] = _paths_record();
    state_["config_paths"] = _config_paths_record();
    state_["environment_checks"] = checks;
    state_["local_index_binding"] = binding;
    log_.say_afresh("基础路径已保存，请重新读取钉钉商品表");
    answer["config_paths"] = state_.read("config_paths");
  }
  answer["environment_checks"] = checks;
  // _log takes its folder from settings_, so this line goes to the log in the new audit root.
  _log("基础路径配置已更新");
  return answer;
}

// Returns the chosen path without storing it; it takes effect when the page sends it to
// save_config_paths.
Json KelmarSorterBridge::choose_config_path(const std::string& field) {
  const BasePathField* base_field = base_path_field(field);
  if (!base_field) return response(false, "不支持的基础路径字段");
  if (!desktop_->window_exists()) return response(false, "窗口尚未准备好");
  const fs::path current = path_from_text(json_as_text(_config_paths_record().value(field, Json(""))));
  ChooserRequest request;
  request.kind = base_field->folder ? ChooserRequest::Kind::folder : ChooserRequest::Kind::file;
  // A file field starts in the folder that holds its file: "D:/conf/queue.env" opens at "D:/conf".
  // A start folder that doesn't exist is left unset.
  const fs::path start = base_field->folder ? current : current.parent_path();
  if (!current.empty() && exists_as(start, true)) request.start_folder = start;
  std::vector<std::string> chosen;
  try {
    request.filters = base_field->folder ? decltype(request.filters){} : window_filters(field);
    chosen = desktop_->window_choose(request);
  } catch (const std::exception& error) {
    _log(std::string("窗口文件选择失败，尝试系统兜底选择：") + error.what(), "warning");
  }
  // An exception and an empty choice in the window both lead to the fallback chooser; the answer
  // is "cancelled" once that gives nothing either.
  if (chosen.empty()) {
    request.title = base_field->folder ? "选择文件夹" : "选择文件";
    request.filters = base_field->folder ? decltype(request.filters){} : fallback_filters(field);
    try {
      chosen = desktop_->fallback_choose(request);
    } catch (const std::exception& error) {
      _log(std::string("系统兜底文件选择不可用：") + error.what(), "warning");
      chosen.clear();
    }
  }
  if (chosen.empty()) {
    Json answer = response(true, "已取消选择");
    answer["cancelled"] = true;
    return answer;
  }
  Json answer = response(true, "路径已选择，记得保存基础路径");
  answer["field"] = field;
  answer["value"] = chosen.front();
  return answer;
}

// Unlike choose_config_path, this stores the choice at once and has no fallback chooser, so an
// exception from the window chooser reaches the caller.
Json KelmarSorterBridge::choose_folder(const std::string& field) {
  if (!is_working_folder_field(field)) return response(false, "不支持的目录字段");
  if (!desktop_->window_exists()) return response(false, "窗口尚未准备好");
  std::string current;
  {
    std::lock_guard lock(state_lock);
    // This is the operator's own stored value, not the default in effect. With nothing stored it
    // is "", so any folder chosen later counts as a change.
    current = ui_settings_.contains(field) && ui_settings_[field].is_string()
                  ? trim(ui_settings_[field].get<std::string>())
                  : "";
  }
  ChooserRequest request;
  request.kind = ChooserRequest::Kind::folder;
  if (!current.empty() && exists_as(path_from_text(current), true)) request.start_folder = path_from_text(current);
  // The lock is not held while the dialog is open, so running work can go on updating the state.
  const std::vector<std::string> chosen = desktop_->window_choose(request);
  if (chosen.empty()) {
    Json answer = response(true, "已取消选择");
    answer["cancelled"] = true;
    return answer;
  }
  const std::string value = chosen.front();
  {
    std::lock_guard lock(state_lock);
    ui_settings_[field] = value;
  }
  _save_ui_settings();
  Json local_scan = nullptr;
  const bool matching_field = field == "photo_root" || field == "style_download_root";
  // A changed photo or style folder brings a new scan and drops the matches. Choosing the same
  // photo_root again takes the other branch, which rescans but keeps them. In the remaining cases
  // local_scan stays null.
  if (matching_field && trim(value) != current) {
    Json scan = _scan_local_materials(_photo_root());
    std::lock_guard lock(state_lock);
    scan_.scanned(scan);
    _clear_matches(false);
    _recompute_unmatched_summary();
    local_scan = std::move(scan);
  } else if (field == "photo_root") {
    _rescan_photo_folder();
    std::lock_guard lock(state_lock);
    // _rescan_photo_folder returns nothing, so the result is read back from scan_.
    local_scan = scan_.scan();
  }
  Json answer = response(true, "目录已选择");
  answer["field"] = field;
  answer["value"] = value;
  answer["local_scan"] = std::move(local_scan);
  return answer;
}

Json KelmarSorterBridge::refresh_environment_checks() {
  // All three records are gathered first and then stored in one hold of the lock, so the page gets
  // checks, paths and binding that changed together.
  const Json checks = _environment_checks();
  const Json config_paths = _config_paths_record();
  const Json binding = _binding_state();
  {
    std::lock_guard lock(state_lock);
    state_["config_paths"] = config_paths;
    state_["local_index_binding"] = binding;
    state_["environment_checks"] = checks;
  }
  Json answer = response(true, "环境检测已刷新");
  answer["environment_checks"] = checks;
  return answer;
}

}  // namespace kelmar_sorter
