// Task records with their validation, the leftovers summary, plan validation and the review gate.
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/operations/operations.hpp"
#include "kelmar_sorter/operations/review_files.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/worker_pool.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"

namespace kelmar_sorter {

namespace {

inline constexpr std::size_t MAX_VALIDATION_THREADS = 8;

// The comparison keys of used and scanned paths: absolute, resolved, case-folded. Each folder is
// resolved once: resolving walks every component of a path with a call of its own, and an
// archive's hundred thousand photos share a few thousand folders (on a share, a round trip each).
class PathKeys {
 public:
  // Resolves the parent folder through the cache and appends the file name unresolved, which is
  // correct only when the name itself is not a link. If /a/link points to /b, then /a/link/X.JPG
  // becomes /b/x.jpg, the same key as the direct path. Keys may only be compared with keys made
  // the same way.
  std::string operator()(const std::string& text) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path_from_text(text), ec);
    const fs::path name = absolute.filename();
    // These names cannot simply be appended to a resolved folder: /a/b/.. would keep its dots
    // instead of becoming /a. They take the full resolution, as do links.
    if (ec || name.empty() || name == "." || name == ".." || fs::is_symlink(absolute, ec)) return whole(text);
    const std::string folder_text = path_text(absolute.parent_path());
    auto found = folders_.find(folder_text);
    if (found == folders_.end()) {
      fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
      if (ec) return whole(text);
      found = folders_.emplace(folder_text, std::move(folder)).first;
    }
    return casefold(path_text(found->second / name));
  }

 private:
  // A link resolves to its target.
  static std::string whole(const std::string& text) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path_from_text(text), ec), ec);
    // A path that cannot be resolved still gets a key from its own text, so it matches only the
    // same spelling apart from case.
    if (ec) return casefold(text);
    return casefold(path_text(resolved));
  }

  std::unordered_map<std::string, fs::path> folders_;
};

// A style's match may be one path or a list of them; other JSON types add nothing.
void add_matched_images(const Json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  } else if (value.is_string()) {
    out.push_back(value.get<std::string>());
  }
}

// A missing validation or a missing `ready` counts as not ready, so an unchecked folder is treated
// as a gap.
bool is_ready(const Json& validation) {
  return validation.is_object() && validation.contains("ready") && json_truthy(validation.at("ready"));
}

}  // namespace

// Checks the review folders on a worker pool and reports progress after each one. The results line
// up with `tasks` by index, whatever order the workers finish in. The workers read `tasks` by
// reference, so it must stay unchanged until the pool is done.
std::vector<Json> KelmarSorterBridge::_validate_tasks(const std::vector<FolderTask>& tasks,
                                                      const std::string& operation) {
  if (tasks.empty()) return {};
  const auto report = _progress_callback(operation);
  const long long total = static_cast<long long>(tasks.size());
  report(Json{{"stage", "校验送审图"}, {"index", 0}, {"total", total}, {"spu", ""}, {"folder_name", ""}});
  std::vector<Json> results(tasks.size(), Json::object());
  CompletionPool<Json> pool(cpu_pool_size(MAX_VALIDATION_THREADS, tasks.size()), tasks.size(), [&tasks](std::size_t i) {
    const FolderTask& task = tasks[i];
    return operations::validate_task_review_dir(task, json_as_text(task.category));
  });
  long long finished = 0;
  while (auto done = pool.next()) {
    ++finished;
    // A folder that cannot be listed is that task's failure, not the whole validation's.
    if (done->error) {
      try {
        std::rethrow_exception(done->error);
      } catch (const std::exception& error) {
        // Carries the same `path` text that _refresh_task_records looks up, so the failure reaches
        // its task, with the message where the summary expects `errors`.
        results[done->index] = Json{
            {"path", tasks[done->index].review_dir_text()}, {"ready", false}, {"errors", Json::array({error.what()})}};
      }
    } else {
      results[done->index] = std::move(done->value);
    }
    const FolderTask& task = tasks[done->index];
    // The index is the number of folders finished, not the task's position, so it rises steadily
    // although tasks complete out of order.
    report(Json{{"stage", "校验送审图"},
                {"index", finished},
                {"total", total},
                {"spu", task.spu_text()},
                {"folder_name", task.folder_name_text()}});
  }
  return results;
}

