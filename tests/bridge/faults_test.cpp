// Faults during the long operations: the table failing part-way through a commit, a photo gone
// between matching and organizing, a second operation while one runs, and the thumbnails' limits.
#include <atomic>
#include <fstream>
#include <thread>

#include "bridge/road_fixture.hpp"
#include "file_ops/photo_fixture.hpp"
#include "kelmar_sorter/support/clock.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/windows_paths.hpp"

namespace kelmar_test {
namespace {

// Most significant byte first, as PNG stores its numbers: 13000 is 0x32C8 and becomes 00 00 32 C8.
// The braces list four chars, so zero bytes stay in the string and its length is always 4.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A chunk is length, type, data, CRC. The length counts the data alone, while the CRC runs over
// type and data; a decoder that checks either would reject the file early, before the size limits
// under test came into play.
std::string png_chunk(const std::string& type, const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : type + data) {
    crc ^= static_cast<unsigned char>(c);
    // One bit per round: `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise,
    // so the polynomial is mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(~crc);
}

class FaultTest : public RoadTest {
 protected:
  // The clock is set through a free function and would outlast the test that set it. Resetting it
  // also drops a pause recorder that refers to a vector local to the test body.
  void TearDown() override {
    kelmar_sorter::set_test_clock({});
    RoadTest::TearDown();
  }
  // Workflow, the missing back added, approval: ready for a writeback.
  Json ready_for_writeback() {
    through_workflow();
    const fs::path extra = dir() / "extra/IMG_0302.jpg";
    fs::create_directories(extra.parent_path());
    fs::copy_file(photos() / "dayA/IMG_0102.jpg", extra);
    // The scripted chooser takes its answer from this queue, and an empty queue means cancel, so
    // the path has to be pushed before `add_review_files` opens the chooser.
    desktop_->window_answers.push_back({path_text(extra)});
    EXPECT_EQ(call("add_review_files", Json::array({"C3"}))["ok"], true);
    return call("approve_missing_review");
  }
};

TEST_F(FaultTest, TableFailingPartWayThroughACommit) {
  std::vector<double> pauses;
  // The empty first argument sets no clock of its own; the second receives each pause in seconds
  // and only notes it, so the retry can be counted below.
  kelmar_sorter::set_test_clock({}, [&pauses](double seconds) { pauses.push_back(seconds); });
  ready_for_writeback();
  // A1: one transient failure, then written. B2: refused for good. C3: written.
  queue_dws("aitable record update", Json::array({Json{{"exit", 1}, {"stderr", "gateway timeout"}}, Json::object(),
                                                  Json{{"exit", 1}, {"stderr", "invalid value for field"}}}));
  const Json s = run("write_dingtalk_paths");
  // Two of three: A1 after its retry, and C3. The refused B2 is counted in `failed_count`, yet the
  // writeback still ends as completed.
  EXPECT_EQ(s["message"], "钉钉写回完成：2 条");
  EXPECT_EQ(s["writeback"]["completed"], true);
  EXPECT_EQ(s["writeback"]["prepared"], false);
  EXPECT_EQ(s["writeback"]["armed"], false);
  EXPECT_EQ(s["writeback"]["result"]["failed_count"], 1);
  // A single pause belongs to A1's retry. A second one would mean that B2's refusal was treated as
  // transient and tried again.
  EXPECT_EQ(pauses.size(), 1u);
  const Json records = table()["records"];
  EXPECT_EQ(records["recA1"]["平铺图路径"], path_text(review_dir("2-A1")));
  EXPECT_FALSE(records["recB2"].contains("平铺图路径"));
  EXPECT_EQ(records["recC3"]["平铺图路径"], path_text(review_dir("4-C3")));
  std::map<std::string, std::string> row_states;
  for (const auto& row : s["writeback"]["result"]["results"]) row_states[row["spu"]] = row["status"];
  // Statuses are compared with each other, not with fixed words: the retried A1 must end like C3,
  // which went through at once, and unlike B2.
  EXPECT_NE(row_states["A1"], row_states["B2"]);
  EXPECT_EQ(row_states["A1"], row_states["C3"]);
}

TEST_F(FaultTest, ExpiredManifestFailsTheCommitAndStaysPrepared) {
  ready_for_writeback();
  Json s = run("prepare_writeback_manifest");
  const Json prepared = s["writeback"];
  call("set_writeback_armed", Json::array({true}));
  // The time is computed once and captured by value, so the clock stands still three hours ahead
  // for the whole commit.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(3);
  kelmar_sorter::set_test_clock([later] { return later; });
  // `ok` says only that the operation was started. The expiry shows up in the state once the
  // operation has ended, hence the wait before the checks.
  EXPECT_EQ(call("commit_writeback_manifest", Json::array({prepared["confirmation"], true}))["ok"], true);
  s = wait_idle();
  EXPECT_EQ(s["message"], "操作失败");
  EXPECT_FALSE(s["error"].get<std::string>().empty());
  // The expected state is the one from before arming with just `armed` changed, so the comparison
  // catches a failed commit that disarms, clears or otherwise alters the prepared manifest.
  Json expected = prepared;
  expected["armed"] = true;
  EXPECT_EQ(s["writeback"], expected);
  EXPECT_FALSE(table()["records"]["recA1"].contains("平铺图路径"));
}

TEST_F(FaultTest, OneClickWritesTheWorkbookThenTheTable) {
  ready_for_writeback();
  // No prepare, arm or confirmation call comes first: this one operation does both writes, and the
  // state is left disarmed afterwards.
  const Json s = run("one_click_writeback");
  EXPECT_EQ(s["message"], "一键回写完成：本地表格 3 行；钉钉写入 3 条");
  EXPECT_EQ(s["local_writeback"]["count"], 3);
  EXPECT_EQ(s["writeback"]["enabled"], true);
  EXPECT_EQ(s["writeback"]["armed"], false);
  EXPECT_EQ(table()["records"]["recB2"]["平铺图路径"], path_text(review_dir("3-B2")));
}

TEST_F(FaultTest, PhotoRemovedBetweenMatchingAndOrganizing) {
  refresh_and_match();
  const Json before = state();
  // The photo goes after the match has recorded it and before the workflow uses it, so the plan is
  // built on a file that no longer exists.
  fs::remove(photos() / "dayB/IMG_0201.jpg");
  call("start_selected_workflow");
  const Json s = wait_idle();
  // Whatever the organizer made of it, nothing claims the missing front was placed.
  EXPECT_FALSE(fs::exists(review_dir("3-B2") / "IMG_0201.jpg"));
  // Two outcomes are accepted: the whole operation fails, leaving no ready plan and the undo state
  // untouched, or it finishes and the task lacking its front is reported as not ready.
  if (s["message"] == "操作失败") {
    EXPECT_FALSE(s["plan_ready"]);
    EXPECT_EQ(s["undo"], before["undo"]);
    EXPECT_TRUE(fs::exists(audit() / "plan-latest.json"));  // the plan saved before the failing step stays
  } else {
    EXPECT_EQ(s["tasks"][1]["validation"]["ready"], false);
    EXPECT_FALSE(s["validation_ready"]);
  }
}

TEST_F(FaultTest, SecondOperationWhileOneRunsIsRefused) {
  ready_for_writeback();
  // The delayed answer keeps the write busy for 1.5 seconds, long enough for the four calls below
  // to meet a running operation.
  queue_dws("aitable record get", Json::array({Json{{"sleep", 1.5}}}));
  EXPECT_EQ(call("write_dingtalk_paths")["ok"], true);
  for (const char* name : {"start_selected_workflow", "organize", "write_local_index", "prepare_writeback_manifest"}) {
    EXPECT_EQ(call(name), Json({{"ok", false}, {"message", "已有任务正在执行，请稍候。"}})) << name;
  }
  // The refused calls must not replace the name of the running operation, nor disturb it: it still
  // writes its three rows.
  EXPECT_EQ(state()["operation"], "write_dingtalk_paths");
  const Json s = wait_idle();
  EXPECT_EQ(s["message"], "钉钉写回完成：3 条");
}

TEST_F(FaultTest, ThumbnailsOnlyForFilesTheBridgeListed) {
  Json s = refresh_and_match();
  const fs::path photo = photos() / "dayA/IMG_0101.jpg";
  const Json first = call("get_thumbnail", Json::array({path_text(photo), 32}));
  ASSERT_EQ(first["ok"], true) << first.dump();
  // A JPEG begins with the bytes FF D8 FF, which are "/9j/" in base64, so the prefix checks the
  // content as well as the declared type.
  EXPECT_EQ(first["data_url"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  EXPECT_EQ(call("get_thumbnail", Json::array({path_text(photo), 32})), first);
  const fs::path style_image = s["auto_match_details"][0]["style_image_path"].get<std::string>();
  EXPECT_EQ(call("get_thumbnail", Json::array({path_text(style_image)}))["ok"], true);

  fs::create_directories(dir() / "secret");
  write("secret/IMG_0666.jpg", kelmar_sorter::read_file_bytes(photo));
  fs::create_symlink(dir() / "secret/IMG_0666.jpg", photos() / "dayA/IMG_0103.jpg");
  fs::create_directory_symlink(dir() / "secret", style_image.parent_path() / "linked");
  fs::create_directory_symlink(dir() / "secret", photos() / "linked");
  // Saving the paths comes after the links are made and before IMG_0104 is written, so the links
  // had their chance to be listed and the late photo did not.
  call("save_paths", Json::array({Json{{"photo_root", path_text(photos())}, {"logo_root", path_text(logos())}}}));
  write("photos/dayA/IMG_0104.jpg", kelmar_sorter::read_file_bytes(photo));  // after the scan: not listed
  // The first path leads to a listed photo by another spelling and is refused all the same. The
  // rest are relative, outside the folders, not pictures, reached through a link, too new, or a
  // folder.
  for (const std::string& path :
       {path_text(photos() / "dayA/../dayA/IMG_0101.jpg"), std::string("dayA/IMG_0101.jpg"),
        path_text(dir() / "secret/IMG_0666.jpg"), path_text(workbook()), std::string("/etc/passwd"),
        path_text(photos() / "dayA/IMG_0103.jpg"), path_text(photos() / "linked/IMG_0666.jpg"),
        path_text(style_image.parent_path() / "linked/IMG_0666.jpg"),
        path_text(style_image.parent_path() / "../style-images/x.jpg"), path_text(photos() / "dayA/IMG_0104.jpg"),
        path_text(photos())}) {
    const Json answer = call("get_thumbnail", Json::array({path, 32}));
    EXPECT_EQ(answer, Json({{"ok", false}, {"message", "只能预览软件列出的图片"}, {"data_url", ""}})) << path;
  }
  // The plan's review folders are listed once a plan exists.
  run("start_selected_workflow");
  EXPECT_EQ(call("get_thumbnail", Json::array({path_text(review_dir("2-A1") / "IMG_0102.jpg"), 32}))["ok"], true);
}

// A listed photo swapped for a link to another file while previews are asked for: no answer may
// show the other file.
TEST_F(FaultTest, ThumbnailOfAPhotoSwappedForALink) {
  refresh_and_match();
  const fs::path photo = photos() / "dayA/IMG_0101.jpg";
  const Json first = call("get_thumbnail", Json::array({path_text(photo), 32}));
  ASSERT_EQ(first["ok"], true);
  fs::create_directories(dir() / "secret");
  // The 96 by 16 shape gives a preview that differs from `first`, which is how a leak is
  // recognised below.
  write_photo(dir() / "secret/wide.jpg", 7, 96, 16);  // a preview of another shape
  const fs::path kept = dir() / "kept.jpg";
  const fs::path link = dir() / "link.jpg";
  fs::copy_file(photo, kept);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const fs::path swap = dir() / "swap.jpg";
    while (!done) {
      // The link is made under a spare name and renamed over the photo, so the photo's path is
      // replaced in one step and never missing. The rename also frees the spare name, without
      // which the next round's `create_symlink` would fail.
      fs::create_symlink(dir() / "secret/wide.jpg", link);
      fs::rename(link, photo);
      fs::copy_file(kept, swap);
      fs::rename(swap, photo);
    }
  });
  int shown = 0;
  for (int i = 0; i < 1500; ++i) {
    const Json answer = call("get_thumbnail", Json::array({path_text(photo), 32}));
    // A refusal is a fair answer while the link is in place; only a successful answer with other
    // picture data counts.
    if (answer["ok"] == true && answer["data_url"] != first["data_url"]) ++shown;
  }
  // The flag has to be set before the join, or the loop would never end. The swapper finishes its
  // round, so the real photo is back in place.
  done = true;
  swapper.join();
  EXPECT_EQ(shown, 0);
}

// Files beyond the preview's limits are refused before they are decoded (or read, for size).
TEST_F(FaultTest, ThumbnailsOfHugeFilesAreRefused) {
  // A PNG that declares 13,000 × 13,000 16-bit pixels, named like a camera photo.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // 13,000 × 13,000 is 169 million pixels, above the limit of 64 million. The explicit length 5
  // keeps the zero bytes of the literal.
  png += png_chunk("IHDR", be32(13000) + be32(13000) + std::string("\x10\x02\x00\x00\x00", 5));
  // Sixty-four zero bytes are no real pixel data: the file stays tiny, so only the declared
  // dimensions can bring the "too large" answer.
  png += png_chunk("IDAT", std::string(64, '\0'));
  write("photos/dayA/IMG_0801.JPG", png);
  // A file of 101 MB (sparse) that starts like a JPEG.
  {
    std::ofstream big(photos() / "dayA/IMG_0802.jpg", std::ios::binary);
    big << "\xFF\xD8\xFF";
    // Seeking past the end and writing one byte makes a file of 105,906,177 bytes without writing
    // the gap. The enclosing block closes the stream before the scan.
    big.seekp(101LL * 1024 * 1024);
    big << '\0';
  }
  // The scan must follow the writes: unlisted files would be refused with the other message,
  // before their size mattered.
  refresh_and_match();
  for (const char* name : {"IMG_0801.JPG", "IMG_0802.jpg"}) {
    const Json answer = call("get_thumbnail", Json::array({path_text(photos() / "dayA" / name), 64}));
    EXPECT_EQ(answer["message"], "图片太大（超过 100 MB 或 6400 万像素），不生成预览") << name;
  }
}

// A photo folder set relative (a portable setup) is listed relative and taken from the current
// folder, as the scan takes it: its photos preview like any other.
TEST_F(FaultTest, ThumbnailsOfARelativePhotoFolder) {
  refresh_and_match();
  const fs::path before = fs::current_path();
  fs::current_path(dir());
  call("save_paths", Json::array({Json{{"photo_root", "photos"}, {"logo_root", path_text(logos())}}}));
  const Json s = run("match_catalog");
  // The current folder belongs to the whole process. It is put back before the assertion below,
  // which leaves the test on failure and would otherwise strand later tests in this folder.
  fs::current_path(before);
  const std::string listed = s["auto_match_details"][0]["local_image_path"];
  ASSERT_EQ(listed.rfind(std::string("photos") + kelmar_sorter::host_path_separator(), 0), 0u) << listed;
  fs::current_path(dir());
  const Json answer = call("get_thumbnail", Json::array({listed, 32}));
  // `substr(7)` drops "photos/", so "photos/dayA/x.jpg" is asked for as
  // "photos/../photos/dayA/x.jpg": the same file, but not the listed spelling.
  const Json refused = call("get_thumbnail", Json::array({"photos/../photos/" + listed.substr(7), 32}));
  fs::current_path(before);
  EXPECT_EQ(answer["ok"], true) << answer["message"];
  EXPECT_EQ(refused["ok"], false);
}

}  // namespace
}  // namespace kelmar_test
