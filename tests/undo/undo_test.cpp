/*
 * Runs the undo of an organize run on real files. create_undo_manifest turns the run's result into
 * a manifest on disk, and execute_undo reads that manifest and deletes what is still as recorded,
 * or only reports it in a dry run. Most tests change files or the manifest between these two steps
 * and compare the outcome as "status/reason" texts. The manifest carries a digest of its own
 * content, so tests of the later checks must compute it anew after an edit.
 */
#include "kelmar_sorter/undo/undo.hpp"

#include <unistd.h>

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::read_text;

// The review folder's name as a path. Not `path / "送审图"`: on Windows a narrow literal becomes a
// path through the ANSI code page, not as UTF-8, and names another folder than the one the
// tests write through path_from_text.
const fs::path kReview = path_from_text("送审图");

// Something that replaced a recorded copy after the run, and what undo answers for it.
struct ReplacedCase {
  const char* name;
  // Called after the manifest is written and before the undo.
  std::function<void()> change;
  std::string item;            // status/reason of A's front
  std::string dry_review_dir;  // status/reason of A's review folder in the dry run
  std::string review_dir;      // and in the real run
};

// A finished organize run: two task folders under out/, files "copied" by the run, one file
// found already identical, and the organize result that describes it.
class UndoTest : public kelmar_test::TempDirTest {
 protected:
  fs::path root() const { return dir() / "out"; }
  fs::path review(const std::string& task) const { return root() / task / kReview; }
  // Lies outside root(), so the manifest never counts as content of a folder that the undo wants
  // to remove.
  fs::path manifest_path() const { return dir() / "audit" / "undo-current.json"; }

  // The source is only named: no test creates photos/, so the undo has to work from the target and
  // the recorded data.
  Json copy_entry(const fs::path& target, const std::string& status) const {
    return Json{
        {"source", path_text(dir() / "photos" / target.filename())}, {"target", path_text(target)}, {"status", status}};
  }

  // The order of the reports matters, because tests pick results by index: entries 0 and 1 are A's
  // front and back, 2 is B's front and 3 is B's logo. The logo is "already_identical", a file the
  // run found and did not make, so it must survive an undo.
  Json make_run() {
    write("out/1-A/送审图/front.jpg", "front of A");
    write("out/1-A/送审图/back.jpg", "back of A");
    write("out/2-B/送审图/front.jpg", "front of B");
    write("out/2-B/送审图/logo.png", "logo");
    Json result = Json::object();
    result["tasks"] = Json::array();
    result["tasks"].push_back(Json{{"spu", "A"},
                                   {"review_dir", path_text(review("1-A"))},
                                   {"copied", Json::array({copy_entry(review("1-A") / "front.jpg", "copied"),
                                                           copy_entry(review("1-A") / "back.jpg", "copied")})}});
    result["tasks"].push_back(
        Json{{"spu", "B"},
             {"review_dir", path_text(review("2-B"))},
             {"copied", Json::array({copy_entry(review("2-B") / "front.jpg", "copied"),
                                     copy_entry(review("2-B") / "logo.png", "already_identical")})}});
    return result;
  }

  // Keeps the order of the results: a status of "deleted" with the reason "review_dir" becomes
  // "deleted/review_dir".
  static std::vector<std::string> statuses(const Json& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r["status"].get<std::string>() + "/" + r["reason"].get<std::string>());
    return out;
  }

  // Each case changes what the run left, then runs the undo dry and for real.
  void check_replaced(const std::vector<ReplacedCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The cases share one temporary folder, so whatever the last one left goes first. remove_all
      // deletes a link itself and not what it points to, and a path that does not exist is no
      // error.
      fs::remove_all(dir() / "out");
      fs::remove_all(dir() / "outside");
      fs::remove(manifest_path());
      create_undo_manifest(make_run(), root(), manifest_path());
      // These files hold the same bytes as A's recorded copies. Reached through a link they would
      // match in size and hash, so only a check of what the path really is can spare them.
      write("outside/送审图/front.jpg", "front of A");
      write("outside/送审图/back.jpg", "back of A");
      c.change();
      // The dry run goes first: it leaves files and manifest alone, while a real run would
      // complete the manifest.
      for (const bool dry : {true, false}) {
        const Json result = execute_undo(manifest_path(), dry);
        EXPECT_EQ(statuses(result["items"])[0], c.item);
        // Directory results start with the first task's review folder, so index 0 is A's.
        EXPECT_EQ(statuses(result["directories"])[0], dry ? c.dry_review_dir : c.review_dir);
      }
      EXPECT_EQ(read_text(dir() / "outside" / kReview / "front.jpg"), "front of A");
      EXPECT_EQ(read_text(dir() / "outside" / kReview / "back.jpg"), "back of A");
    }
  }
};