std::vector<Json> KelmarSorterBridge::_validate_plan() {
  std::vector<FolderTask> tasks;
  {
    std::lock_guard lock(state_lock);
    // The tasks are copied so that the slow folder checks run after the lock is released. Without
    // a plan the list stays empty and so do the results.
    if (plan_) tasks = plan_->tasks;
  }
  return _validate_tasks(tasks, "validate");
}

// Lets the operation go on when every result is ready or the operator has approved the gap, and
// throws otherwise. Empty results pass, since nothing in them is unready.
void KelmarSorterBridge::_review_gate(const std::vector<Json>& results) const {
  bool all_ready = true;
  for (const auto& result : results) all_ready = all_ready && is_ready(result);
  if (all_ready) return;
  std::lock_guard lock(state_lock);
  if (steps_.gap_approved()) return;
  throw RuntimeError("仍有送审图未通过校验，请先人工确认缺图清单");
}

// Rebuilds the task list with each task's validation, then the leftovers summary. A caller that
// has just validated passes its results to spare a second check of the folders; empty results make
// this method validate the plan itself.
void KelmarSorterBridge::_refresh_task_records(const std::vector<Json>& results) {
  bool has_plan;
  {
    std::lock_guard lock(state_lock);
    has_plan = plan_.has_value();
    if (!has_plan) {
      task_list_.none();
      _recompute_unmatched_summary();
      return;
    }
  }
  // Validation reads folders: never under the state lock.
  const std::vector<Json> fresh = results.empty() ? _validate_plan() : results;
  // Results are paired with tasks by review folder path rather than by position, because the plan
  // may have been replaced while the lock was free.
  std::map<std::string, Json> by_path;
  for (const auto& result : fresh) {
    if (result.is_object() && result.contains("path")) by_path[json_as_text(result.at("path"))] = result;
  }
  std::lock_guard lock(state_lock);
  Json records = Json::array();
  // The plan is tested again for the same reason: it may be gone by now, and then the list is
  // empty.
  if (plan_) {
    for (const auto& task : plan_->tasks) {
      Json record = task.to_json();
      const auto found = by_path.find(task.review_dir_text());
      // A task with no result gets an empty validation, which is_ready() reads as not ready.
      record["validation"] = found == by_path.end() ? Json::object() : found->second;
      records.push_back(std::move(record));
    }
  }
  task_list_.listed(std::move(records));
  _recompute_unmatched_summary();
}

// Collects the keys of the matched photos and of the marked variants lying beside them. This asks
// the file system about every photo, so the summary uses the stored keys instead of repeating the
// work.
std::unordered_set<std::string> KelmarSorterBridge::_matched_photo_keys(const Json& matches) {
  std::unordered_set<std::string> used;
  PathKeys path_key;
  std::vector<std::string> matched_images;
  for (const auto& [spu, value] : matches.items()) add_matched_images(value, matched_images);
  for (const auto& image : matched_images) {
    // Added before the file is tested, so a matched photo that has since disappeared still counts
    // as used.
    used.insert(path_key(image));
    std::error_code ec;
    const fs::path front = path_from_text(image);
    if (!fs::is_regular_file(front, ec)) continue;
    for (const auto& variant : _marked_name_variants(front)) {
      const fs::path beside = front.parent_path() / path_from_text(variant);
      if (fs::is_regular_file(beside, ec)) used.insert(path_key(path_text(beside)));
    }
  }
  return used;
}

