/*
 * Turns an INI file into a filled AppSettings. load_settings parses the file once and hands the
 * document to a Reader, whose typed getters apply a fallback for an absent key and raise
 * InvalidValueError for text that does not parse. Numbers that parse but lie out of range are
 * clamped, not refused. Configured paths go through settings_path_value, which resolves them
 * against the configuration file's folder, so the working directory does not decide where relative
 * values point.
 */
#include "kelmar_sorter/settings/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/ini.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {

// load_settings joins these with commas and splits them again in Reader::list, so an entry must
// not contain a comma.
const std::vector<std::string> DEFAULT_PATH_FIELD_CANDIDATES = {"平铺图路径", "排版路径", "内页排版路径",
                                                                "送审图路径", "图片路径", "路径"};
const char* const DEFAULT_VISION_ENDPOINT = "https://api.siliconflow.cn/v1/chat/completions";
// Where the sibling tool keeps its vision key file on the operators' machines.
const char* const DEFAULT_VISION_CONFIG = "/opt/veskar/config/siliconflow.local.json";

namespace {

// The exact spelling wins where names differ by case; otherwise the first entry, in environment
// order, whose upper-cased name matches.
std::optional<std::string> lookup_env(const std::string& name) {
  if (auto exact = environment_variable(name)) return exact;
  const std::string folded = to_upper(name);
  for (const auto& [key, value] : environment_entries()) {
    if (to_upper(key) == folded) return value;
  }
  return std::nullopt;
}

bool is_var_char(char c) {
  // The cast matters for UTF-8 bytes above 127, which as negative ints are undefined for isalnum.
  // A hyphen belongs to the name: "$DATA-old" looks up "DATA-old", not "DATA".
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// Holds the document by reference, so the IniDocument must outlive the Reader; the folder is its
// own copy.
class Reader {
 public:
  Reader(const IniDocument& doc, std::filesystem::path config_dir) : doc_(doc), dir_(std::move(config_dir)) {}

  std::optional<std::string> raw(const std::string& section, const std::string& key) const {
    return doc_.get(section, key);
  }
  // Refuses an absent key; the value comes back untrimmed because `path` trims it later.
  std::string required(const std::string& key) const {
    auto value = raw("paths", key);
    if (!value) throw InvalidValueError("配置文件缺少 [paths] " + key);
    return *value;
  }
  // The fallback stands in for an absent key, not for a blank value, which trims to empty.
  std::string text(const std::string& section, const std::string& key, const std::string& fallback) const {
    return trim(raw(section, key).value_or(fallback));
  }
  bool boolean(const std::string& section, const std::string& key, bool fallback) const {
    const auto value = raw(section, key);
    if (!value) return fallback;
    const std::string lower = to_lower(trim(*value));
    if (lower == "1" || lower == "yes" || lower == "true" || lower == "on") return true;
    if (lower == "0" || lower == "no" || lower == "false" || lower == "off") return false;
    throw InvalidValueError("配置项 [" + section + "] " + key + " 不是布尔值: " + *value);
  }
  long long integer(const std::string& section, const std::string& key, long long fallback) const {
    const auto value = raw(section, key);
    if (!value) return fallback;
    std::string digits = trim(*value);
    // std::from_chars does not accept a leading plus, so "+30" is cut to "30" first.
    if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
    long long parsed = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // The whole text has to be consumed: "30x" stops at the x, and a number too large for long
    // long sets `ec`; both are refused.
    if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size()) {
      throw InvalidValueError("配置项 [" + section + "] " + key + " 不是整数: " + *value);
    }
    return parsed;
  }
  double real(const std::string& section, const std::string& key, double fallback) const {
    const auto value = raw(section, key);
    if (!value) return fallback;
    const std::string text = trim(*value);
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    // strtod also takes "nan" and hexadecimal forms such as "0x1p3", which are refused here. "inf"
    // passes, so callers need to bound the result.
    if (text.empty() || end != text.c_str() + text.size() || std::isnan(parsed) ||
        text.find_first_of("xXpP") != std::string::npos) {
      throw InvalidValueError("配置项 [" + section + "] " + key + " 不是数字: " + *value);
    }
    return parsed;
  }
  std::vector<std::string> list(const std::string& section, const std::string& key, const std::string& fallback) const {
    const std::string value = raw(section, key).value_or(fallback);
    std::vector<std::string> items;
    std::size_t start = 0;
    // `<=` admits the empty piece after a trailing comma, which is then dropped: "a, ,b," gives a
    // and b.
    while (start <= value.size()) {
      const auto comma = value.find(',', start);
      const std::string item =
          trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!item.empty()) items.push_back(item);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return items;
  }
  std::filesystem::path path(const std::string& value) const { return settings_path_value(value, dir_); }

 private:
  const IniDocument& doc_;
  std::filesystem::path dir_;
};

}  // namespace