TEST_F(UndoTest, ManifestRecordsTheRunInItsFixedShape) {
  const Json manifest = create_undo_manifest(make_run(), root(), manifest_path(), "task-7");
  std::vector<std::string> keys;
  for (const auto& item : manifest.items()) keys.push_back(item.key());
  // Comparing a vector pins the order of the keys as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema_version", "undo_id", "created_at", "state", "target_root", "entries",
                                      "task_directories", "counts", "completed_at", "last_result", "digest"}));
  EXPECT_EQ(manifest["undo_id"], "task-7");
  EXPECT_EQ(manifest["state"], "READY");
  // All four copies are recorded, but only the three with status "copied" may be deleted.
  EXPECT_EQ(manifest["counts"], (Json{{"recorded", 4}, {"eligible", 3}}));
  const Json& first = manifest["entries"][0];
  std::vector<std::string> entry_keys;
  for (const auto& item : first.items()) entry_keys.push_back(item.key());
  EXPECT_EQ(entry_keys, (std::vector<std::string>{"task_index", "item_index", "spu", "source", "target", "review_dir",
                                                  "original_status", "eligible", "recorded_size", "recorded_sha256",
                                                  "record_error"}));
  // "front of A" is 10 bytes long.
  EXPECT_EQ(first["recorded_size"], 10);
  EXPECT_EQ(first["recorded_sha256"], sha256_hex("front of A"));
  EXPECT_EQ(manifest["entries"][3]["eligible"], false);
  // A file the run did not make gets no size or hash.
  EXPECT_TRUE(manifest["entries"][3]["recorded_size"].is_null());
  EXPECT_EQ(manifest["task_directories"][1],
            (Json{{"spu", "B"}, {"review_dir", path_text(review("2-B"))}, {"task_dir", path_text(root() / "2-B")}}));
  Json body = manifest;
  // The digest covers everything but itself, so it has to be taken out before it is computed
  // again.
  body.erase("digest");
  EXPECT_EQ(manifest["digest"], payload_digest(body));
  EXPECT_EQ(read_text(manifest_path()), json_dumps(manifest));
  EXPECT_EQ(load_undo_manifest(manifest_path()), manifest);
}

