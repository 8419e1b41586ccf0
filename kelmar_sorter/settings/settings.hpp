// The program's configuration: `load_settings` reads the INI file into `AppSettings`, the
// immutable record every step receives whole. Variants are copies with one field changed.
// Thread-safe (every call reads the file anew).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelmar_sorter {

struct AppSettings {
  std::filesystem::path razuz_python_app;
  std::filesystem::path razuz_config;
  std::filesystem::path queue_env;
  std::filesystem::path local_index;
  std::filesystem::path audit_root;
  std::filesystem::path style_download_root;
  std::string target_root;
  std::string review_folder = "送审图";
  std::string spu_field = "款号";
  std::string style_image_field = "款式图";
  std::string category_field = "品类";
  bool writeback_enabled = false;
  int writeback_max_batch = 30;
  int writeback_ttl_minutes = 30;
  std::vector<std::string> writeback_allowed_fields;
  std::string writeback_path_field = "平铺图路径";
  std::vector<std::string> writeback_path_field_candidates;
  bool vision_enabled = true;
  std::filesystem::path vision_config;
  std::string vision_model = "Qwen/Qwen3-VL-30B-A3B-Instruct";
  std::string vision_endpoint;
  int vision_timeout_seconds = 120;
  double vision_min_confidence = 0.72;
};

// The default path column candidates, in order.
extern const std::vector<std::string> DEFAULT_PATH_FIELD_CANDIDATES;
extern const char* const DEFAULT_VISION_ENDPOINT;
extern const char* const DEFAULT_VISION_CONFIG;

// Reads the configuration file. Missing file: FileNotFoundError "配置文件不存在: {path}";
// syntax errors, a missing [paths] key and unparsable values: InvalidValueError naming them.
AppSettings load_settings(const std::filesystem::path& path);

// Windows-style environment references in a configured path: %NAME%, ${NAME}, $NAME, %% and $$,
// single-quoted text copied as is; names matched regardless of case; undefined ones stay.
std::string expand_path_variables(const std::string& text);

// A configured path: variables expanded, "~" expanded, then resolved against `config_dir`.
std::filesystem::path settings_path_value(const std::string& text, const std::filesystem::path& config_dir);

}  // namespace kelmar_sorter
