// The update manifest: reading and normalising it, and the ordered rules that decide whether
// the package it names should replace the running version. Thread-safe (pure functions, except
// `write_manifest_atomic`, which writes one file).
#pragma once

#include <compare>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

// The manifest schema that introduces the stricter fields, and the running release series.
inline constexpr long long UPDATE_STRICT_SCHEMA_VERSION = 2;
inline constexpr long long CURRENT_RELEASE_GENERATION = 2;

// The runs of decimal digits of a version text as integers (kept as digit texts without leading
// zeros, so any length compares exactly); no digits → the single number 0. A key that is a
// prefix of a longer one is the lower.
struct VersionKey {
  std::vector<std::string> numbers;
  std::strong_ordering operator<=>(const VersionKey& other) const;
  bool operator==(const VersionKey& other) const = default;
};
VersionKey version_key(std::string_view text);

// A version text the program accepts from a manifest: digit runs joined by single dots, an
// optional leading "v", then at most one pre-release or build suffix ("-" or "+" and letters,
// digits, dots and hyphens), 64 characters at most. The application version names the downloaded
// package file, so nothing else (no separator, no "..", no control character) may pass.
inline constexpr std::size_t MAX_VERSION_TEXT = 64;
bool is_version_text(std::string_view text);

// The file name of a downloaded package of `version`; UpdateManifestError outside the shape.
std::string update_package_file_name(std::string_view version);

struct UpdateDecision {
  bool available = false;
  std::string app_version;
  std::string channel_version;
  long long release_generation = 1;
  std::string reason;
  Json manifest;
  Json to_json() const;
};

// A copy of `payload` with the normalised keys set; refusals are UpdateManifestError.
Json normalize_update_manifest(const Json& payload, std::string_view manifest_url = "");

UpdateDecision evaluate_update_manifest(std::string_view current_version, const Json& payload,
                                        std::string_view manifest_url = "",
                                        long long current_generation = CURRENT_RELEASE_GENERATION);

// Writes the manifest (2-space JSON and one trailing newline) atomically; returns the path.
std::filesystem::path write_manifest_atomic(const std::filesystem::path& path, const Json& manifest);

}  // namespace kelmar_sorter