TEST_F(UndoTest, DryRunThenRealRunDeletesOnlyUnchangedCopiesAndRunsOnce) {
  const Json run = make_run();
  create_undo_manifest(run, root(), manifest_path());
  // The manifest already holds the size and hash of the old content, so this file now counts as
  // modified.
  write("out/2-B/送审图/front.jpg", "front of B, retouched by hand");
  // No entry names this file. It gets no result of its own, but it helps to keep its folder from
  // being removed.
  write("out/2-B/送审图/added.jpg", "added by hand");
  const std::string manifest_before = read_text(manifest_path());

  const Json dry = execute_undo(manifest_path(), true);
  EXPECT_EQ(statuses(dry["items"]),
            (std::vector<std::string>{"would_delete/unchanged_task_copy", "would_delete/unchanged_task_copy",
                                      "skipped/target_modified", "skipped/not_created_by_this_task"}));
  // Each task gives two results, review folder before task folder, because the task folder can be
  // empty only once the review folder is gone. The dry run counts the deletions it merely
  // announces: 1-A still holds its review folder here and is reported as removable.
  EXPECT_EQ(statuses(dry["directories"]), (std::vector<std::string>{"would_delete/review_dir", "would_delete/task_dir",
                                                                    "skipped/not_empty", "skipped/not_empty"}));
  // Files and folders are counted together: two files and two folders of A would be deleted, two
  // files and two folders of B are skipped.
  EXPECT_EQ(dry["counts"], (Json{{"deleted", 0}, {"would_delete", 4}, {"skipped", 4}, {"failed", 0}}));
  // The manifest is unchanged to the byte, so its state is still READY and the real run below can
  // follow.
  EXPECT_EQ(read_text(manifest_path()), manifest_before);
  EXPECT_TRUE(fs::exists(review("1-A") / "front.jpg"));

  const Json real = execute_undo(manifest_path());
  EXPECT_EQ(statuses(real["items"]),
            (std::vector<std::string>{"deleted/unchanged_task_copy", "deleted/unchanged_task_copy",
                                      "skipped/target_modified", "skipped/not_created_by_this_task"}));
  EXPECT_EQ(statuses(real["directories"]), (std::vector<std::string>{"deleted/review_dir", "deleted/task_dir",
                                                                     "skipped/not_empty", "skipped/not_empty"}));
  EXPECT_FALSE(fs::exists(root() / "1-A"));
  EXPECT_TRUE(fs::exists(root()));
  EXPECT_EQ(read_text(review("2-B") / "front.jpg"), "front of B, retouched by hand");
  EXPECT_EQ(read_text(review("2-B") / "logo.png"), "logo");
  EXPECT_EQ(read_text(review("2-B") / "added.jpg"), "added by hand");

  const Json stored = load_undo_manifest(manifest_path());
  EXPECT_EQ(stored["state"], "COMPLETED");
  EXPECT_FALSE(stored["completed_at"].get<std::string>().empty());
  // The result is stored in the manifest, which lets a later call answer without doing the work
  // again.
  EXPECT_EQ(stored["last_result"], real);

  // Put A's files back as they were: a second call must still touch nothing.
  write("out/1-A/送审图/front.jpg", "front of A");
  Json again = execute_undo(manifest_path());
  EXPECT_EQ(again["already_completed"], true);
  // Apart from this flag the repeated answer must equal the first one, which therefore carried
  // false.
  again["already_completed"] = false;
  EXPECT_EQ(again, real);
  EXPECT_TRUE(fs::exists(review("1-A") / "front.jpg"));
}

TEST_F(UndoTest, OnlyIdenticalFilesGiveNothingToUndo) {
  write("out/1-A/送审图/front.jpg", "front");
  // C and D are blocked and list no copies. D's review_dir lies one level below the root, a depth
  // that is refused for a report that is not blocked.
  Json run = {
      {"tasks",
       Json::array(
           {Json{{"spu", "A"},
                 {"review_dir", path_text(review("1-A"))},
                 {"copied", Json::array({copy_entry(review("1-A") / "front.jpg", "already_identical")})}},
            Json{{"spu", "C"}, {"review_dir", path_text(review("3-C"))}, {"copied", Json::array()}, {"blocked", true}},
            Json{{"spu", "D"},
                 {"review_dir", path_text(root() / "4-D")},
                 {"copied", Json::array()},
                 {"blocked", true}}})}};
  fs::create_directories(review("3-C"));  // made by someone else, and empty
  const Json manifest = create_undo_manifest(run, root(), manifest_path());
  EXPECT_EQ(manifest["counts"]["eligible"], 0);
  // Blocked reports wrote nothing and are not recorded: the undo never removes a folder the run
  // did not make, and a blocked folder that is not a task's own (D's) does not stop the record.
  ASSERT_EQ(manifest["task_directories"].size(), 1u);
  // A manifest without any eligible entry is still valid and can be executed.
  const Json result = execute_undo(manifest_path());
  EXPECT_EQ(statuses(result["items"]), (std::vector<std::string>{"skipped/not_created_by_this_task"}));
  // Both results belong to A, the one recorded task: its review folder still holds front.jpg, so
  // neither folder is empty.
  EXPECT_EQ(statuses(result["directories"]), (std::vector<std::string>{"skipped/not_empty", "skipped/not_empty"}));
  // An empty review folder is just what an undo removes when it is recorded, so its survival shows
  // that C was left out.
  EXPECT_TRUE(fs::is_directory(review("3-C")));
  EXPECT_EQ(read_text(review("1-A") / "front.jpg"), "front");
}

