// The operator's UI settings file (ui-settings.json) and the effective working folders.
#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"

namespace kelmar_sorter {

namespace {

inline constexpr const char* UI_SETTINGS_FILE = "ui-settings.json";

// A missing key, a value that is not a string and blank text all come back as "", so the getters
// below need a single test for "not set". "  D:/photos " comes back as "D:/photos".
std::string ui_text(const Json& ui, const char* key) {
  if (!ui.is_object() || !ui.contains(key) || !ui.at(key).is_string()) return "";
  return trim(ui.at(key).get<std::string>());
}

}  // namespace

Json KelmarSorterBridge::_load_ui_settings(const fs::path& audit_root) const {
  // Unreadable, invalid or non-object files load as empty settings; the next save replaces them.
  try {
    Json loaded = read_json_file(audit_root / UI_SETTINGS_FILE);
    if (loaded.is_object()) return loaded;
  } catch (const std::exception&) {
  }
  return Json::object();
}

// Settings and folder are copied under the lock and written after it is released, so a slow disk
// does not hold up whoever waits for the state. The file gets the settings as they stood at the
// copy.
void KelmarSorterBridge::_save_ui_settings() {
  Json copy;
  fs::path audit_root;
  {
    std::lock_guard lock(state_lock);
    copy = ui_settings_;
    audit_root = settings_->audit_root;
  }
  write_json_file(audit_root / UI_SETTINGS_FILE, copy);
}

std::string KelmarSorterBridge::_photo_root() const {
  std::lock_guard lock(state_lock);
  return ui_text(ui_settings_, "photo_root");
}

std::string KelmarSorterBridge::_logo_root() const {
  std::lock_guard lock(state_lock);
  return ui_text(ui_settings_, "logo_root");
}

// The operator's own folder wins and the configured one is the fallback; text of blanks counts as
// unset, because ui_text trims it. Takes state_lock itself.
fs::path KelmarSorterBridge::_style_download_root() const {
  std::lock_guard lock(state_lock);
  const std::string ui = ui_text(ui_settings_, "style_download_root");
  return ui.empty() ? settings_->style_download_root : path_from_text(ui);
}

std::string KelmarSorterBridge::_target_root() const {
  std::lock_guard lock(state_lock);
  const std::string ui = ui_text(ui_settings_, "target_root");
  return ui.empty() ? settings_->target_root : ui;
}

// An absent key means false. A value that is not a boolean is judged by json_truthy rather than
// refused.
bool KelmarSorterBridge::_include_completed_for_test() const {
  std::lock_guard lock(state_lock);
  return ui_settings_.is_object() && ui_settings_.contains("include_completed_for_test") &&
         json_truthy(ui_settings_.at("include_completed_for_test"));
}

}  // namespace kelmar_sorter