// Takes the state lock itself, although _refresh_task_records calls it with the lock held, so the
// mutex has to be recursive. The three lists are computed from the current records and replace the
// old summary as a whole.
void KelmarSorterBridge::_recompute_unmatched_summary() {
  std::lock_guard lock(state_lock);
  // Styles without a local photo.
  std::unordered_set<std::string> matched;
  // Both sides of the comparison go through _normalize_spu; comparing raw texts would report
  // matched styles as missing when only their spelling differs.
  for (const auto& spu : match_.spus()) matched.insert(_normalize_spu(spu));
  Json unmatched_items = Json::array();
  std::size_t unmatched_count = 0;
  for (const auto& row : catalog_.rows()) {
    if (!row.is_object()) continue;
    // Only rows that can be processed and have no path filled in yet are of interest.
    if (!json_truthy(row.value("processable", Json(false))) || json_truthy(row.value("path_filled", Json(false))))
      continue;
    if (matched.count(_normalize_spu(row.value("spu", Json(""))))) continue;
    // The count goes on past the limit while the list stops growing: with a limit of 2, five such
    // rows give a count of 5 and 2 items.
    if (++unmatched_count <= MAX_SUMMARY_ITEMS) {
      unmatched_items.push_back(Json{{"spu", json_as_text(row.value("spu", Json("")))},
                                     {"image", json_as_text(row.value("image", Json("")))},
                                     {"category", json_as_text(row.value("category", Json("")))},
                                     {"reason", "未匹配到本地正面图"}});
    }
  }
  // Tasks whose review folder is incomplete.
  Json missing_items = Json::array();
  std::size_t missing_count = 0;
  for (const auto& task : task_list_.tasks()) {
    const Json validation = task.value("validation", Json::object());
    if (is_ready(validation)) continue;
    if (++missing_count <= MAX_SUMMARY_ITEMS) {
      missing_items.push_back(Json{{"spu", json_as_text(task.value("spu", Json("")))},
                                   {"folder_name", json_as_text(task.value("folder_name", Json("")))},
                                   {"category", json_as_text(task.value("category", Json("")))},
                                   {"review_dir", json_as_text(task.value("review_dir", Json("")))},
                                   {"errors", validation.value("errors", Json::array())}});
    }
  }
  // Local photos nothing used: matched images, their marked variants beside them (looked up when
  // the matches were made), and the sources the last organize run copied.
  std::unordered_set<std::string> used = match_.photo_keys();
  // A copy of the stored keys was taken above, so the sources added below affect this summary and
  // not the match record.
  PathKeys path_key;
  if (task_list_.organized().is_object()) {
    for (const auto& report : task_list_.organized().value("tasks", Json::array())) {
      if (!report.is_object()) continue;
      for (const auto& copied : report.value("copied", Json::array())) {
        if (copied.is_object() && copied.contains("source")) used.insert(path_key(json_as_text(copied["source"])));
      }
    }
  }
  Json unused_items = Json::array();
  std::size_t unused_count = 0, scanned = 0;
  for (const auto& entry : scan_.image_paths()) {
    const std::string text = entry.is_string() ? entry.get<std::string>() : "";
    // Blank or non-text entries are left out of the scanned total too.
    if (is_blank(text)) continue;
    ++scanned;
    const fs::path path = path_from_text(text);
    // Compared without regard to case, so TRVO1.jpg is passed over as well. Such files are already
    // in the scanned total, so scanned minus unused is not the number of used photos.
    if (casefold(path_text(path.stem())).starts_with("trvo")) continue;
    if (used.count(path_key(text))) continue;
    if (++unused_count <= MAX_SUMMARY_ITEMS) {
      unused_items.push_back(Json{{"name", path_text(path.filename())}, {"path", text}});
    }
  }
  state_["unmatched_summary"] =
      Json{{"unmatched_dingtalk", {{"count", unmatched_count}, {"items", std::move(unmatched_items)}}},
           {"missing_review", {{"count", missing_count}, {"items", std::move(missing_items)}}},
           {"unused_source", {{"count", unused_count}, {"scanned", scanned}, {"items", std::move(unused_items)}}}};
}

}  // namespace kelmar_sorter
