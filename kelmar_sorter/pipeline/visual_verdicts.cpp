/*
 * Holds a key-to-verdict map in memory between one load in the constructor and a write in save().
 * Lookups and additions share that map under one mutex, and a flag raised by each addition decides
 * whether save() touches the disk. Entries stay as JSON until a lookup turns one into a
 * MatchResult.
 */
#include "kelmar_sorter/pipeline/visual_verdicts.hpp"

#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {
namespace fs = std::filesystem;

namespace {
// Raised with the comparison's rules: verdicts of older rules are not taken.
constexpr int kVerdictsVersion = 1;
}  // namespace

VisualVerdicts::VisualVerdicts(fs::path file, std::string folder_fingerprint)
    : file_(std::move(file)), folder_(std::move(folder_fingerprint)) {
  Json stored;
  try {
    stored = read_json_file(file_);
  } catch (const std::exception&) {
    return;  // missing or damaged: compared again, and the next save replaces it
  }
  if (!stored.is_object() || stored.value("version", 0) != kVerdictsVersion || stored.value("folder", "") != folder_)
    return;
  const auto found = stored.find("verdicts");
  if (found == stored.end() || !found->is_object()) return;
  for (auto& item : found->items()) verdicts_.emplace(item.key(), std::move(item.value()));
}

std::optional<MatchResult> VisualVerdicts::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto found = verdicts_.find(key);
  if (found == verdicts_.end() || !found->second.is_object()) return std::nullopt;
  const Json& verdict = found->second;
  MatchResult result;
  // A null path is a verdict too: the result comes back with its path unset, while nullopt means
  // no verdict is held.
  const auto path = verdict.find("path");
  if (path != verdict.end() && path->is_string()) result.path = path_from_text(path->get<std::string>());
  result.proof = verdict.value("proof", Json::object());
  return result;
}

void VisualVerdicts::remember(const std::string& key, const MatchResult& result) {
  // Built before the lock is taken, so other threads wait only for the map insertion.
  Json verdict{{"path", result.path ? Json(path_text(*result.path)) : Json(nullptr)}, {"proof", result.proof}};
  std::lock_guard lock(mutex_);
  verdicts_.insert_or_assign(key, std::move(verdict));
  dirty_ = true;
}

void VisualVerdicts::save() {
  // Held through the write: a verdict added between writing and clearing the flag would otherwise
  // never be saved.
  std::lock_guard lock(mutex_);
  if (!dirty_) return;
  atomic_write_file(
      file_, json_dumps(Json{{"version", kVerdictsVersion}, {"folder", folder_}, {"verdicts", Json(verdicts_)}}));
  // Reached only if the write did not throw, so after a failure the verdicts still count as
  // unsaved.
  dirty_ = false;
}

}  // namespace kelmar_sorter
