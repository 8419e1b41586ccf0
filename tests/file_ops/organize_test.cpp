/*
 * Runs organize_tasks on real files in a temporary directory and checks three results: the files
 * in each review folder, the JSON reports and the progress events. The fixture builds photos and
 * labels, and its helpers make the plan tasks and options that a test then bends to its case. A
 * run prepares the tasks, places fronts, marked images and labels, and then the backs; tests use
 * the progress callback or a commit hook to interfere between these stages. Output stays on disk
 * within a test, so a second call shows how a run treats what an earlier one left. The last tests
 * go through the command line and through damaged plans.
 */
#include "kelmar_sorter/file_ops/organize.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "file_ops/photo_fixture.hpp"
#include "kelmar_sorter/file_ops/marked_images.hpp"
#include "kelmar_sorter/file_ops/safe_copy.hpp"
#include "kelmar_sorter/file_ops/validation.hpp"
#include "kelmar_sorter/planning/output_folders.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::read_text;
using kelmar_test::write_photo;

// A photo folder with several day folders, names in every form, and a folder of brand labels.
class OrganizeTest : public kelmar_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    int seed = 0;
    // One counter runs through both loops, so no two files share a seed. Shot_5.JPG and shot_5.jpg
    // stay two files only on a case-sensitive file system, which the duplicate-name check needs.
    for (const char* name :
         {"day1/IMG_0001.jpg", "day1/IMG_0001-p.jpg", "day1/IMG_0002.jpg", "day1/IMG_0003.jpg", "day1/IMG_0003_P.jpg",
          "day1/IMG_0004.jpg", "day1/IMG_0005.jpg", "day 2/春季 款010.png", "day 2/春季 款010 p.png",
          "day 2/春季 款011.png", "day3/Shot_5.JPG", "day3/shot_5.jpg", "day3/notes.txt"}) {
      write_photo(photos() / name, ++seed);
    }
    for (const char* name : {"TRVO0003-15mm35mm.png", "TRVO0006-2.4mm11.9mm.png", "TRVO0001F-80mm40mm.png"}) {
      write_photo(dir() / "logos" / name, ++seed);
    }
  }
  fs::path photos() const { return dir() / "photos"; }
  fs::path out() const { return dir() / "output"; }

  // Builds a consistent task: sequence 1 and AA1 give row 2, folder name 1-AA1 and review folder
  // output/1-AA1/送审图. Tests that change one of these fields must change the others with it, unless
  // the mismatch is what they check. An empty image name leaves image_names empty.
  FolderTask task(long long sequence, const std::string& spu, const std::string& image_name,
                  const std::string& category = "卫衣") const {
    FolderTask t;
    t.record_id = "rec" + spu;
    t.index_row = sequence + 1;
    t.sequence = sequence;
    t.spu = spu;
    t.image_name = image_name;
    t.category = category;
    t.folder_name = std::to_string(sequence) + "-" + spu;
    t.target_root = out().string();
    t.review_dir = (out() / (std::to_string(sequence) + "-" + spu) / "送审图").string();
    t.record_ids = {t.record_id};
    if (!image_name.empty()) t.image_names = {image_name};
    // The test about taken sequence numbers sets this to false before it expects the run to find a
    // conflict.
    t.folder_conflict_checked = true;
    return t;
  }
  OrganizeOptions options(std::vector<Json>* events = nullptr) const {
    OrganizeOptions o;
    o.logo_root = dir() / "logos";
    // With generation off, the expected listings hold copied files only. skip_completed keeps its
    // default, under which a rerun skips a folder that is already complete.
    o.generate_marked_images = false;
    // The lambda keeps the pointer, so the vector must outlive the run. It appends without a lock
    // and so relies on being called one event at a time.
    if (events) o.progress_callback = [events](const Json& e) { events->push_back(e); };
    return o;
  }
  // A missing folder gives the same empty list as an empty one. Subfolders and dot files are
  // listed too, so leftovers show up. Sorting is needed because directory order is unspecified; it
  // goes by bytes, which puts IMG_0001-p.jpg before IMG_0001.jpg but IMG_0003.jpg before
  // IMG_0003_P.jpg.
  static std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::string> texts(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.get<std::string>());
    return out;
  }
};