TEST_F(UndoTest, UnsafeOrMalformedRunsAreRefusedAndNothingIsWritten) {
  write("out/1-A/送审图/front.jpg", "front");
  write("outside/送审图/x.jpg", "x");
  const std::string a = path_text(review("1-A"));
  struct Case {
    const char* name;
    Json run;
    std::string message;
  };
  // copied is passed on as it is, so a case can give a value of the wrong type.
  const auto task = [](const std::string& review_dir, Json copied) {
    return Json{{"tasks", Json::array({Json{{"spu", "A"}, {"review_dir", review_dir}, {"copied", copied}}})}};
  };
  const auto one = [this](const fs::path& target) { return Json::array({copy_entry(target, "copied")}); };
  // Messages name the path after its ".." parts are resolved. Three steps up from out/1-A/送审图 lead
  // to dir(), so the escaping target is reported as outside/送审图/x.jpg. The "outx" case needs a
  // comparison by whole components, since "out" is a prefix of that name. A review folder or
  // target made only of spaces counts as missing.
  const std::vector<Case> cases = {
      {"review folder directly under the root", task(path_text(root() / kReview), Json::array()),
       "任务目录层级不安全: " + path_text(root() / kReview)},
      {"review folder one level too deep", task(path_text(root() / "1-A" / kReview / "x"), Json::array()),
       "任务目录层级不安全: " + path_text(root() / "1-A" / kReview / "x")},
      {"review folder outside the root", task(path_text(dir() / "outside" / kReview), Json::array()),
       "送审图目录不在本次输出目录内: " + path_text(dir() / "outside" / kReview)},
      {"root that is only a prefix of the name", task(path_text(dir() / "outx" / "1-A" / kReview), Json::array()),
       "送审图目录不在本次输出目录内: " + path_text(dir() / "outx" / "1-A" / kReview)},
      {"target in another task's folder", task(a, one(review("2-B") / "front.jpg")),
       "撤销目标不在对应送审图目录内: " + path_text(review("2-B") / "front.jpg")},
      {"target escaping with .. parts",
       task(a, one(review("1-A") / ".." / ".." / ".." / "outside" / kReview / "x.jpg")),
       "撤销目标不在本次输出目录内: " + path_text(dir() / "outside" / kReview / "x.jpg")},
      {"review folder escaping with .. parts", task(a + "/../../../outside/送审图", Json::array()),
       "送审图目录不在本次输出目录内: " + path_text(dir() / "outside" / kReview)},
      {"tasks not a list", Json{{"tasks", "x"}}, "整理结果的 tasks 格式不正确"},
      {"report not a map", Json{{"tasks", Json::array({1})}}, "第 1 个任务结果格式不正确"},
      {"copies without a review folder", task("  ", one(review("1-A") / "front.jpg")), "第 1 个任务缺少送审图目录"},
      {"copied not a list", task(a, "x"), "A 的复制结果格式不正确"},
      {"copy entry not a map", task(a, Json::array({"x"})), "复制结果中存在无效项目"},
      {"copy entry without a target", task(a, Json::array({Json{{"status", "copied"}, {"target", " "}}})),
       "复制结果中存在缺少目标路径的项目"},
  };
  // The exception is caught by hand because its text is compared too; reaching ADD_FAILURE means
  // that the run was accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      create_undo_manifest(c.run, root(), manifest_path());
      ADD_FAILURE() << "accepted";
    } catch (const UndoManifestError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    // Checked after each case, so a refused run may not leave even a partial manifest.
    EXPECT_FALSE(fs::exists(manifest_path()));
  }
  // The error kind is an invalid-value error for callers that catch those.
  EXPECT_THROW(create_undo_manifest(Json{{"tasks", 1}}, root(), manifest_path()), InvalidValueError);
}

