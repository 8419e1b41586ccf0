/*
 * Turns a loosely typed update manifest into one normal form and decides from it whether an update
 * is offered. Evaluation normalises first, then reads only the normalised keys, so defaults,
 * fallbacks and refusals are settled before any version is compared. Versions are handled in two
 * ways: a strict shape check guards text that ends up in a file name, while a lenient key made of
 * digit runs gives the ordering. The functions share no state, and bad manifests surface as
 * UpdateManifestError.
 */
#include "kelmar_sorter/updater/update_manifest.hpp"

#include <climits>

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/url.hpp"

namespace kelmar_sorter {
namespace {

// A JSON integer, or text holding a decimal integer; anything else, and values below 1, give
// `fallback`. Reals (2.0 included) and booleans are not integers here.
long long positive_integer(const Json& value, long long fallback) {
  long long number = 0;
  if (value.is_number_unsigned()) {
    const auto raw = value.get<unsigned long long>();
    // Values beyond the signed range are clamped, since a plain cast could turn them negative and
    // so into the fallback.
    number = raw > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(raw);
  } else if (value.is_number_integer()) {
    number = value.get<long long>();
  } else if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    if (pos == text.size()) return fallback;
    for (; pos < text.size(); ++pos) {
      if (text[pos] < '0' || text[pos] > '9') return fallback;
      const int digit = text[pos] - '0';
      // Tests before multiplying, so the number sticks at LLONG_MAX instead of overflowing. With
      // 922337203685477580 so far and a next digit of 8, the limit is 922337203685477579, so it
      // clamps; a 7 still fits exactly.
      number = number > (LLONG_MAX - digit) / 10 ? LLONG_MAX : number * 10 + digit;
    }
    if (negative) number = -number;
  } else {
    return fallback;
  }
  return number > 0 ? number : fallback;
}

// Reads a loosely typed switch: any number but zero is true, and null is false, so a null
// allow_downgrade keeps downgrades blocked.
bool flag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// Changes A to Z only, whatever the locale, and leaves other bytes alone.
std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_suffix_character(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

}  // namespace

bool is_version_text(std::string_view text) {
  if (text.empty() || text.size() > MAX_VERSION_TEXT) return false;
  std::size_t i = (text[0] == 'v' || text[0] == 'V') ? 1 : 0;
  // Digit runs joined by single dots.
  for (;;) {
    const std::size_t run = i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
    // An empty run means a missing number, which refuses "v", "1..2" and "1." alike.
    if (i == run) return false;
    if (i == text.size()) return true;
    if (text[i] != '.') break;
    ++i;
  }
  // The digits stopped at something other than a dot, so only a suffix may follow: "1.2-rc.1"
  // passes with the suffix "rc.1", while "1.2rc" fails here.
  if (text[i] != '-' && text[i] != '+') return false;
  const std::string_view suffix = text.substr(i + 1);
  if (suffix.empty() || suffix.front() == '.' || suffix.back() == '.' || suffix.find("..") != std::string_view::npos) {
    return false;
  }
  for (const char c : suffix) {
    // "+" is not a suffix character, so a second one, as in "1.0+a+b", is refused.
    if (!is_suffix_character(c)) return false;
  }
  return true;
}

// The shape check runs before the text is joined in, which keeps path separators out of the name.
// A leading "v" is kept: "v1.2" gives "kelmar-sorter-v1.2.zip".
std::string update_package_file_name(std::string_view version) {
  if (!is_version_text(version)) throw UpdateManifestError("更新清单的版本号格式不正确");
  return "kelmar-sorter-" + std::string(version) + ".zip";
}

std::strong_ordering VersionKey::operator<=>(const VersionKey& other) const {
  const std::size_t common = std::min(numbers.size(), other.numbers.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto& a = numbers[i];
    const auto& b = other.numbers[i];
    // Without leading zeros the longer digit text is the larger number, so "10" beats "9"; only
    // equal lengths can be compared as text. Keys built with leading zeros would break this.
    if (a.size() != b.size()) return a.size() <=> b.size();
    if (const int c = a.compare(b); c != 0) return c <=> 0;
  }
  // All shared numbers are equal here, so 1.2 ranks below 1.2.0.
  return numbers.size() <=> other.numbers.size();
}

// Whatever lies between digit runs merely separates them, and digits in a suffix count too:
// "v1.02-rc3" gives 1, 2, 3.
VersionKey version_key(std::string_view text) {
  VersionKey key;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::string digits(text.substr(i, end - i));
    const std::size_t first = digits.find_first_not_of('0');
    // A run of zeros has no first non-zero digit and becomes a single "0" rather than an empty
    // text.
    key.numbers.push_back(first == std::string::npos ? "0" : digits.substr(first));
    i = end;
  }
  if (key.numbers.empty()) key.numbers.push_back("0");
  return key;
}

Json UpdateDecision::to_json() const {
  Json out = Json::object();
  out["available"] = available;
  out["app_version"] = app_version;
  out["channel_version"] = channel_version;
  out["release_generation"] = release_generation;
  out["reason"] = reason;
  out["manifest"] = manifest;
  return out;
}