TEST_F(OrganizeTest, FillsEveryReviewFolderAndReportsInPlanOrder) {
  // The tasks cover a front with marked twin and back, another category with two back candidates,
  // a name whose extension differs in case from the disk, a name that fits two files, and a task
  // with no image name.
  std::vector<FolderTask> tasks = {task(1, "AA1", "IMG_0001.jpg"), task(2, "BB2", "IMG_0003.jpg", "短裤"),
                                   task(3, "CC3", "春季 款010.PNG"), task(4, "DD4", "shot_5.jpg"), task(5, "EE5", "")};
  std::vector<Json> events;
  const Json result = organize_tasks(tasks, photos(), options(&events));
  const Json& reports = result.at("tasks");
  ASSERT_EQ(reports.size(), 5u);

  const fs::path a = out() / "1-AA1/送审图";
  EXPECT_EQ(files_in(a),
            (std::vector<std::string>{"IMG_0001-p.jpg", "IMG_0001.jpg", "IMG_0002.jpg", "TRVO0003-15mm35mm.png"}));
  EXPECT_EQ(read_text(a / "IMG_0002.jpg"), read_text(photos() / "day1/IMG_0002.jpg"));
  std::vector<std::string> copied;
  for (const auto& entry : reports[0].at("copied"))
    copied.push_back(fs::path(entry.at("target").get<std::string>()).filename());
  // The report lists the copies as front, marked image, label and back, unlike the sorted
  // directory listing above.
  EXPECT_EQ(copied,
            (std::vector<std::string>{"IMG_0001.jpg", "IMG_0001-p.jpg", "TRVO0003-15mm35mm.png", "IMG_0002.jpg"}));
  EXPECT_EQ(reports[0].at("logo_source"), (dir() / "logos/TRVO0003-15mm35mm.png").string());
  EXPECT_EQ(reports[0].at("front_count"), 1);
  EXPECT_EQ(reports[0].at("skipped"), false);
  EXPECT_FALSE(reports[0].contains("blocked"));
  EXPECT_TRUE(validate_review_dir(a, "卫衣").at("ready").get<bool>());

  // The second front takes IMG_0004 (IMG_0002 lies within 12 after the first front); the
  // nearest of IMG_0004 and IMG_0005 is chosen and the other named.
  const fs::path b = out() / "2-BB2/送审图";
  EXPECT_EQ(files_in(b),
            (std::vector<std::string>{"IMG_0003.jpg", "IMG_0003_P.jpg", "IMG_0004.jpg", "TRVO0006-2.4mm11.9mm.png"}));
  // The pattern photos differ everywhere from their marked twins: no label estimate.
  EXPECT_EQ(
      texts(reports[1].at("warnings")),
      (std::vector<std::string>{
          "P 图商标差分不够明确，已回退到品类规则", "按品类规则使用 下半身圆银标 商标: TRVO0006-2.4mm11.9mm.png",
          "IMG_0003.jpg 后面连续找到 2 张背面候选，未启用模型，已按文件名距离选择 IMG_0004.jpg，排除 IMG_0005.jpg"}));

  const fs::path c = out() / "3-CC3/送审图";
  // The plan says .PNG, yet the .png file is found and the copy keeps the name from the disk. A
  // space sorts before a dot, so the marked image comes first.
  EXPECT_EQ(files_in(c), (std::vector<std::string>{"TRVO0003-15mm35mm.png", "春季 款010 p.png", "春季 款010.png",
                                                   "春季 款011.png"}));

  // Letter-case twins are two files of one name: no front, no copies.
  EXPECT_EQ(texts(reports[3].at("warnings"))[0], "款式图文件重复: shot_5.jpg，共 2 个");
  // The label follows from the category, so it arrives even though no front does.
  EXPECT_EQ(files_in(out() / "4-DD4/送审图"), std::vector<std::string>{"TRVO0003-15mm35mm.png"});
  EXPECT_EQ(texts(reports[4].at("warnings"))[0], "钉钉款式图字段为空");

  // One scan event at 0, then preparation at 1 to 5, fronts and labels at 6 to 10, and backs at 11
  // to 15. Within a stage the index counts from 1, so event 10 carries index 5.
  ASSERT_EQ(events.size(), 1u + 5u + 5u + 5u);
  EXPECT_EQ(events[0], (Json{{"stage", "扫描素材索引"}, {"index", 0}, {"total", 5}, {"spu", ""}, {"folder_name", ""}}));
  EXPECT_EQ(events[1].at("stage"), "准备");
  EXPECT_EQ(events[6].at("stage"), "复制正面/P图/品牌标");
  EXPECT_EQ(events[10].at("index"), 5);
  // Backs are copied in parallel: one event per task as each finishes, counted in completion order.
  std::set<std::string> backs_reported;
  for (std::size_t i = 11; i < 16; ++i) {
    EXPECT_EQ(events[i].at("stage"), "选择背面图");
    EXPECT_EQ(events[i].at("index"), i - 10);
    EXPECT_EQ(events[i].at("total"), 5);
    backs_reported.insert(events[i].at("folder_name").get<std::string>());
  }
  // The set drops the completion order, which may vary between runs. Five different names from
  // five events prove that each task reported exactly once.
  EXPECT_EQ(backs_reported, (std::set<std::string>{"1-AA1", "2-BB2", "3-CC3", "4-DD4", "5-EE5"}));
}