TEST_F(UndoTest, EditedForeignOrUnsafeManifestsAreRefusedBeforeAnythingIsTouched) {
  const Json manifest = create_undo_manifest(make_run(), root(), manifest_path());
  const std::string text = read_text(manifest_path());
  write("outside/1-X/送审图/secret.jpg", "front of A");  // same bytes as a recorded copy

  // Stores the given bytes as the manifest and expects the same refusal from the dry and the real
  // run. Afterwards the manifest must hold the same bytes, with no state or result written into
  // it, and both the recorded copy and the file outside must still exist.
  const auto expect_refused = [&](const std::string& bytes, const std::string& message) {
    atomic_write_file(manifest_path(), bytes);
    for (const bool dry : {true, false}) {
      try {
        execute_undo(manifest_path(), dry);
        ADD_FAILURE() << "executed";
      } catch (const UndoManifestError& error) {
        EXPECT_EQ(std::string(error.what()), message);
      }
    }
    EXPECT_EQ(read_text(manifest_path()), bytes);
    EXPECT_TRUE(fs::exists(review("1-A") / "front.jpg"));
    EXPECT_TRUE(fs::exists(dir() / "outside" / "1-X" / kReview / "secret.jpg"));
  };
  // Gives an edited manifest a matching digest. Without it every edit would stop at the digest
  // check, and the checks behind that would never be reached.
  const auto resigned = [](Json m) {
    m.erase("digest");
    m["digest"] = payload_digest(m);
    return json_dumps(m);
  };
  {
    SCOPED_TRACE("one character changed in an entry");
    std::string edited = text;
    const auto at = edited.find("back.jpg");
    // The text stays valid JSON of the same length, so only the digest can tell.
    edited[at] = 'B';
    expect_refused(edited, "撤销清单已被修改或损坏");
  }
  {
    SCOPED_TRACE("digest removed");
    Json m = manifest;
    // A missing digest is answered like a wrong one.
    m.erase("digest");
    expect_refused(json_dumps(m), "撤销清单已被修改或损坏");
  }
  {
    SCOPED_TRACE("foreign version");
    Json m = manifest;
    m["schema_version"] = 2;
    expect_refused(resigned(m), "不支持的撤销清单版本");
  }
  // This is valid JSON but not an object, so it is refused for its shape.
  expect_refused("[1, 2]", "撤销清单格式不正确");
  {
    SCOPED_TRACE("not JSON");
    // Only the kind of error is checked here, not its text.
    atomic_write_file(manifest_path(), "{");
    EXPECT_THROW(execute_undo(manifest_path()), UndoManifestError);
  }
  {
    SCOPED_TRACE("re-signed with a target outside the root");
    Json m = manifest;
    // The entries stay as they are and the root moves up one level. out/1-A/送审图 then lies three
    // levels below it instead of two, so the check of the depth answers.
    m["target_root"] = path_text(dir());
    expect_refused(resigned(m), "任务目录层级不安全: " + path_text(review("1-A")));
  }
  {
    SCOPED_TRACE("re-signed with a target in another task's folder");
    Json m = manifest;
    // This file exists, was made by the same run and lies under the root; it is refused only
    // because the entry's review folder is A's.
    m["entries"][0]["target"] = path_text(review("2-B") / "front.jpg");
    expect_refused(resigned(m), "撤销目标不在对应送审图目录内: " + path_text(review("2-B") / "front.jpg"));
  }
  {
    SCOPED_TRACE("re-signed with .. parts leading outside");
    Json m = manifest;
    const std::string escape = path_text(review("1-A")) + "/../../../outside/1-X/送审图";
    // Review folder and target move together, so they still agree with each other. secret.jpg also
    // has the recorded bytes, so the hash would match; the comparison with the root has to refuse
    // it.
    m["entries"][0]["review_dir"] = escape;
    m["entries"][0]["target"] = escape + "/secret.jpg";
    expect_refused(resigned(m), "送审图目录不在本次输出目录内: " + path_text(dir() / "outside" / "1-X" / kReview));
  }
  {
    SCOPED_TRACE("re-signed with a task folder that is not the review folder's parent");
    Json m = manifest;
    // 2-B is a task folder of this run, but not the parent of A's review folder, and the undo
    // would remove the folder named here.
    m["task_directories"][0]["task_dir"] = path_text(root() / "2-B");
    expect_refused(resigned(m), "父任务目录与清单不一致");
  }
  {
    SCOPED_TRACE("unknown state");
    Json m = manifest;
    m["state"] = "RUNNING";
    expect_refused(resigned(m), "撤销清单状态不可执行: RUNNING");
  }
}