Json normalize_update_manifest(const Json& payload, std::string_view manifest_url) {
  if (!payload.is_object()) throw UpdateManifestError("更新清单格式不正确");
  const long long schema = positive_integer(member_or_null(payload, "schema_version"), 1);
  const long long generation = positive_integer(member_or_null(payload, "release_generation"), 1);
  const std::string raw_channel = json_as_text(member_or_null(payload, "channel_version"));
  const std::string raw_version = json_as_text(member_or_null(payload, "version"));
  const std::string raw_app = json_as_text(member_or_null(payload, "app_version"));
  // "channel_version" wins over "version". When both are present and "app_version" is not,
  // "version" is taken as the application version; under schema 1 a lone "version" such as "1.4"
  // serves as both.
  const std::string channel_version = trim(!raw_channel.empty() ? raw_channel : raw_version);
  std::string app_version;
  if (!raw_app.empty())
    app_version = trim(raw_app);
  else if (!raw_channel.empty())
    app_version = trim(raw_version);
  else if (schema == 1)
    app_version = channel_version;
  const std::string raw_url = json_as_text(member_or_null(payload, "url"));
  std::string download_url = trim(!raw_url.empty() ? raw_url : json_as_text(member_or_null(payload, "download_url")));
  const std::string sha256 = ascii_lower(trim(json_as_text(member_or_null(payload, "sha256"))));

  if (channel_version.empty() || download_url.empty()) throw UpdateManifestError("更新清单缺少 version 或 url");
  if (schema >= UPDATE_STRICT_SCHEMA_VERSION) {
    if (app_version.empty()) throw UpdateManifestError("新版更新清单缺少 app_version");
    // Looks at the payload itself because `generation` has already defaulted to 1 and no longer
    // shows whether the key was there.
    if (!payload.contains("release_generation")) throw UpdateManifestError("新版更新清单缺少 release_generation");
    if (!is_sha256_hex(sha256)) throw UpdateManifestError("新版更新清单缺少有效 sha256");
  }
  // The application version becomes part of the package's file name: only a version passes.
  if (!is_version_text(app_version) && !(app_version.empty() && schema < UPDATE_STRICT_SCHEMA_VERSION)) {
    throw UpdateManifestError("更新清单的版本号格式不正确");
  }
  // Lets a manifest name its package relative to its own address; with no manifest address the URL
  // stays as written.
  if (!manifest_url.empty()) download_url = resolve_url_reference(manifest_url, download_url);

  // Starting from a copy keeps keys this function does not know; the assignments below overwrite
  // the rest, and "version" ends up holding the application version.
  Json normal = payload;
  normal["schema_version"] = schema;
  normal["release_generation"] = generation;
  normal["channel_version"] = channel_version;
  normal["app_version"] = app_version;
  normal["version"] = app_version;
  normal["download_url"] = download_url;
  normal["sha256"] = sha256;
  normal["manifest_url"] = std::string(manifest_url);
  normal["allow_downgrade"] = flag(member_or_null(payload, "allow_downgrade"));
  return normal;
}

UpdateDecision evaluate_update_manifest(std::string_view current_version, const Json& payload,
                                        std::string_view manifest_url, long long current_generation) {
  UpdateDecision decision;
  decision.manifest = normalize_update_manifest(payload, manifest_url);
  decision.app_version = decision.manifest["app_version"].get<std::string>();
  decision.channel_version = decision.manifest["channel_version"].get<std::string>();
  decision.release_generation = decision.manifest["release_generation"].get<long long>();
  const auto verdict = [&](bool available, const char* reason) {
    decision.available = available;
    decision.reason = reason;
    return decision;
  };
  // The order of these rules matters. An older generation is refused before allow_downgrade is
  // looked at, so that flag only works within the same generation.
  if (decision.release_generation < current_generation) return verdict(false, "已忽略旧版本序列的更新清单");
  // This compares exact text; "v1.2" against "1.2" passes on, and within one generation their
  // equal keys reach the last return.
  if (decision.app_version == current_version) return verdict(false, "当前版本与更新包版本相同");
  // A newer generation wins without comparing numbers: generation 3 with version 1.0 is offered to
  // a generation 2 program at 5.0.
  if (decision.release_generation > current_generation) return verdict(true, "发现新版本序列");
  const auto order = version_key(decision.app_version) <=> version_key(current_version);
  if (order > 0) return verdict(true, "发现更高版本");
  if (order < 0) {
    if (decision.manifest["allow_downgrade"].get<bool>()) return verdict(true, "清单明确允许降级");
    return verdict(false, "已阻止版本降级");
  }
  return verdict(false, "当前已是最新版本");
}

fs::path write_manifest_atomic(const fs::path& path, const Json& manifest) {
  const fs::path target = resolve_path(expand_user(path));
  // Writes to the resolved path and returns that same path, so the caller learns where the file
  // really lies.
  atomic_write_file(target, json_dumps(manifest) + "\n");
  return target;
}

}  // namespace kelmar_sorter