TEST_F(OrganizeTest, BlockedTasksAreNotTouchedAndCompletedOnesAreSkipped) {
  std::vector<FolderTask> tasks = {task(1, "AA1", "IMG_0001.jpg"), task(2, "BB2", "IMG_0003.jpg")};
  fs::create_directories(out() / "1-ZZ9");  // sequence 1 is taken by another style
  tasks[0].folder_conflict_checked = false;
  tasks[1].folder_conflict_checked = false;
  std::vector<Json> events;
  Json result = organize_tasks(tasks, photos(), options(&events));
  // The run receives the tasks by reference and writes the conflict it finds back into them; the
  // same text is the only warning in the report.
  EXPECT_EQ(json_as_text(tasks[0].folder_conflict),
            "序号 1 已被其他款号文件夹占用：ZZ9。本款已阻止，未重命名或覆盖任何文件夹。");
  EXPECT_EQ(result.at("tasks")[0].at("blocked"), true);
  EXPECT_EQ(result.at("tasks")[0].at("skipped"), true);
  EXPECT_EQ(texts(result.at("tasks")[0].at("warnings")),
            std::vector<std::string>{json_as_text(tasks[0].folder_conflict)});
  EXPECT_FALSE(fs::exists(out() / "1-AA1"));
  std::vector<std::pair<std::string, int>> sequence;
  for (const auto& e : events)
    sequence.emplace_back(e.at("stage").get<std::string>() + " " + e.at("spu").get<std::string>(),
                          e.at("index").get<int>());
  // The blocked task still has its preparation event, but the later stages count only the tasks
  // that go on, so BB2 is index 2 in preparation and index 1 afterwards.
  EXPECT_EQ(sequence, (std::vector<std::pair<std::string, int>>{{"扫描素材索引 ", 0},
                                                                {"准备 AA1", 1},
                                                                {"准备 BB2", 2},
                                                                {"复制正面/P图/品牌标 BB2", 1},
                                                                {"选择背面图 BB2", 1}}));

  // A second run skips the complete folder; without skipping, files in place are identical.
  result = organize_tasks(tasks, photos(), options());
  EXPECT_EQ(texts(result.at("tasks")[1].at("warnings")), std::vector<std::string>{"已跳过：送审图已存在且校验齐全"});
  EXPECT_EQ(result.at("tasks")[1].at("front_count"), 1);
  OrganizeOptions again = options();
  again.skip_completed = false;
  result = organize_tasks(tasks, photos(), again);
  for (const auto& entry : result.at("tasks")[1].at("copied")) EXPECT_EQ(entry.at("status"), "already_identical");
  // Front, marked image, label and back are all still listed. Without this count the loop above
  // would also pass on an empty list.
  EXPECT_EQ(result.at("tasks")[1].at("copied").size(), 4u);
}