// Whatever replaced a recorded copy after the run, undo deletes nothing but the file the run
// left, and never reaches through a link to anything outside the root.
TEST_F(UndoTest, ChangedReplacedOrMissingCopiesAreNeverDeleted) {
  // In the first case the size stays 10 bytes, so only the hash shows the change. The kept
  // front.jpg then holds the review folder in place although back.jpg is deleted. In the last case
  // nothing is left once back.jpg is gone, so the folder can go too.
  check_replaced({
      {"one byte changed, same size", [this] { write("out/1-A/送审图/front.jpg", "front of a"); },
       "skipped/target_modified", "skipped/not_empty", "skipped/not_empty"},
      {"file replaced by a folder",
       [this] {
         // The file must go first, because write creates a folder of the same name as the parent
         // of inner.jpg.
         fs::remove(review("1-A") / "front.jpg");
         write("out/1-A/送审图/front.jpg/inner.jpg", "front of A");
       },
       "skipped/target_is_not_file", "skipped/not_empty", "skipped/not_empty"},
      {"file gone", [this] { fs::remove(review("1-A") / "front.jpg"); }, "skipped/already_missing",
       "would_delete/review_dir", "deleted/review_dir"},
  });
}

// Links made with the POSIX host's symbolic links (fs::create_symlink).
TEST_F(UndoTest, LinksAreNeverFollowedOrDeleted) {
  check_replaced({
      {"file replaced by a link to an identical file outside the root",
       [this] {
         // Read through the link, the content equals the recorded copy, so the link itself has to
         // be noticed.
         fs::remove(review("1-A") / "front.jpg");
         fs::create_symlink(dir() / "outside" / kReview / "front.jpg", review("1-A") / "front.jpg");
       },
       "skipped/target_is_not_file", "skipped/not_empty", "skipped/not_empty"},
      {"review folder replaced by a link to a folder outside the root",
       [this] {
         // Here front.jpg is an ordinary file with the recorded bytes and only a folder above it
         // is a link. The expected "target_is_not_file" thus needs a check of the folders on the
         // way, not just of the last name.
         fs::remove_all(review("1-A"));
         fs::create_symlink(dir() / "outside" / kReview, review("1-A"));
       },
       "skipped/target_is_not_file", "skipped/not_directory", "skipped/not_directory"},
      {"task folder replaced by a link to a folder outside the root",
       [this] {
         // The link sits one level higher, and outside/ has a 送审图 folder of its own, so the whole
         // recorded path still resolves. The old folder is removed first because a link cannot be
         // made over an existing name.
         fs::remove_all(root() / "1-A");
         fs::create_symlink(dir() / "outside", root() / "1-A");
       },
       "skipped/target_is_not_file", "skipped/not_directory", "skipped/not_directory"},
  });
}

TEST_F(UndoTest, UnreadableCopyIsRecordedWithItsError) {
  write("out/1-A/送审图/front.jpg", "front");
  // The run reports two copies that cannot be hashed: folder.jpg is a folder and gone.jpg is never
  // created.
  fs::create_directories(review("1-A") / "folder.jpg");
  const Json run = {
      {"tasks", Json::array({Json{{"spu", "A"},
                                  {"review_dir", path_text(review("1-A"))},
                                  {"copied", Json::array({copy_entry(review("1-A") / "folder.jpg", "copied"),
                                                          copy_entry(review("1-A") / "gone.jpg", "copied")})}}})}};
  // Such copies do not stop the manifest; each entry keeps its error in record_error, with null as
  // the size of the folder.
  const Json manifest = create_undo_manifest(run, root(), manifest_path());
  EXPECT_EQ(manifest["entries"][0]["record_error"], "目标不是文件");
  EXPECT_TRUE(manifest["entries"][0]["recorded_size"].is_null());
  EXPECT_FALSE(manifest["entries"][1]["record_error"].get<std::string>().empty());
  // Without a recorded hash nothing proves that a file is still the run's copy, so both entries
  // are skipped.
  const Json result = execute_undo(manifest_path());
  EXPECT_EQ(statuses(result["items"]),
            (std::vector<std::string>{"skipped/no_recorded_hash", "skipped/no_recorded_hash"}));
}

}  // namespace
}  // namespace kelmar_sorter
