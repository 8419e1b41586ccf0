/*
 * Tracks which keys of the state moved and numbers those moves. Writes and differing observed
 * texts collect in one set of marks, and settle() stamps them all with a single new number. Until
 * then version() and key_version() answer the old numbers, so a caller has to settle before
 * comparing versions or keeping texts.
 */
#include "kelmar_sorter/webui/bridge/state_versions.hpp"

#include <atomic>
#include <chrono>

namespace kelmar_sorter {

namespace {

VersionedState::Version next_version() {
  static std::atomic<VersionedState::Version> counter{static_cast<VersionedState::Version>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count())};
  return ++counter;
}

}  // namespace

VersionedState::VersionedState() : base_(next_version()), version_(base_) {}

const Json& VersionedState::read(const std::string& key) const {
  // Static because a reference is returned: it has to outlive the call.
  static const Json missing;
  const auto found = record_.find(key);
  return found == record_.end() ? missing : *found;
}

void VersionedState::observe(const std::string& key, std::string text) const {
  const auto found = observed_.find(key);
  if (found != observed_.end() && found->second == text) return;
  observed_[key] = std::move(text);
  changed_.insert(key);
}

VersionedState::Version VersionedState::settle() const {
  // No number is drawn without marks, so quiet polls see an unchanged version.
  if (changed_.empty()) return version_;
  version_ = next_version();
  for (const auto& key : changed_) versions_[key] = version_;
  changed_.clear();
  return version_;
}

VersionedState::Version VersionedState::key_version(const std::string& key) const {
  const auto found = versions_.find(key);
  return found == versions_.end() ? base_ : found->second;
}

const std::string* VersionedState::kept_text(const std::string& key, Version version) const {
  const auto found = kept_.find(key);
  // Requires the exact version, so a text kept before the key changed is not reused.
  return found != kept_.end() && found->second.first == version ? &found->second.second : nullptr;
}

void VersionedState::keep_text(const std::string& key, Version version, std::string text) const {
  kept_[key] = {version, std::move(text)};
}

}  // namespace kelmar_sorter