TEST_F(OrganizeTest, PowerCutDuringCopiesLeavesNoRealNameOnUnflushedContentAndARerunCompletes) {
  const std::map<std::string, std::vector<std::string>> complete = {
      {"1-AA1/送审图", {"IMG_0001-p.jpg", "IMG_0001.jpg", "IMG_0002.jpg", "TRVO0003-15mm35mm.png"}},
      {"2-BB2/送审图", {"IMG_0003.jpg", "IMG_0003_P.jpg", "IMG_0004.jpg", "TRVO0006-2.4mm11.9mm.png"}}};
  // Real names, and the temporary ones left beside them.
  const auto listing = [&](const fs::path& folder) {
    std::pair<std::vector<std::string>, std::size_t> seen;
    for (const auto& name : files_in(folder)) {
      if (name.starts_with(".") && name.ends_with(".tmp")) {
        ++seen.second;
      } else {
        seen.first.push_back(name);
      }
    }
    return seen;
  };
  struct Case {
    const char* dies_at;  // the step of the run's one commit (every copy: no model chooses the backs)
    bool named;           // whether the real names exist then
  };
  // The steps come in this order within the commit, so stopping at staged or synced must leave
  // temporary names only, and stopping at renamed must leave real names only.
  for (const Case& c : {Case{"staged", false}, Case{"synced", false}, Case{"renamed", true}}) {
    SCOPED_TRACE(c.dies_at);
    // The case before left both folders complete, and the run would skip them and never reach the
    // commit step.
    fs::remove_all(out());
    std::vector<FolderTask> tasks = {task(1, "AA1", "IMG_0001.jpg"), task(2, "BB2", "IMG_0003.jpg", "短裤")};
    // The hook is set in the child's copy of memory only, so the rerun in the parent goes through
    // undisturbed. Files the child wrote stay visible to the parent and show how far the commit
    // had got.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The process ends there as in a power cut: nothing after that step runs.
      _set_copy_commit_hook([&](std::string_view step) {
        // _exit runs no destructors and no exit handlers, so cleanup code cannot remove the
        // temporary files first, and the child never returns into the test framework.
        if (step == c.dies_at) ::_exit(0);
      });
      organize_tasks(tasks, photos(), options());
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 0 means the child ended inside the hook. If the named step never came, the run would
    // finish and the child would leave with 1.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const auto& [folder, names] : complete) {
      // Before the flush, only temporary names; after the renames, every real name, each holding
      // the source's bytes (checked after the rerun below, which keeps them as identical).
      const auto [real, temporary] = listing(out() / folder);
      EXPECT_EQ(real, c.named ? names : std::vector<std::string>{}) << folder;
      // Both folders must hold all four temporary files, eight in total, because one commit covers
      // the copies of every task and no rename may come before the last file is staged.
      EXPECT_EQ(temporary, c.named ? 0u : names.size()) << folder;
    }

    const Json result = organize_tasks(tasks, photos(), options());
    for (const auto& [folder, names] : complete) {
      const auto [real, temporary] = listing(out() / folder);
      // Only real names are compared. Temporary ones from the child may still lie beside them,
      // since a fresh one is left alone, as the test on half-written copies shows.
      EXPECT_EQ(real, names) << folder;
      EXPECT_TRUE(
          validate_review_dir(out() / folder, folder.starts_with("1") ? "卫衣" : "短裤").at("ready").get<bool>());
    }
    for (const auto& report : result.at("tasks")) {
      for (const auto& entry : report.at("copied")) {
        EXPECT_EQ(read_text(entry.at("target").get<std::string>()), read_text(entry.at("source").get<std::string>()));
      }
    }
  }
}

