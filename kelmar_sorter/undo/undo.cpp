// Creating and loading undo manifests.
#include "kelmar_sorter/undo/undo.hpp"

#include <set>

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/time_text.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/undo/undo_fs.hpp"
#include "kelmar_sorter/undo/undo_paths.hpp"

namespace kelmar_sorter {
namespace {

// Null, [] and {} count as empty, but a number or boolean never does. A `copied` of 0 or false is
// therefore not skipped as "nothing copied" and runs into the format checks of
// create_undo_manifest.
bool json_empty(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_array() || value.is_object() || value.is_string()) return value.empty();
  return false;
}

// Size and digest of a file the run copied, read without following links below the root.
void record_copied_file(Json& entry, const fs::path& root, const fs::path& target) {
  // Failures end up in the entry instead of being thrown, so one unreadable copy does not cost the
  // run its whole manifest. The empty digest left behind makes evaluate_entry skip that file with
  // "no_recorded_hash".
  try {
    const fs::path review_dir = target.parent_path();
    // The caller has already checked the layout, so the last two folder names are the whole way
    // down from the root: for /out/A/r/1.jpg below /out the parts are "A" and "r".
    const UndoWalk walk =
        undo_open_below(root, {path_text(review_dir.parent_path().filename()), path_text(review_dir.filename())});
    if (walk.kind == NodeKind::error) throw IoError(walk.error);
    if (walk.kind == NodeKind::missing) {
      throw FileNotFoundError("无法读取文件: " + path_text(target) + ": No such file or directory");
    }
    if (walk.kind != NodeKind::directory) throw InvalidValueError("目标不是文件");
    const UndoFileFacts facts = undo_file_facts(walk.dir, path_text(target.filename()), target);
    entry["recorded_size"] = facts.size;
    entry["recorded_sha256"] = facts.sha256;
  } catch (const std::exception& error) {
    entry["recorded_size"] = nullptr;
    entry["recorded_sha256"] = "";
    entry["record_error"] = error.what();
  }
}

}  // namespace

void write_undo_manifest(const fs::path& path, const Json& manifest) {
  atomic_write_file(path, json_dumps(manifest));
}

// Makes one pass over the task reports, checking every path before it is recorded. The manifest is
// written only after the last report has passed, so a throw halfway leaves `manifest_path` as it
// was.
Json create_undo_manifest(const Json& organize_result, const fs::path& target_root, const fs::path& manifest_path,
                          const std::string& task_id) {
  if (trim(path_text(target_root)).empty()) throw UndoManifestError("撤销清单缺少输出目录");
  const fs::path root = undo_path_form(path_text(target_root));
  const Json tasks = organize_result.is_object() ? member_or_null(organize_result, "tasks") : Json();
  // Null is accepted, also when `organize_result` is no object at all: the loop then does not run
  // and the manifest has no entries and zero counts.
  if (!tasks.is_null() && !tasks.is_array()) throw UndoManifestError("整理结果的 tasks 格式不正确");

  Json entries = Json::array();
  Json task_directories = Json::array();
  std::set<std::string> task_keys;
  std::set<std::string> target_keys;
  long long eligible_count = 0;
  for (std::size_t i = 0; tasks.is_array() && i < tasks.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const Json& report = tasks[i];
    if (!report.is_object()) throw UndoManifestError("第 " + n + " 个任务结果格式不正确");
    const Json& copied = member_or_null(report, "copied");
    // A task the run blocked wrote nothing, and its folder may be one that is not its own.
    if (member_or_null(report, "blocked") == Json(true) && json_empty(copied)) continue;
    const std::string review_text = trim(json_as_text(member_or_null(report, "review_dir")));
    // Without a review folder the targets could not be checked against the layout, so the report
    // is passed over only when it copied nothing and refused otherwise.
    if (review_text.empty()) {
      if (json_empty(copied)) continue;
      throw UndoManifestError("第 " + n + " 个任务缺少送审图目录");
    }
    const fs::path review_dir = undo_path_form(review_text);
    const fs::path task_dir = check_task_folder(review_dir, root);
    const std::string spu = json_as_text(member_or_null(report, "spu"));
    // Keyed by the task folder: the first report that names it adds the record, and later ones add
    // none, though their files are still entered below. This happens before `copied` is examined,
    // so a task that copied nothing still gets its folders considered for cleanup.
    if (task_keys.insert(host_path_key(task_dir)).second) {
      task_directories.push_back(
          Json{{"spu", spu}, {"review_dir", path_text(review_dir)}, {"task_dir", path_text(task_dir)}});
    }
    if (copied.is_null()) continue;
    if (!copied.is_array()) throw UndoManifestError((spu.empty() ? n : spu) + " 的复制结果格式不正确");
    for (std::size_t j = 0; j < copied.size(); ++j) {
      const Json& item = copied[j];
      if (!item.is_object()) throw UndoManifestError("复制结果中存在无效项目");
      const std::string target_text = trim(json_as_text(member_or_null(item, "target")));
      if (target_text.empty()) throw UndoManifestError("复制结果中存在缺少目标路径的项目");
      const fs::path target = undo_path_form(target_text);
      check_undo_target(target, review_dir, root);
      // The set spans all tasks, so a target has at most one entry and the first mention decides.
      // If it is reported as "skipped" and later as "copied", the entry stays not eligible.
      if (!target_keys.insert(host_path_key(target)).second) continue;
      const std::string status = trim(json_as_text(member_or_null(item, "status")));
      Json entry = Json::object();
      // Both indexes count from zero into the organize result, unlike the numbers in the messages:
      // the second item of the first task is 0 and 1. Dropped duplicates leave gaps.
      entry["task_index"] = i;
      entry["item_index"] = j;
      entry["spu"] = spu;
      entry["source"] = json_as_text(member_or_null(item, "source"));
      entry["target"] = path_text(target);
      entry["review_dir"] = path_text(review_dir);
      entry["original_status"] = status;
      // Other statuses are entered too, but with no size or digest, and execute_undo leaves their
      // files alone.
      entry["eligible"] = status == "copied";
      entry["recorded_size"] = nullptr;
      entry["recorded_sha256"] = "";
      entry["record_error"] = "";
      if (status == "copied") {
        ++eligible_count;
        record_copied_file(entry, root, target);
      }
      entries.push_back(std::move(entry));
    }
  }

  Json manifest = Json::object();
  manifest["schema_version"] = UNDO_SCHEMA_VERSION;
  manifest["undo_id"] = task_id.empty() ? uuid4() : task_id;
  manifest["created_at"] = utc_now_text();
  manifest["state"] = UNDO_STATE_READY;
  manifest["target_root"] = path_text(root);
  manifest["entries"] = std::move(entries);
  manifest["task_directories"] = std::move(task_directories);
  // Reads the entries back from the manifest, because the local array was moved into it above.
  // Three entries of which two were copied give recorded 3 and eligible 2; a copy whose digest
  // could not be read still counts as eligible.
  manifest["counts"] = Json{{"recorded", manifest["entries"].size()}, {"eligible", eligible_count}};
  manifest["completed_at"] = "";
  manifest["last_result"] = nullptr;
  // Must follow every other field: the digest covers the manifest as it stands here, without a
  // "digest" key, and loading removes that key before comparing.
  manifest["digest"] = payload_digest(manifest);
  write_undo_manifest(undo_path_form(path_text(manifest_path)), manifest);
  return manifest;
}