// Makes a single pass from left to right. Looked-up values go straight to the output and are not
// scanned again, so a "%" or "$" inside a value stays literal.
std::string expand_path_variables(const std::string& path) {
  if (path.find('$') == std::string::npos && path.find('%') == std::string::npos) return path;
  std::string out;
  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    const char c = path[i];
    // The quotes themselves stay in the output; without a closing quote the rest is copied
    // unexpanded.
    if (c == '\'') {
      const auto close = path.find('\'', i + 1);
      if (close == std::string::npos) {
        out += path.substr(i);
        break;
      }
      out += path.substr(i, close - i + 1);
      i = close + 1;
    } else if (c == '%') {
      // Tested before the search for a closing sign, which would otherwise read "%%" as a
      // reference with an empty name. "100%%" becomes "100%".
      if (i + 1 < n && path[i + 1] == '%') {
        out += '%';
        i += 2;
        continue;
      }
      const auto close = path.find('%', i + 1);
      // An unpaired sign ends expansion: the remainder is copied as is, including any later
      // "$NAME".
      if (close == std::string::npos) {
        out += path.substr(i);
        break;
      }
      const std::string name = path.substr(i + 1, close - i - 1);
      const auto value = lookup_env(name);
      out += value ? *value : "%" + name + "%";
      i = close + 1;
    } else if (c == '$') {
      if (i + 1 < n && path[i + 1] == '$') {
        out += '$';
        i += 2;
      } else if (i + 1 < n && path[i + 1] == '{') {
        const auto close = path.find('}', i + 2);
        if (close == std::string::npos) {
          out += path.substr(i);
          break;
        }
        const std::string name = path.substr(i + 2, close - i - 2);
        const auto value = lookup_env(name);
        out += value ? *value : "${" + name + "}";
        i = close + 1;
      } else {
        std::size_t end = i + 1;
        while (end < n && is_var_char(path[end])) ++end;
        const std::string name = path.substr(i + 1, end - i - 1);
        // A "$" followed by no name character, as in "$/x", gives an empty name: the sign is kept
        // and the scan goes on at "/".
        const auto value = name.empty() ? std::nullopt : lookup_env(name);
        out += value ? *value : "$" + name;
        i = end;
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::filesystem::path settings_path_value(const std::string& text, const std::filesystem::path& config_dir) {
  // Variables go first, so a "~" that comes from a variable's value is expanded too.
  const std::filesystem::path expanded = expand_user(path_from_text(expand_path_variables(trim(text))));
  return resolve_path_against(expanded, config_dir);
}

AppSettings load_settings(const std::filesystem::path& path) {
  // Resolved up front because its parent folder becomes the base for the relative paths in the
  // file.
  const std::filesystem::path config_path = resolve_path(expand_user(path));
  std::string bytes;
  try {
    bytes = read_file_bytes(config_path);
  } catch (const Error&) {
    throw FileNotFoundError("配置文件不存在: " + path_text(config_path));
  }
  if (std::filesystem::is_directory(config_path)) throw FileNotFoundError("配置文件不存在: " + path_text(config_path));
  const IniDocument doc = IniDocument::parse(bytes, path_text(config_path));
  // Checked before the keys, so the message names the absent section and not its first key.
  if (!doc.has_section("paths")) throw InvalidValueError("配置文件缺少 [paths] 节");
  const Reader r(doc, config_path.parent_path());

  AppSettings s;
  s.razuz_python_app = r.path(r.required("razuz_python_app"));
  s.razuz_config = r.path(r.required("razuz_config"));
  s.queue_env = r.path(r.required("queue_env"));
  s.local_index = r.path(r.required("local_index"));
  s.audit_root = r.path(r.required("audit_root"));
  const auto download_root = r.raw("paths", "style_download_root");
  // The default hangs off the configuration file's folder, not off audit_root; changing audit_root
  // alone does not move it.
  s.style_download_root =
      download_root ? r.path(*download_root) : resolve_path_against("audit/style-images", config_path.parent_path());
  s.target_root = r.text("layout", "target_root", "");
  s.review_folder = r.text("layout", "review_folder", "送审图");
  // A blank value gets past the fallback in `text`, so the default is applied again here.
  if (s.review_folder.empty()) s.review_folder = "送审图";
  s.spu_field = r.text("fields", "spu", "款号");
  s.style_image_field = r.text("fields", "style_image", "款式图");
  s.category_field = r.text("fields", "category", "品类");
  s.writeback_enabled = r.boolean("writeback", "enabled", false);
  // Clamped while still long long, before the narrowing cast: 500 becomes 30 and 0 becomes 1.
  s.writeback_max_batch = static_cast<int>(std::clamp(r.integer("writeback", "max_batch", 30), 1LL, 30LL));
  s.writeback_ttl_minutes =
      static_cast<int>(std::clamp(r.integer("writeback", "manifest_ttl_minutes", 30), 1LL, 1LL << 30));
  s.writeback_allowed_fields = r.list("writeback", "allowed_fields", "");
  s.writeback_path_field = r.text("writeback", "path_field", "平铺图路径");
  s.writeback_path_field_candidates =
      r.list("writeback", "path_field_candidates", join(DEFAULT_PATH_FIELD_CANDIDATES, ","));
  // Makes the configured column a candidate. One missing from the list goes to the front, ahead of
  // the six defaults when those are in use; one already listed keeps its place, and a blank one
  // adds nothing.
  if (!s.writeback_path_field.empty()) {
    auto& candidates = s.writeback_path_field_candidates;
    if (std::find(candidates.begin(), candidates.end(), s.writeback_path_field) == candidates.end()) {
      candidates.insert(candidates.begin(), s.writeback_path_field);
    }
  }
  s.vision_enabled = r.boolean("vision", "enabled", true);
  const auto vision_config = r.raw("vision", "config");
  s.vision_config = vision_config ? r.path(*vision_config) : std::filesystem::path(DEFAULT_VISION_CONFIG);
  s.vision_model = r.text("vision", "model", "Qwen/Qwen3-VL-30B-A3B-Instruct");
  s.vision_endpoint = r.text("vision", "endpoint", DEFAULT_VISION_ENDPOINT);
  s.vision_timeout_seconds = static_cast<int>(std::clamp(r.integer("vision", "timeout_seconds", 120), 10LL, 1LL << 30));
  // "inf" ends as 1.0 here. NaN has to be refused earlier, in `real`, since its comparisons are
  // false and clamp would let it through.
  s.vision_min_confidence = std::clamp(r.real("vision", "min_confidence", 0.72), 0.0, 1.0);
  return s;
}

}  // namespace kelmar_sorter