TEST_F(OrganizeTest, EmptyPlanAndMismatchedLabelsMovedAside) {
  std::vector<FolderTask> none;
  std::vector<Json> events;
  // With no tasks the run returns an empty list and does not even send the scan event.
  EXPECT_EQ(organize_tasks(none, photos(), options(&events)), (Json{{"tasks", Json::array()}}));
  EXPECT_TRUE(events.empty());

  std::vector<FolderTask> tasks = {task(1, "AA1", "IMG_0001.jpg")};
  const fs::path review = out() / "1-AA1/送审图";
  // TRVO0006 is the label for another category than this task's, so it must leave the review
  // folder, but as a backup and not by deletion.
  write_photo(review / "TRVO0006-old.png", 99);
  OrganizeOptions o = options();
  o.skip_completed = false;
  Json result = organize_tasks(tasks, photos(), o);
  EXPECT_TRUE(fs::exists(review / "_旧品牌标备份/TRVO0006-old.png"));
  EXPECT_EQ(texts(result.at("tasks")[0].at("warnings"))[1], "已备份不匹配的旧品牌标: TRVO0006-old.png");
  // A second wrong label arrives under a name the backup folder already holds. It gets a longer
  // name, so the first backup survives; the longer one sorts first because a hyphen comes before a
  // dot.
  write_photo(review / "TRVO0006-old.png", 98);
  organize_tasks(tasks, photos(), o);
  const auto backups = files_in(review / "_旧品牌标备份");
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups[0].rfind("TRVO0006-old-20", 0), 0u) << backups[0];
  EXPECT_FALSE(fs::exists(review / "TRVO0006-old.png"));
}

