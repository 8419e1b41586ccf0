// Executing an undo manifest: per-file decisions, then the cleanup of folders that became empty.
#include <set>

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/time_text.hpp"
#include "kelmar_sorter/undo/undo.hpp"
#include "kelmar_sorter/undo/undo_fs.hpp"
#include "kelmar_sorter/undo/undo_paths.hpp"

namespace kelmar_sorter {
namespace {

// Every outcome has the same shape, and count_results relies on "status" being present.
Json item_result(const Json& entry, const std::string& status, const std::string& reason) {
  Json result = Json::object();
  result["spu"] = json_as_text(member_or_null(entry, "spu"));
  result["source"] = json_as_text(member_or_null(entry, "source"));
  result["target"] = json_as_text(member_or_null(entry, "target"));
  result["status"] = status;
  result["reason"] = reason;
  return result;
}

Json directory_result(const std::string& path, const std::string& status, const std::string& reason) {
  return Json{{"path", path}, {"status", status}, {"reason", reason}};
}

// Settles one entry through a chain of checks, each returning its own reason, with deletion as the
// last step. A dry run goes through the same checks up to the digest comparison, so it differs
// from a real run only in what follows.
Json evaluate_entry(const Json& entry, const fs::path& root, bool dry_run, std::set<std::string>& planned) {
  // Both the recorded status and the flag must agree before the file is considered at all.
  if (json_as_text(member_or_null(entry, "original_status")) != "copied" ||
      member_or_null(entry, "eligible") != Json(true)) {
    return item_result(entry, "skipped", "not_created_by_this_task");
  }
  const fs::path review_dir = undo_path_form(json_as_text(member_or_null(entry, "review_dir")));
  const fs::path target = undo_path_form(json_as_text(member_or_null(entry, "target")));
  try {
    // Loading has already refused such paths for the whole manifest; here a bad one would only
    // fail its own item and let the run go on.
    check_task_folder(review_dir, root);
    check_undo_target(target, review_dir, root);
  } catch (const UndoManifestError& error) {
    return item_result(entry, "failed", std::string("unsafe_path: ") + error.what());
  }
  const std::string recorded = json_as_text(member_or_null(entry, "recorded_sha256"));
  // An empty digest means the file could not be read when the manifest was made, so there is
  // nothing to prove it unchanged.
  if (recorded.empty()) return item_result(entry, "skipped", "no_recorded_hash");

  const std::string name = path_text(target.filename());
  // The walk keeps the review folder open, and the type test, hashing and deletion below all work
  // by name inside that same folder.
  const UndoWalk walk =
      undo_open_below(root, {path_text(review_dir.parent_path().filename()), path_text(review_dir.filename())});
  if (walk.kind == NodeKind::error) return item_result(entry, "failed", "hash_failed: " + walk.error);
  // A folder on the way that is gone, or was replaced by a file, leaves no target; one replaced
  // by a link is not followed, so the target is not there as the run left it.
  if (walk.kind == NodeKind::missing) return item_result(entry, "skipped", "already_missing");
  if (walk.kind != NodeKind::directory) return item_result(entry, "skipped", "target_is_not_file");
  std::string error;
  const NodeKind kind = undo_node_kind(walk.dir, name, error);
  if (kind == NodeKind::missing) return item_result(entry, "skipped", "already_missing");
  if (kind == NodeKind::error) return item_result(entry, "failed", "hash_failed: " + error);
  if (kind != NodeKind::file) return item_result(entry, "skipped", "target_is_not_file");
  UndoFileFacts facts;
  try {
    // InvalidValueError here means that the name stopped being a regular file after the type test
    // above, so it is a skip and not a failure.
    facts = undo_file_facts(walk.dir, name, target);
  } catch (const InvalidValueError&) {
    return item_result(entry, "skipped", "target_is_not_file");
  } catch (const std::exception& failure) {
    return item_result(entry, "failed", std::string("hash_failed: ") + failure.what());
  }
  // Only the digest decides; the recorded size is not compared. A file rewritten with identical
  // content still counts as unchanged, while any edit keeps it on disk.
  if (facts.sha256 != recorded) return item_result(entry, "skipped", "target_modified");
  if (dry_run) {
    // Remembered so that clean_folder can treat the file as already gone.
    planned.insert(host_path_key(target));
    return item_result(entry, "would_delete", "unchanged_task_copy");
  }
  // `facts` were read just now, not taken from the manifest, so a change between hashing and
  // deleting comes back as "changed" and the file stays.
  const std::string failure = undo_delete_file(walk.dir, name, facts);
  if (failure == "changed") return item_result(entry, "skipped", "target_modified");
  if (!failure.empty()) return item_result(entry, "failed", "delete_failed: " + failure);
  return item_result(entry, "deleted", "unchanged_task_copy");
}

// One folder of a task (the review folder, then the task folder): `parts` lead from the root to
// it, the last part being its own name.
Json clean_folder(const fs::path& root, const fs::path& folder, const std::vector<std::string>& parts,
                  const char* reason, bool dry_run, std::set<std::string>& planned) {
  const std::string text = path_text(folder);
  // `parts` must not be empty. {"A", "r"} gives the parent {"A"}, and {"A"} gives an empty list,
  // which makes the root itself the parent.
  const std::vector<std::string> parent_parts(parts.begin(), parts.end() - 1);
  // The parent is opened as well as the folder, because removal works by name inside the parent.
  const UndoWalk parent = undo_open_below(root, parent_parts);
  if (parent.kind == NodeKind::missing) return directory_result(text, "skipped", "already_missing");
  if (parent.kind == NodeKind::error) return directory_result(text, "failed", "inspect_failed: " + parent.error);
  if (parent.kind != NodeKind::directory) return directory_result(text, "skipped", "not_directory");
  std::string error;
  const NodeKind kind = undo_node_kind(parent.dir, parts.back(), error);
  if (kind == NodeKind::missing) return directory_result(text, "skipped", "already_missing");
  if (kind == NodeKind::error) return directory_result(text, "failed", "inspect_failed: " + error);
  if (kind != NodeKind::directory) return directory_result(text, "skipped", "not_directory");
  const UndoWalk self = undo_open_below(root, parts);
  // The name was a folder a moment ago, so anything else now, even a missing one, is a failure;
  // the path stands in when there is no error text.
  if (self.kind != NodeKind::directory) {
    return directory_result(text, "failed", "inspect_failed: " + (self.error.empty() ? text : self.error));
  }
  std::vector<std::string> names;
  try {
    names = undo_list_names(self.dir);
  } catch (const std::exception& failure) {
    return directory_result(text, "failed", std::string("inspect_failed: ") + failure.what());
  }
  bool empty = names.empty();
  // A dry run has deleted nothing, so the folder counts as empty when each listed name is planned
  // for deletion. With 1.jpg and 2.jpg both planned it would go; one further notes.txt makes it
  // "not_empty".
  if (!empty && dry_run) {
    empty = true;
    for (const auto& name : names) {
      // The listed name is UTF-8 text: joined as text, not as a narrow string (which Windows
      // would read in the ANSI code page and so name another file than the planned one).
      if (!planned.count(host_path_key(folder / path_from_text(name)))) {
        empty = false;
        break;
      }
    }
  }
  if (!empty) return directory_result(text, "skipped", "not_empty");
  if (dry_run) {
    // Lets the later call for the task folder count this review folder as gone.
    planned.insert(host_path_key(folder));
    return directory_result(text, "would_delete", reason);
  }
  const std::string failure = undo_remove_folder(parent.dir, parts.back());
  if (!failure.empty()) return directory_result(text, "failed", "delete_failed: " + failure);
  return directory_result(text, "deleted", reason);
}

void clean_task_directories(const Json& records, const fs::path& root, bool dry_run, std::set<std::string>& planned,
                            Json& results) {
  for (std::size_t i = 0; records.is_array() && i < records.size(); ++i) {
    const Json& record = records[i];
    if (!record.is_object()) {
      // A malformed record is reported as a failure here, whereas execute_undo drops malformed
      // file entries silently.
      results.push_back(directory_result("", "failed", "invalid_entry"));
      continue;
    }
    const fs::path review_dir = undo_path_form(json_as_text(member_or_null(record, "review_dir")));
    const fs::path task_dir = undo_path_form(json_as_text(member_or_null(record, "task_dir")));
    try {
      const fs::path parent = check_task_folder(review_dir, root);
      // Caught just below, so a mismatch and a broken layout are reported alike, and neither
      // folder of the record is touched.
      if (!host_path_equal(parent, task_dir)) throw UndoManifestError("父任务目录与清单不一致");
    } catch (const UndoManifestError& error) {
      results.push_back(directory_result(path_text(review_dir), "failed", std::string("unsafe_path: ") + error.what()));
      continue;
    }
    const std::string task_name = path_text(task_dir.filename());
    // The review folder goes first because it lies inside the task folder, which can only be empty
    // once it is gone.
    results.push_back(
        clean_folder(root, review_dir, {task_name, path_text(review_dir.filename())}, "review_dir", dry_run, planned));
    results.push_back(clean_folder(root, task_dir, {task_name}, "task_dir", dry_run, planned));
  }
}

// Adds files and folders together: two files deleted, one skipped and both folders deleted give
// deleted 4, skipped 1 and zero for the other two.
Json count_results(const Json& items, const Json& directories) {
  Json counts = Json::object();
  for (const char* status : {"deleted", "would_delete", "skipped", "failed"}) {
    long long n = 0;
    for (const Json* list : {&items, &directories}) {
      for (const auto& result : *list) n += result["status"] == status ? 1 : 0;
    }
    counts[status] = n;
  }
  return counts;
}

}  // namespace

Json execute_undo(const fs::path& manifest_path, bool dry_run) {
  const fs::path path = undo_path_form(path_text(manifest_path));
  Json manifest = load_undo_manifest(path);
  const std::string state = json_as_text(member_or_null(manifest, "state"));
  // A finished manifest only returns its stored result and touches no file, even when a dry run is
  // asked for.
  if (state == UNDO_STATE_COMPLETED) {
    Json result = member_or_null(manifest, "last_result");
    if (!result.is_object()) {
      result = Json{{"undo_id", json_as_text(member_or_null(manifest, "undo_id"))},
                    {"dry_run", false},
                    {"already_completed", true},
                    {"items", Json::array()},
                    {"directories", Json::array()},
                    {"counts", count_results(Json::array(), Json::array())}};
    }
    result["already_completed"] = true;
    return result;
  }
  if (state != UNDO_STATE_READY) throw UndoManifestError("撤销清单状态不可执行: " + state);

  const fs::path root = undo_path_form(json_as_text(member_or_null(manifest, "target_root")));
  // Filled only in a dry run; a real run finds out what is left by listing the folders.
  std::set<std::string> planned;
  Json items = Json::array();
  const Json& entries = member_or_null(manifest, "entries");
  for (std::size_t i = 0; entries.is_array() && i < entries.size(); ++i) {
    if (entries[i].is_object()) items.push_back(evaluate_entry(entries[i], root, dry_run, planned));
  }
  Json directories = Json::array();
  // Must come after the files, since a folder is removed only when nothing is left in it.
  clean_task_directories(member_or_null(manifest, "task_directories"), root, dry_run, planned, directories);

  // Counted before both lists are moved into the result.
  const Json counts = count_results(items, directories);
  Json result = Json::object();
  result["undo_id"] = json_as_text(member_or_null(manifest, "undo_id"));
  result["dry_run"] = dry_run;
  result["already_completed"] = false;
  result["items"] = std::move(items);
  result["directories"] = std::move(directories);
  result["counts"] = counts;
  // Leaves before the manifest is changed, so it stays READY and the real run can follow.
  if (dry_run) return result;

  // Set even when items failed or were skipped, so a later call returns this result and does not
  // retry them.
  manifest["state"] = UNDO_STATE_COMPLETED;
  manifest["completed_at"] = utc_now_text();
  manifest["last_result"] = result;
  // The old digest has to go first, because loading computes it over the manifest without that
  // key.
  manifest.erase("digest");
  manifest["digest"] = payload_digest(manifest);
  // Written after the deletions: if this throws, the manifest on disk is still READY, and another
  // run reports the files already deleted as "already_missing".
  write_undo_manifest(path, manifest);
  return result;
}

}  // namespace kelmar_sorter