Json load_undo_manifest(const fs::path& manifest_path) {
  Json manifest;
  try {
    // A failed read and invalid JSON both leave as UndoManifestError, so callers have one kind of
    // refusal to handle.
    manifest = parse_json_text(read_file_bytes(undo_path_form(path_text(manifest_path))), path_text(manifest_path));
  } catch (const std::exception& error) {
    throw UndoManifestError(std::string("无法读取撤销清单: ") + error.what());
  }
  if (!manifest.is_object()) throw UndoManifestError("撤销清单格式不正确");
  // A missing version becomes 0 and fails the comparison with 1; a version given as text fails the
  // number test.
  const Json version = manifest.contains("schema_version") ? manifest["schema_version"] : Json(0);
  if (!version.is_number() || version != Json(UNDO_SCHEMA_VERSION)) throw UndoManifestError("不支持的撤销清单版本");
  const Json digest = member_or_null(manifest, "digest");
  // The digest is taken from a copy without the "digest" key, so the manifest returned to the
  // caller keeps its own.
  Json body = manifest;
  body.erase("digest");
  if (!digest.is_string() || digest.get<std::string>().empty() || digest.get<std::string>() != payload_digest(body)) {
    throw UndoManifestError("撤销清单已被修改或损坏");
  }

  // A manifest this program wrote never names a path outside its layout; one that does was
  // written by hand, and is refused whole before anything is touched.
  const fs::path root = undo_path_form(json_as_text(member_or_null(manifest, "target_root")));
  if (trim(json_as_text(member_or_null(manifest, "target_root"))).empty()) {
    throw UndoManifestError("撤销清单缺少输出目录");
  }
  const Json& entries = member_or_null(manifest, "entries");
  for (std::size_t i = 0; entries.is_array() && i < entries.size(); ++i) {
    const Json& entry = entries[i];
    // Entries that are no objects are passed over here and again by execute_undo, so no path of
    // theirs is used.
    if (!entry.is_object()) continue;
    const fs::path review_dir = undo_path_form(json_as_text(member_or_null(entry, "review_dir")));
    check_task_folder(review_dir, root);
    check_undo_target(undo_path_form(json_as_text(member_or_null(entry, "target"))), review_dir, root);
  }
  const Json& folders = member_or_null(manifest, "task_directories");
  for (std::size_t i = 0; folders.is_array() && i < folders.size(); ++i) {
    const Json& record = folders[i];
    if (!record.is_object()) continue;
    const fs::path task_dir =
        check_task_folder(undo_path_form(json_as_text(member_or_null(record, "review_dir"))), root);
    // The stored task folder must be the parent of the review folder, since the cleanup later
    // removes both.
    if (!host_path_equal(task_dir, undo_path_form(json_as_text(member_or_null(record, "task_dir"))))) {
      throw UndoManifestError("父任务目录与清单不一致");
    }
  }
  return manifest;
}

}  // namespace kelmar_sorter