TEST_F(OrganizeTest, ADifferentFileInPlaceEndsTheCallWithoutOverwriting) {
  std::vector<FolderTask> tasks = {task(1, "AA1", "IMG_0001.jpg"), task(2, "BB2", "IMG_0003.jpg")};
  const fs::path review = out() / "2-BB2/送审图";
  // This is the name the front of BB2 has to take, with other content. Such a clash ends the call
  // with an exception, where a blocked task would only be reported.
  const auto foreign = write("output/2-BB2/送审图/IMG_0003.jpg", "operator's own file");
  try {
    organize_tasks(tasks, photos(), options());
    FAIL() << "expected FileExistsError";
  } catch (const FileExistsError& error) {
    EXPECT_EQ(std::string(error.what()), "目标已存在但内容不同: " + (review / "IMG_0003.jpg").string());
  }
  EXPECT_EQ(read_text(foreign), "operator's own file");
  // The other task's job ran to its end; nothing half-copied anywhere.
  EXPECT_TRUE(fs::exists(out() / "1-AA1/送审图/TRVO0003-15mm35mm.png"));
  // The listing includes dot files, so a temporary copy left by the failed task would be caught
  // here.
  for (const auto& name : files_in(review)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(OrganizeTest, VanishedSourcesAndUnwritableFoldersFail) {
  std::vector<FolderTask> tasks = {task(1, "AA1", "IMG_0001.jpg"), task(2, "BB2", "IMG_0003.jpg")};
  OrganizeOptions o = options();
  // The front disappears after preparation, before it is copied.
  o.progress_callback = [&](const Json& e) {
    // Index 2 is the last preparation event, so both fronts are already chosen and neither is
    // copied. A source that is gone at copy time throws, while one that merely changed gives a
    // warning in a later test.
    if (e.at("stage") == "准备" && e.at("index") == 2) fs::remove(photos() / "day1/IMG_0001.jpg");
  };
  EXPECT_THROW(organize_tasks(tasks, photos(), o), FileNotFoundError);
  // Not even the label of the failing task is left under its real name or a temporary one.
  EXPECT_EQ(files_in(out() / "1-AA1/送审图"), std::vector<std::string>{});

  std::vector<FolderTask> blocked_path = {task(3, "CC3", "IMG_0004.jpg")};
  write("not-a-folder", "file");
  // Root and review folder change together, so the task still agrees with itself and is not
  // blocked; the failure comes from the disk, where a plain file stands in place of the root
  // folder.
  blocked_path[0].target_root = (dir() / "not-a-folder").string();
  blocked_path[0].review_dir = (dir() / "not-a-folder/3-CC3/送审图").string();
  EXPECT_THROW(organize_tasks(blocked_path, photos(), options()), Error);
  EXPECT_EQ(read_text(dir() / "not-a-folder"), "file");
}

TEST_F(OrganizeTest, HalfWrittenCopiesOfAKilledRunAreRemovedByTheNextOne) {
  std::vector<FolderTask> tasks = {task(1, "AA1", "IMG_0001.jpg")};
  const fs::path review = out() / "1-AA1/送审图";
  // Temporary names are a dot, the target name, a dot, 32 characters and .tmp; both files here
  // follow that form and differ in age.
  const fs::path stale = review / (".IMG_0001.jpg." + std::string(32, 'c') + ".tmp");
  const fs::path fresh = review / (".IMG_0002.jpg." + std::string(32, 'd') + ".tmp");
  write("output/1-AA1/送审图/" + stale.filename().string(), "half");
  write("output/1-AA1/送审图/" + fresh.filename().string(), "being written");
  // Age decides: a file untouched for 30 minutes is removed, while a fresh one is kept because
  // another process could still be writing it.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(30));
  organize_tasks(tasks, photos(), options());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(review / "IMG_0001.jpg"));
}

TEST_F(OrganizeTest, GeneratesMarkedImagesAndCleansThemUpNextRun) {
  write_photo(dir() / "one-logo/TRVO0003-15mm35mm.png", 50, 80, 40);
  // IMG_0005 has no marked twin among the photos, so the run has to generate one from the front
  // and the label.
  std::vector<FolderTask> tasks = {task(1, "EE5", "IMG_0005.jpg")};
  OrganizeOptions o = options();
  o.logo_root = dir() / "one-logo";
  o.generate_marked_images = true;
  o.skip_completed = false;
  Json result = organize_tasks(tasks, photos(), o);
  const fs::path review = out() / "1-EE5/送审图";
  EXPECT_TRUE(fs::exists(review / "IMG_0005-p.jpg"));
  // The generated image takes the second place in the report, right after the front, where a
  // copied marked image would stand.
  EXPECT_EQ(result.at("tasks")[0].at("copied")[1].at("status"), "generated_marked");
  EXPECT_TRUE(fs::exists(review / GENERATED_MANIFEST));
  result = organize_tasks(tasks, photos(), o);
  // The second run finds the first one's image through the manifest, deletes it and makes it anew,
  // which is why the file exists again afterwards.
  EXPECT_EQ(texts(result.at("tasks")[0].at("warnings"))[0], "已清理上次自动生成的贴标图: IMG_0005-p.jpg");
  EXPECT_TRUE(fs::exists(review / "IMG_0005-p.jpg"));

  // A hand-made marked image under the generated name is used but never listed for deletion.
  fs::remove(review / GENERATED_MANIFEST);
  write("output/1-EE5/送审图/IMG_0005-p.jpg", "hand made");
  // Two runs are needed: if the first wrongly entered the hand-made file in the manifest, only the
  // second would delete it and so change its content.
  organize_tasks(tasks, photos(), o);
  organize_tasks(tasks, photos(), o);
  EXPECT_EQ(read_text(review / "IMG_0005-p.jpg"), "hand made");
}

TEST_F(OrganizeTest, UndecodableMarkedImageOnlyWarns) {
  write("photos/day1/IMG_0004-p.jpg", "not a jpeg");
  std::vector<FolderTask> tasks = {task(1, "DD4", "IMG_0004.jpg")};
  const Json result = organize_tasks(tasks, photos(), options());
  // An image that cannot be decoded gives the same warning as a pair without a clear label
  // difference, and the label then comes from the category. The file itself is still copied as it
  // is.
  EXPECT_EQ(texts(result.at("tasks")[0].at("warnings"))[0], "P 图商标差分不够明确，已回退到品类规则");
  EXPECT_TRUE(fs::exists(out() / "1-DD4/送审图/IMG_0004-p.jpg"));
}

TEST_F(OrganizeTest, CommandLineOrganizesByStyleImageAndValidates) {
  // The style image is a local file the download step copies; the match proves the front.
  const auto style = dir() / "table/style.jpg";
  fs::create_directories(style.parent_path());
  // The style image is a byte-for-byte copy of the front, so the match leaves no doubt.
  fs::copy_file(photos() / "day1/IMG_0001.jpg", style);
  TaskPlan plan;
  plan.created_at = "2025-01-01T00:00:00+00:00";
  plan.tasks = {task(7, "AA1", "IMG_0001.jpg")};
  plan.tasks[0].style_image_url = style.string();
  plan.tasks[0].style_image_urls = {style.string()};
  plan.save(dir() / "plan.json");
  // styles is a relative path, and the download is expected in the folder that holds this
  // configuration.
  write("config.ini",
        "[paths]\nrazuz_python_app = a\nrazuz_config = a/c.ini\nqueue_env = a/q.env\n"
        "local_index = i.xlsx\naudit_root = audit\nstyle_download_root = styles\n");
  auto run = kelmar_test::run_program({"--cli", "organize", "--config", (dir() / "config.ini").string(), "--plan",
                                       (dir() / "plan.json").string(), "--photo-root", photos().string(), "--logo-root",
                                       (dir() / "logos").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json result = parse_json_text(run.out);
  EXPECT_EQ(result.at("tasks")[0].at("front_count"), 1);
  EXPECT_EQ(result.at("tasks")[0].at("auto_branding_enabled"), false);
  EXPECT_EQ(files_in(dir() / "styles").size(), 1u);
  EXPECT_EQ(files_in(out() / "7-AA1/送审图"),
            (std::vector<std::string>{"IMG_0001-p.jpg", "IMG_0001.jpg", "IMG_0002.jpg", "TRVO0003-15mm35mm.png"}));

  // Validation reads the folders named in the plan, so it needs the files of the organize call
  // above and neither photos nor labels.
  run = kelmar_test::run_program({"--cli", "validate", "--plan", (dir() / "plan.json").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json validation = parse_json_text(run.out);
  EXPECT_EQ(validation.at("ready"), true);
  EXPECT_EQ(validation.at("tasks")[0].at("logo_check"), Json::object());
  // Without a plan the command ends with status 2.
  run = kelmar_test::run_program({"--cli", "validate"});
  EXPECT_EQ(run.status, 2);
}

}  // namespace
}  // namespace kelmar_sorter

namespace kelmar_sorter {
namespace {

// A front cut short after it was chosen (a card reader still writing, a sync client) is not
// copied half-written: the task says so and every other file still arrives.
TEST_F(OrganizeTest, AFrontThatChangesAfterItWasChosenIsNotCopied) {
  std::vector<FolderTask> tasks = {task(1, "AA1", "IMG_0001.jpg"), task(2, "BB2", "IMG_0003.jpg")};
  const fs::path front = photos() / "day1/IMG_0001.jpg";
  const std::string whole = read_file_bytes(front);
  OrganizeOptions o = options();
  o.progress_callback = [&](const Json& e) {
    // By the last preparation event the front of AA1 is chosen but not yet copied. Halving it then
    // keeps the path valid while the content no longer fits what was chosen.
    if (e.at("stage") == "准备" && e.at("index") == 2) write_file_bytes(front, whole.substr(0, whole.size() / 2));
  };
  const Json result = organize_tasks(tasks, photos(), o);
  const Json& first = result.at("tasks")[0];
  const auto warnings = texts(first.at("warnings"));
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "正面图素材在选定后已改变，未复制: " + front.string()), 1)
      << first.at("warnings");
  for (const auto& entry : first.at("copied")) EXPECT_NE(entry.at("source"), front.string());
  const auto names = files_in(out() / "1-AA1/送审图");
  EXPECT_EQ(std::count(names.begin(), names.end(), "IMG_0001.jpg"), 0);
  for (const auto& name : names) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  // With its front missing the folder counts as incomplete, so a later run does not skip it.
  EXPECT_FALSE(validate_review_dir(out() / "1-AA1/送审图").at("ready").get<bool>());
  EXPECT_TRUE(fs::exists(out() / "2-BB2/送审图/IMG_0003.jpg"));
  EXPECT_TRUE(fs::exists(out() / "2-BB2/送审图/IMG_0003_P.jpg"));
}

// Plans edited by hand or damaged: only a task whose review folder is its own receives files.
TEST_F(OrganizeTest, ReviewFoldersOutsideTheirOwnPlaceAreBlockedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::function<void(FolderTask&)> edit;
    std::string reason;
  };
  const std::string root = out().string();
  // The plan as the builder would have made it for this style number.
  const auto style_number = [&](const std::string& spu) {
    return [&, spu](FolderTask& t) {
      t.spu = spu;
      t.folder_name = "4-" + spu;
      t.review_dir = root + "/4-" + spu + "/送审图";
    };
  };
  // Each edit breaks one rule: the review folder must be exactly root, task folder, 送审图; the style
  // number holds no path separator; the folder name fits sequence and style number; a root is
  // given. The dot-dots case begins with the root as text, yet its three steps up lead out of 4-X,
  // then output, then the test directory, so comparing prefixes would not be enough.
  const std::vector<Case> cases = {
      {"relative escape", [](FolderTask& t) { t.review_dir = "../../x/送审图"; }, "不是输出根目录下的"},
      {"absolute elsewhere", [&](FolderTask& t) { t.review_dir = (dir() / "elsewhere/4-X/送审图").string(); },
       "不是输出根目录下的"},
      {"dot-dots inside", [&](FolderTask& t) { t.review_dir = root + "/4-X/../../../outside/送审图"; },
       "不是输出根目录下的"},
      {"task folder itself", [&](FolderTask& t) { t.review_dir = root + "/4-X"; }, "不是输出根目录下的"},
      {"review folder is ..", [&](FolderTask& t) { t.review_dir = root + "/4-X/送审图/.."; }, "不是输出根目录下的"},
      {"hostile style number", style_number("../../ESCAPE"), "含路径分隔符"},
      {"nested style number", style_number("/ABS/X"), "含路径分隔符"},
      {"folder name of another style",
       [&](FolderTask& t) {
         t.folder_name = "9-Y";
         t.review_dir = root + "/9-Y/送审图";
       },
       "与序号和款号"},
      {"no root", [](FolderTask& t) { t.target_root = ""; }, "缺少输出根目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without output, or the listing below would also show folders from the case
    // before.
    fs::remove_all(out());
    // The second task stays intact to prove that a bad task is blocked alone and does not end the
    // run.
    std::vector<FolderTask> tasks = {task(4, "X", "IMG_0004.jpg"), task(5, "GOOD", "IMG_0005.jpg")};
    c.edit(tasks[0]);
    const Json result = organize_tasks(tasks, photos(), options());
    const Json& blocked = result.at("tasks")[0];
    EXPECT_EQ(blocked.at("blocked"), true);
    EXPECT_EQ(blocked.at("copied"), Json::array());
    ASSERT_EQ(blocked.at("warnings").size(), 1u);
    EXPECT_NE(blocked.at("warnings")[0].get<std::string>().find(c.reason), std::string::npos)
        << blocked.at("warnings")[0];
    EXPECT_FALSE(result.at("tasks")[1].contains("blocked"));
    // The output root holds the good task's folder and nothing else; nothing appeared beside it.
    EXPECT_EQ(files_in(out()), std::vector<std::string>{"5-GOOD"});
    EXPECT_EQ(files_in(dir()), (std::vector<std::string>{"logos", "output", "photos"}));
  }
  FolderTask escaping = task(4, "X", "");
  escaping.review_dir = "../x";
  // Called directly, the check throws; inside a run the same kind of fault becomes a blocked
  // report with one warning.
  EXPECT_THROW(checked_review_dir(escaping), InvalidValueError);
  EXPECT_EQ(checked_review_dir(task(4, "X", "")), out() / "4-X/送审图");
}

}  // namespace
}  // namespace kelmar_sorter
