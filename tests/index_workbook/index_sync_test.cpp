/*
 * Runs sync_plan_to_index on real workbooks in a temporary folder and checks the returned JSON,
 * the cells read back and the names left in the folder. The fixture writes a small ledger, and
 * plan() builds four tasks from it that cover a kept manual value, a folder conflict and two new
 * rows. A call without the third argument is a preview and must leave the disk alone; with true it
 * checks the rows, makes a backup and then replaces the workbook through a temporary file. The
 * failure tests stop this sequence at different steps and check what remains. Some of them need
 * Linux features or privileges and skip themselves where these are missing.
 */
#include "kelmar_sorter/index_workbook/index_sync.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "kelmar_sorter/index_workbook/plan_builder.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "workbook_fixtures.hpp"

namespace kelmar_sorter {
namespace {

namespace fs = std::filesystem;
using kelmar_test::make_workbook;
using kelmar_test::names_in;
using kelmar_test::read_part;
using kelmar_test::read_workbook;
using kelmar_test::source_record;

// Headers over A–L, two styled rows, a hand-filled 品类 on the next free row, a second sheet.
Json ledger_layout() {
  const Json n = nullptr;
  Json styles = Json::object();
  // Rows 2 and 3 get different formats, so a new row that copied from the wrong one would be
  // noticed.
  for (const char* col : {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"}) {
    styles[std::string(col) + "2"] = {{"fill", "FFFF00"}};
    styles[std::string(col) + "3"] = {{"bold", true}, {"number_format", "0.00"}};
  }
  Json layout = Json::object();
  // Row 4 has a category but no style number, so it still counts as free and the first new style
  // lands there. J2 holds an old root folder, which the sync overwrites, unlike the category in
  // D2.
  layout["sheets"] = Json::array({{{"name", "Sheet1"},
                                   {"rows",
                                    {{"序号", "款号", "图片", "品类", "E", "F", "G", "H", "I", "J", "K", "L"},
                                     {1, "A1", "a.jpg", "T恤", n, n, n, n, n, "/old/"},
                                     {2, "B2", n, "裤"},
                                     {n, n, n, "手填"}}},
                                   {"styles", styles}},
                                  {{"name", "Other"}, {"rows", {{"keep", 1}}}}});
  return layout;
}

// Sets the immutable flag so that even root cannot replace the file; cleared on scope exit.
class ImmutableFile {
 public:
  explicit ImmutableFile(const fs::path& path) : path_(path) { ok_ = set(true); }
  ~ImmutableFile() {
    // Clears the flag just when this object set it. An immutable file cannot be deleted, so a flag
    // left on would block removal of the temporary folder.
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    // Read-only access is enough for the flag calls, and an immutable file could not be opened for
    // writing when the flag has to be cleared.
    const int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // Runs only if the flags could be read; otherwise the zero in flags would wipe the file's
    // other flags.
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  fs::path path_;
  bool ok_ = false;
};

class IndexSync : public kelmar_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    book_ = dir() / "ledger" / "index.xlsx";
    fs::create_directories(book_.parent_path());
    make_workbook(book_, ledger_layout());
    root_ = dir() / "out";
    fs::create_directories(root_ / "9-B2");  // B2's sequence is 2: its folder conflicts
  }
  // Reads book_ anew on each call, so after an apply it would see the new rows; tests that need
  // one plan twice keep a copy. The tasks follow the input order: A1 in row 2, B2 in row 3, then
  // NEW in row 4 and NEW2 in row 5 with the sequences 3 and 4. Tests rely on this when they change
  // tasks[2] or tasks[3].
  TaskPlan plan() const {
    return build_plan({source_record("A1", "A.JPG", "t恤"), source_record("b2", "", ""),
                       source_record("new", "n.jpg", "上衣"), source_record("NEW2", "m.jpg", "鞋")},
                      book_, root_.string() + "/");
  }
  // The apply stops with the text for a workbook that cannot be replaced.
  void expect_held_open_refusal() const {
    try {
      sync_plan_to_index(plan(), book_, true);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
      // The whole text is compared, path included; an immutable workbook and a read-only one must
      // give the same message.
      EXPECT_EQ(std::string(error.what()),
                "本地表格可能正被 Excel 打开，无法直接写回原文件；请关闭表格后重试：" + book_.string());
    }
  }
  fs::path book_;
  fs::path root_;
};

TEST_F(IndexSync, PreviewReportsWithoutTouchingTheWorkbook) {
  const std::string before = read_file_bytes(book_);
  const auto mtime = fs::last_write_time(book_);
  const Json result = sync_plan_to_index(plan(), book_);
  EXPECT_EQ(result["workbook"], book_.string());
  EXPECT_EQ(result["apply"], false);
  EXPECT_FALSE(result.contains("backup"));
  // The three are A1's category, B2's folder and the category already typed into row 4. ASSERT,
  // because the checks below index into the list.
  ASSERT_EQ(result["warnings"].size(), 3u);
  // The image name differs only in letter case: no warning; the category does give one.
  EXPECT_EQ(result["warnings"][0],
            Json::parse(R"({"row": 2, "spu": "A1", "field": "品类", "current": "T恤", "wanted": "t恤",
                           "action": "kept_current", "message": "本地表第 2 行 A1 的品类已有人工值，已保留: T恤"})"));
  EXPECT_EQ(result["warnings"][1]["field"], "汇总款号");
  EXPECT_EQ(result["warnings"][1]["action"], "blocked_folder_conflict");
  // The wanted folder name is sequence, dash and style number; the existing 9-B2 carries the same
  // style under another sequence.
  EXPECT_EQ(result["warnings"][1]["wanted"], "2-B2");
  EXPECT_EQ(result["warnings"][2]["row"], 4);
  EXPECT_EQ(result["warnings"][2]["current"], "手填");
  std::vector<Json> rows;
  for (const auto& row : result["rows"]) rows.push_back(row["spu"]);
  // B2 is blocked, so it gets a warning but no entry among the rows.
  EXPECT_EQ(rows, (std::vector<Json>{"A1", "NEW", "NEW2"}));
  // The sequence continues after the 1 and 2 in the ledger. The row counts as not existing
  // although its category is filled, since it has no style number.
  EXPECT_EQ(result["rows"][1], Json::parse(R"({"row": 4, "sequence": 3, "spu": "NEW", "image": "n.jpg",
                                               "category": "上衣", "existing": false})"));
  EXPECT_EQ(read_file_bytes(book_), before);
  EXPECT_EQ(fs::last_write_time(book_), mtime);
  EXPECT_EQ(names_in(book_.parent_path()), std::vector<std::string>{"index.xlsx"});
}

TEST_F(IndexSync, ApplyWritesRowsKeepsManualValuesAndBacksUp) {
  const std::string before = read_file_bytes(book_);
  const Json original = read_workbook(book_);
  // Kept in a variable because the same plan is applied a second time at the end.
  const TaskPlan tasks = plan();
  const Json result = sync_plan_to_index(tasks, book_, true);
  EXPECT_EQ(result["saved"], true);
  const fs::path backup = result["backup"].get<std::string>();
  EXPECT_EQ(read_file_bytes(backup), before);
  EXPECT_TRUE(backup.filename().string().starts_with("index.backup-"));
  // The time in the name varies from run to run, so just its length is checked.
  EXPECT_EQ(backup.filename().string().size(), std::string("index.backup-20250101-000000.xlsx").size());
  EXPECT_EQ(names_in(book_.parent_path()).size(), 2u);  // the workbook and its backup, no temporary file

  const Json after = read_workbook(book_);
  const Json& cells = after["Sheet1"]["cells"];
  const std::string root = root_.string() + "/";
  // Row 3 is left out because it belongs to the blocked B2.
  for (int row : {2, 4, 5}) {
    SCOPED_TRACE(row);
    const std::string r = std::to_string(row);
    // A cell reads back as type, value and format index. For row 4 the formula in H joins 3, - and
    // NEW to 3-NEW, and L puts the root in front and /送审图 behind, which gives the review folder.
    EXPECT_EQ(cells["H" + r][1], "=A" + r + "&I" + r + "&B" + r);
    EXPECT_EQ(cells["I" + r][1], "-");
    EXPECT_EQ(cells["J" + r][1], root);
    EXPECT_EQ(cells["K" + r][1], "/送审图");
    EXPECT_EQ(cells["L" + r][1], "=J" + r + "&H" + r + "&K" + r);
  }
  EXPECT_EQ(cells["D2"][1], "T恤");  // kept
  // The type matters: the sequence must be stored as a number, not as text.
  EXPECT_EQ(cells["A4"], Json::array({"int", "3", cells["A4"][2]}));
  EXPECT_EQ(cells["B4"][1], "NEW");
  EXPECT_EQ(cells["C4"][1], "n.jpg");
  EXPECT_EQ(cells["D4"][1], "手填");  // kept
  EXPECT_EQ(cells["A5"][1], "4");
  EXPECT_EQ(cells["D5"][1], "鞋");
  // New rows take the formats of the row above.
  for (const char* col : {"A", "B", "C", "D", "E", "H", "L"}) {
    SCOPED_TRACE(col);
    // Row 5 is compared with row 3 too: its neighbour above is itself new and passes the same
    // format on. E has no value in the new rows but takes the format all the same.
    EXPECT_EQ(cells[std::string(col) + "4"][2], original["Sheet1"]["cells"][std::string(col) + "3"][2]);
    EXPECT_EQ(cells[std::string(col) + "5"][2], original["Sheet1"]["cells"][std::string(col) + "3"][2]);
  }
  // The blocked style's row is untouched.
  EXPECT_EQ(cells["H3"][0], "NoneType");
  // The backup equals the old file, so it serves as the reference: the other sheet and the style
  // table must come through byte for byte.
  EXPECT_EQ(read_part(book_, "xl/worksheets/sheet2.xml"), read_part(backup, "xl/worksheets/sheet2.xml"));
  EXPECT_EQ(read_part(book_, "xl/styles.xml"), read_part(backup, "xl/styles.xml"));

  // The same plan again changes nothing.
  const Json again = sync_plan_to_index(tasks, book_, true);
  EXPECT_EQ(read_workbook(book_), after);
  EXPECT_EQ(again["warnings"], result["warnings"]);
}

TEST_F(IndexSync, ReviewFolderThatIsNotTheTasksOwnIsBlockedLikeAConflict) {
  TaskPlan tasks = plan();
  // The folder name 3-NEW is right; what is wrong is its parent, which is not the plan's output
  // root.
  tasks.tasks[2].review_dir = (dir() / "elsewhere/3-NEW/送审图").string();
  const Json result = sync_plan_to_index(tasks, book_, true);
  std::vector<std::string> actions;
  for (const auto& warning : result["warnings"]) actions.push_back(warning["action"]);
  // NEW's warning about the kept category is gone: a blocked task gets the one warning for its
  // folder, and its cells are not compared.
  EXPECT_EQ(actions, (std::vector<std::string>{"kept_current", "blocked_folder_conflict", "blocked_unsafe_path"}));
  EXPECT_EQ(result["warnings"][2]["spu"], "NEW");
  EXPECT_NE(result["warnings"][2]["message"].get<std::string>().find("不是输出根目录下的"), std::string::npos);
  const Json cells = read_workbook(book_)["Sheet1"]["cells"];
  EXPECT_EQ(cells["D4"][1], "手填");  // the blocked style's row keeps what it held
  // J4 may be absent or present but empty. The contains test comes first so that a missing key is
  // never looked up.
  EXPECT_FALSE(cells.contains("J4") && cells["J4"][0] != "NoneType") << cells["J4"];
  // A blocked task does not stop the others, and NEW2 keeps its row 5 instead of moving up.
  EXPECT_EQ(cells["B5"][1], "NEW2");
}

TEST_F(IndexSync, RowChecksStopBeforeAnythingIsWritten) {
  TaskPlan tasks = plan();
  struct Case {
    std::string name;
    std::function<void(TaskPlan&)> change;
    std::string message;
  };
  // The first case points NEW at B2's row. The second claims that NEW2 already had row 5, which is
  // empty, as if someone had cleared it after the plan was built.
  const std::vector<Case> cases = {
      {"row of another style", [](TaskPlan& p) { p.tasks[2].index_row = 3; }, "本地表第 3 行已被其他款号占用: B2"},
      {"existing row cleared", [](TaskPlan& p) { p.tasks[3].existing_index_row = true; },
       "本地表第 5 行没有款号，已停止写回，避免破坏人工表顺序"},
  };
  const std::string before = read_file_bytes(book_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy, so the first change does not leak into the second.
    TaskPlan changed = tasks;
    c.change(changed);
    try {
      sync_plan_to_index(changed, book_, true);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    // A1 comes earlier in the plan and is valid, yet nothing of it is written: one bad row stops
    // the whole apply, before the backup.
    EXPECT_EQ(read_file_bytes(book_), before);
    EXPECT_EQ(names_in(book_.parent_path()), std::vector<std::string>{"index.xlsx"});
  }
}

TEST_F(IndexSync, WorkbookThatCannotBeReplacedKeepsItsContent) {
  const std::string before = read_file_bytes(book_);
  // Must live until the end of the test; reading the workbook still works while the flag is set.
  ImmutableFile lock(book_);
  if (!lock.ok()) GTEST_SKIP() << "the file system does not support the immutable flag";
  expect_held_open_refusal();
  EXPECT_EQ(read_file_bytes(book_), before);
  // The checks by position expect sorted names: index.backup- comes before index.xlsx.
  const auto names = names_in(book_.parent_path());
  ASSERT_EQ(names.size(), 2u);  // the backup stays, the temporary file does not
  EXPECT_TRUE(names[0].starts_with("index.backup-")) << names[0];
  EXPECT_EQ(names[1], "index.xlsx");
}

TEST_F(IndexSync, TheReplacementKeepsModeOwnerAndGroupAndAReadOnlyWorkbookIsRefused) {
  // Shared through its group with another user: so it stays.
  ASSERT_EQ(::chmod(book_.c_str(), 0660), 0);
  // Giving a file to another user needs privileges, so the owner and group are checked only if
  // this call succeeded.
  const bool privileged = ::chown(book_.c_str(), 4321, 4322) == 0;
  sync_plan_to_index(plan(), book_, true);
  struct stat info {};
  ASSERT_EQ(::stat(book_.c_str(), &info), 0);
  // The mask removes the file type bits from st_mode. A replacement is a new file, so without
  // copying the mode it would get default permissions.
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  if (privileged) {
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
  }

  // Made read-only by its owner: refused before any backup, whoever runs the program.
  make_workbook(book_, ledger_layout());
  ASSERT_EQ(::chmod(book_.c_str(), 0444), 0);
  const std::string before = read_file_bytes(book_);
  // The first apply left its backup here, so the listing is compared as a whole instead of by
  // count.
  const auto names = names_in(book_.parent_path());
  // Root may write to a file of mode 0444, so the refusal cannot depend on a failed write.
  expect_held_open_refusal();
  EXPECT_EQ(read_file_bytes(book_), before);
  EXPECT_EQ(names_in(book_.parent_path()), names);
}

// On a full disk the backup fails with the disk's own reason, leaves no partial copy, and the
// workbook is not touched.
TEST_F(IndexSync, ABackupOnAFullDiskSaysSo) {
  const fs::path disk = dir() / "small-disk";
  fs::create_directories(disk);
  // Rounds up to whole pages and leaves one spare: a workbook of 9000 bytes takes 3 pages, so the
  // disk gets 4, or 16384 bytes. The copy fits, and a backup needing more than the spare page can
  // start but not finish.
  const std::size_t pages = (fs::file_size(book_) + 4095) / 4096;
  const std::string options = "size=" + std::to_string((pages + 1) * 4096);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  // The destructor also runs when the test ends early, so the disk is unmounted before the
  // temporary folder is removed.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount(at.c_str()); }
  } unmount{disk};
  const fs::path book = disk / "index.xlsx";
  fs::copy_file(book_, book);
  const std::string before = read_file_bytes(book);
  try {
    // The plan comes from book_, but the target is the copy on the small disk; both have the same
    // content, so the rows agree.
    sync_plan_to_index(plan(), book, true);
    ADD_FAILURE() << "no error";
  } catch (const IoError& error) {
    // Compared with the system's own text for ENOSPC, so the check does not depend on its wording.
    EXPECT_NE(std::string(error.what()).find(std::strerror(ENOSPC)), std::string::npos) << error.what();
  }
  EXPECT_EQ(read_file_bytes(book), before);
  EXPECT_EQ(names_in(disk), std::vector<std::string>{"index.xlsx"});
}

// A temporary file of a killed save is removed by the next save once it is old enough; a young
// one (a save still running) and files of other names stay.
TEST_F(IndexSync, LeftoverTemporaryFilesOfAKilledSaveAreRemoved) {
  const fs::path folder = book_.parent_path();
  const std::string hex(32, 'a');
  // A temporary name is a dot, the workbook's name, 32 hex digits and .tmp.xlsx. The other two
  // files miss that pattern: .notes.tmp has no digits, and other.<hex>.tmp has them behind another
  // name.
  const fs::path old_temp = folder / (".index.xlsx." + hex + ".tmp.xlsx");
  const fs::path young_temp = folder / (".index.xlsx." + std::string(32, 'b') + ".tmp.xlsx");
  for (const auto& name : {old_temp, young_temp, folder / ".notes.tmp", folder / ("other." + hex + ".tmp")}) {
    write_file_bytes(name, "partial");
  }
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // young_temp is left out and keeps its current time. The two foreign files are aged as well, so
  // their names alone must save them.
  for (const auto& name : {old_temp, folder / ".notes.tmp", folder / ("other." + hex + ".tmp")}) {
    fs::last_write_time(name, an_hour_ago);
  }
  sync_plan_to_index(plan(), book_, true);
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(young_temp));
  EXPECT_TRUE(fs::exists(folder / ".notes.tmp"));
  EXPECT_TRUE(fs::exists(folder / ("other." + hex + ".tmp")));
}

TEST_F(IndexSync, FirstDataRowCopiesNoFormatAndEmptyReviewNameFallsBack) {
  Json layout = Json::object();
  Json header_styles = Json::object();
  // H1 gets a format though it has no heading, so that H2 below could show a format wrongly copied
  // from the header.
  for (const char* col : {"A1", "B1", "H1"}) header_styles[col] = {{"bold", true}};
  layout["sheets"] =
      Json::array({{{"name", "Sheet1"}, {"rows", {{"序号", "款号", "图片", "品类"}}}, {"styles", header_styles}}});
  const auto book = dir() / "fresh.xlsx";
  make_workbook(book, layout);
  TaskPlan tasks = build_plan({source_record("X", "x.jpg", "c")}, book, "D:\\root\\", "送审图");
  ASSERT_EQ(tasks.tasks[0].index_row, 2);
  // With a slash at the end the last part of the path is empty; K2 must then fall back to /送审图
  // instead of a bare slash.
  tasks.tasks[0].review_dir = tasks.tasks[0].review_dir_text() + "/";
  sync_plan_to_index(tasks, book, true);
  const Json cells = read_workbook(book)["Sheet1"]["cells"];
  // Format index 0 is the default: the row above is the header, and its bold must not spread into
  // the data.
  EXPECT_EQ(cells["A2"][2], 0);
  EXPECT_EQ(cells["H2"][2], 0);
  // The backslash that ended the root is replaced by a slash, while the one inside the path stays.
  EXPECT_EQ(cells["J2"][1], "D:\\root/");
  EXPECT_EQ(cells["K2"][1], "/送审图");
}

TEST(IndexSyncValues, SameManualValue) {
  // Image names are compared without outer spaces and letter case; categories are case-sensitive,
  // and a blank one equals an empty one.
  EXPECT_TRUE(_same_manual_value("图片", " A.JPG ", "a.jpg"));
  EXPECT_FALSE(_same_manual_value("品类", "T恤", "t恤"));
  EXPECT_TRUE(_same_manual_value("品类", "", " "));
  EXPECT_FALSE(_same_manual_value("图片", "", "a"));
  // Needs full case folding, which turns ß into ss; plain lowering would leave strasse and straße
  // different.
  EXPECT_TRUE(_same_manual_value("图片", "STRASSE", "straße"));
}

}  // namespace
}  // namespace kelmar_sorter
