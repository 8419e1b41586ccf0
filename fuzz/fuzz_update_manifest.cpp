// Feeds arbitrary bytes as the update manifest the program downloads, with and without the
// address it came from; as the version field of an old and a strict manifest; and the version
// texts it names through the version order. Whatever version passes names a package file inside
// the download folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/updater/update_manifest.hpp"

namespace {
using namespace kelmar_sorter;

bool sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The accepted application version names a file directly inside the download folder.
void check_package_name(const std::string& version) {
  if (!is_version_text(version)) __builtin_trap();
  const std::string name = update_package_file_name(version);
  if (name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos || name.find("..") != std::string::npos) {
    __builtin_trap();
  }
  const std::filesystem::path folder = "/audit/updates";
  if ((folder / name).lexically_normal().parent_path() != folder) __builtin_trap();
}

// The bytes as the version field itself, the way the manifest's JSON text carries them.
void fuzz_version_field(const std::string& text) {
  const Json old_manifest{{"version", text}, {"url", "k.zip"}};
  const Json strict{{"schema_version", 2},
                    {"release_generation", 2},
                    {"app_version", text},
                    {"url", "k.zip"},
                    {"sha256", std::string(64, 'a')}};
  for (const Json& payload : {old_manifest, strict}) {
    try {
      const Json normal = normalize_update_manifest(payload);
      check_package_name(normal.at("app_version").get<std::string>());
    } catch (const Error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The version order is total: antisymmetric and equal only for equal keys.
  const VersionKey key = version_key(text), current = version_key("1.1.11");
  if ((key <=> current) != (0 <=> (current <=> key))) __builtin_trap();

  fuzz_version_field(text);

  Json payload;
  try {
    payload = parse_json_text(text, "更新清单");
  } catch (const Error&) {
    return 0;
  }
  for (const char* url : {"", "https://updates.example.com/kelmar/latest.json"}) {
    UpdateDecision decision;
    try {
      decision = evaluate_update_manifest("1.1.11", payload, url);
    } catch (const Error&) {
      continue;
    }
    const Json& manifest = decision.manifest;
    if (json_as_text(manifest.at("download_url")).empty()) __builtin_trap();
    if (manifest.at("schema_version").get<long long>() >= UPDATE_STRICT_SCHEMA_VERSION &&
        (!sha256_hex(manifest.at("sha256").get<std::string>()) || decision.app_version.empty())) {
      __builtin_trap();
    }
    if (decision.release_generation < 1) __builtin_trap();
    if (!decision.app_version.empty()) check_package_name(decision.app_version);
    (void)decision.to_json();
  }
  return 0;
}
