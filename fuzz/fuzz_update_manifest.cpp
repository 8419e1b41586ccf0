// Feeds arbitrary bytes as the update manifest the program downloads, with and without the
// address it came from, and the version texts it names through the version order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kelmar_sorter/models.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The version order is total: antisymmetric and equal only for equal keys.
  const VersionKey key = version_key(text), current = version_key("1.1.11");
  if ((key <=> current) != (0 <=> (current <=> key))) __builtin_trap();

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
    (void)decision.to_json();
  }
  return 0;
}
