#include "kelmar_sorter/file_ops/safe_copy.hpp"

#include <algorithm>

#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_copy.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {
namespace {

std::string compare_existing(const fs::path& source, const fs::path& destination, const std::string& proven_digest) {
  std::error_code ec;
  if (!fs::is_regular_file(destination, ec) ||
      _hash(destination) != (proven_digest.empty() ? _hash(source) : proven_digest)) {
    throw FileExistsError("目标已存在但内容不同: " + path_text(destination));
  }
  return "already_identical";
}

}  // namespace

Json CopyEntry::to_json() const {
  Json out = Json::object();
  out["source"] = path_text(source);
  out["target"] = path_text(target);
  out["status"] = status;
  return out;
}

Json copy_entries_json(const std::vector<CopyEntry>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(entry.to_json());
  return out;
}

CopyBatch::~CopyBatch() {
  std::error_code ec;
  for (const auto& item : staged_) fs::remove(item.temp, ec);
}

void CopyBatch::add(const fs::path& source, const fs::path& destination, std::vector<CopyEntry>& copied,
                    const std::string& proven_digest) {
  // Each folder is made once per batch: a review folder receives several copies.
  const fs::path folder = destination.parent_path();
  bool known_folder = false;
  {
    const std::lock_guard lock(mutex_);
    known_folder = folders_.count(folder.native()) > 0;
  }
  if (!known_folder) {
    create_folders(folder);
    const std::lock_guard lock(mutex_);
    folders_.insert(folder.native());
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(destination, ec))) {
    std::string status = compare_existing(source, destination, proven_digest);
    const std::lock_guard lock(mutex_);
    copied.push_back(CopyEntry{source, destination, std::move(status)});
    return;
  }
  const std::string key = path_text(destination);
  const std::string source_digest = proven_digest.empty() ? _hash(source) : proven_digest;
  // A destination staged already is, for this copy, an existing file.
  const auto judge_twin = [&](const Staged& twin) {
    if (twin.digest != source_digest) throw FileExistsError("目标已存在但内容不同: " + path_text(destination));
    copied.push_back(CopyEntry{source, destination, "already_identical"});
  };
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = by_destination_.find(key); it != by_destination_.end()) return judge_twin(staged_[it->second]);
  }

  const fs::path temp = temporary_sibling(destination);
  std::string copy_digest;
  // Read back before the copy is closed; a mismatch removes it.
  copy_file_with_times(source, temp, CopyFlush::later, [&](int fd) {
    copy_digest = _hash_uncached(temp, fd);
    if (copy_digest != source_digest) {
      if (!proven_digest.empty()) throw SourceChangedError("素材在选定后已改变，未复制: " + path_text(source));
      throw RuntimeError("复制后哈希不一致: " + path_text(source));
    }
  });
  const std::lock_guard lock(mutex_);
  if (const auto it = by_destination_.find(key); it != by_destination_.end()) {
    // Another thread staged the same name while this one copied.
    fs::remove(temp, ec);
    return judge_twin(staged_[it->second]);
  }
  by_destination_.emplace(key, staged_.size());
  staged_.push_back(Staged{source, temp, destination, std::move(copy_digest), proven_digest, &copied, copied.size()});
  copied.push_back(CopyEntry{source, destination, "copied"});
}

namespace {

std::function<void(std::string_view)>& commit_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void reached(std::string_view step) {
  if (commit_hook()) commit_hook()(step);
}

}  // namespace

void _set_copy_commit_hook(std::function<void(std::string_view step)> hook) {
  commit_hook() = std::move(hook);
}

void CopyBatch::commit() {
  std::vector<Staged> staged;
  {
    const std::lock_guard lock(mutex_);
    staged.swap(staged_);
    by_destination_.clear();
    folders_.clear();
  }
  if (staged.empty()) return;
  std::error_code ec;
  std::vector<std::pair<std::vector<CopyEntry>*, std::size_t>> dropped;
  const auto drop_entries = [&] {
    // From the back, so that the positions still to drop stay valid.
    std::sort(dropped.begin(), dropped.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [list, position] : dropped) list->erase(list->begin() + static_cast<std::ptrdiff_t>(position));
  };

  reached("staged");
  // One flush per file system covers every copy; a temporary lies on the file system of its
  // folder, so the folders stand for them.
  std::vector<fs::path> folders;
  for (const auto& item : staged) folders.push_back(item.destination.parent_path());
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  try {
    sync_file_systems_of(folders);
  } catch (...) {
    for (const auto& item : staged) {
      fs::remove(item.temp, ec);
      dropped.emplace_back(item.list, item.position);
    }
    drop_entries();
    throw;
  }
  reached("synced");

  // Only now, with every copy on the disk, do the real names appear.
  std::exception_ptr first;
  for (const auto& item : staged) {
    try {
      if (rename_no_replace(item.temp, item.destination)) {
        // The verified digest is the destination's: undo and later runs need not read it again.
        _remember_hash(item.destination, item.digest);
        continue;
      }
      // Another writer created the name meanwhile: keep theirs, judge it like any existing file.
      fs::remove(item.temp, ec);
      (*item.list)[item.position].status = compare_existing(item.source, item.destination, item.proven_digest);
    } catch (...) {
      fs::remove(item.temp, ec);
      dropped.emplace_back(item.list, item.position);
      if (!first) first = std::current_exception();
    }
  }
  reached("renamed");
  // The new names themselves: a placed copy stays placed after a power cut.
  try {
    sync_file_systems_of(folders);
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  drop_entries();
  if (first) std::rethrow_exception(first);
}

void CopyBatch::commit_keeping_error() noexcept {
  try {
    commit();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the caller raises the failure that came first
  }
}

void _copy_to_review(const fs::path& source, const fs::path& destination, std::vector<CopyEntry>& copied,
                     CopyBatch* batch, const std::string& proven_digest) {
  if (batch) return batch->add(source, destination, copied, proven_digest);
  copied.push_back(CopyEntry{source, destination, _safe_copy(source, destination, proven_digest)});
}

std::string _safe_copy(const fs::path& source, const fs::path& destination, const std::string& proven_digest) {
  CopyBatch batch;
  std::vector<CopyEntry> entry;
  batch.add(source, destination, entry, proven_digest);
  batch.commit();
  return entry.at(0).status;
}

Json copy_files_to_review(const std::vector<fs::path>& files, const fs::path& review_dir) {
  const fs::path folder = resolve_links(review_dir);
  create_folders(folder);
  std::vector<CopyEntry> copied;
  Json rejected = Json::array();
  CopyBatch batch;
  try {
    for (const auto& given : files) {
      const fs::path source = resolve_links(given);
      std::error_code ec;
      if (!fs::is_regular_file(source, ec) || !_is_image_name(source)) {
        rejected.push_back(path_text(source));
        continue;
      }
      batch.add(source, folder / source.filename(), copied);
    }
  } catch (...) {
    batch.commit_keeping_error();
    throw;
  }
  batch.commit();
  Json out = Json::object();
  out["review_dir"] = path_text(folder);
  out["copied"] = copy_entries_json(copied);
  out["rejected"] = std::move(rejected);
  return out;
}

}  // namespace kelmar_sorter
