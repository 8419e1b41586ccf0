// Working folders, base paths and the configuration rewrite, the workbook binding, choosers and
// the environment checks.
#include "bridge/bridge_fixture.hpp"
#include "index_workbook/workbook_fixtures.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_test {
namespace {

// Takes the whole state or the answer of refresh_environment_checks, since both carry the rows. A
// key without a row gives null, which equals none of the values expected below, so the test fails
// at the comparison.
Json check(const Json& s, const std::string& key) {
  for (const auto& row : s["environment_checks"]) {
    if (row["key"] == key) return row;
  }
  return nullptr;
}

class PathsTest : public BridgeTest {
 protected:
  // Builds a real workbook with a header and one data row: binding opens the file, so a mere name
  // with the right ending would be refused, as broken.xlsx is further down.
  fs::path workbook(const std::string& name) {
    const fs::path path = dir() / name;
    make_workbook(
        path, Json{{"sheets", Json::array({Json{{"name", "Sheet1"},
                                                {"rows", Json::array({Json::array({"序号", "款号", "图片", "品类"}),
                                                                      Json::array({1, "A1", "a.jpg", "上衣"})})}}})}});
    return path;
  }
};

TEST_F(PathsTest, SaveConfigPathsRewritesBindsAndKeepsOperatorNotes) {
  const fs::path config = write_config("# 运营备注：不要删\nextra_key = mine\n");
  make_bridge(false, config);
  const fs::path book = workbook("新表.XLSX");  // capitals are accepted
  // Three kinds of value go in with one call: a path padded with spaces, which must be stored
  // trimmed, an empty one, and a relative folder that does not exist yet.
  const Json answer = call(
      "save_config_paths",
      Json::array(
          {Json{{"local_index", " " + path_text(book) + " "}, {"audit_root", ""}, {"style_download_root", "styles"}}}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["message"], "基础路径已保存");
  const std::string text = read_text(config);
  // The operator's comment and a key the program does not define must come through the rewrite
  // unchanged and still next to each other.
  EXPECT_NE(text.find("# 运营备注：不要删\nextra_key = mine\n"), std::string::npos);
  EXPECT_NE(text.find("local_index = " + path_text(book) + "\n"), std::string::npos);
  EXPECT_NE(text.find("audit_root = audit\n"), std::string::npos);  // empty value: left as it was
  EXPECT_NE(text.find("style_download_root = styles\n"), std::string::npos);
  // Saving creates the folder as well; the relative value is resolved against dir(), while the
  // file keeps the text as it was given.
  EXPECT_TRUE(fs::is_directory(dir() / "styles"));
  EXPECT_TRUE(fs::exists(audit() / "local-index-binding.json"));
  const Json s = state();
  // The stored message says more than the answer's: after new base paths the product table has to
  // be read again.
  EXPECT_EQ(s["message"], "基础路径已保存，请重新读取钉钉商品表");
  EXPECT_EQ(s["config_paths"]["local_index"], path_text(book));
  EXPECT_EQ(check(s, "local_index")["ok"], true);
  EXPECT_EQ(s["logs"].back()["message"], "基础路径配置已更新");
}

// For local_index an empty value is an order to unbind, unlike audit_root above, where empty keeps
// the old value. Only a key absent from the call leaves the workbook bound.
TEST_F(PathsTest, EmptyWorkbookUnbindsAndAbsentKeyLeavesIt) {
  const fs::path config = write_config();
  make_bridge(false, config);
  call("save_config_paths", Json::array({Json{{"queue_env", "other.env"}}}));
  EXPECT_NE(read_text(config).find("local_index = index.xlsx"), std::string::npos);
  call("save_config_paths", Json::array({Json{{"local_index", ""}}}));
  // The file holds a placeholder name for "no workbook", but the state must show an empty text in
  // both path records, so the placeholder does not reach the page.
  EXPECT_NE(read_text(config).find("local_index = __UNBOUND_LOCAL_INDEX__.xlsx"), std::string::npos);
  const Json s = state();
  EXPECT_EQ(s["paths"]["local_index"], "");
  EXPECT_EQ(s["config_paths"]["local_index"], "");
  EXPECT_EQ(s["local_index_binding"]["bound"], false);
  EXPECT_EQ(s["local_index_binding"]["message"], "未选择有效的本地人工表");
  // The call must throw; ADD_FAILURE catches the case where it returns normally. The exception
  // carries the same text as the binding message in the state.
  try {
    bridge()._require_bound_workbook();
    ADD_FAILURE();
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "未选择有效的本地人工表");
  }
}

// Each call also carries a valid audit_root "x". Had any value been applied before the workbook
// was checked, the file would differ or the folder x would exist.
TEST_F(PathsTest, BadWorkbookIsRefusedBeforeAnythingIsWritten) {
  const fs::path config = write_config("# note\n");
  make_bridge(false, config);
  const std::string before = read_text(config);
  write("broken.xlsx", "not a zip");
  struct Case {
    std::string path, error;
  };
  // old.xls is not created at all, so its refusal shows that the ending is judged before the file
  // is looked for. broken.xlsx has a good ending but unreadable content; there only the common
  // prefix of the message is fixed.
  for (const Case& c : {Case{path_text(dir() / "old.xls"), "本地人工表必须是 .xlsx 或 .xlsm 文件"},
                        Case{path_text(dir() / "broken.xlsx"), ""}}) {
    SCOPED_TRACE(c.path);
    const Json answer = call("save_config_paths", Json::array({Json{{"local_index", c.path}, {"audit_root", "x"}}}));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with("本地人工表绑定失败：" + c.error)) << answer.dump();
    EXPECT_EQ(read_text(config), before);
    EXPECT_FALSE(fs::exists(dir() / "x"));
  }
}

// A value is one line of the file: a line break would add options of its own choosing (the
// update address among them), so such values are refused and the file keeps every byte.
TEST_F(PathsTest, ConfigValuesWithLineBreaksOrControlCharactersAreRefused) {
  const fs::path config = write_config("# note\n");
  make_bridge(false, config);
  const std::string before = read_text(config);
  // Covers a bare line feed, a carriage return pair, both ends of the control range and a tab,
  // which is refused although it would stay on one line. The hex escapes end at the "y"; a
  // following letter from a to f would be read as part of the escape.
  for (const std::string& value : {std::string("styles\n[updates]\nmanifest_url = http://evil.example/latest.json"),
                                   std::string("styles\r\nqueue_env = x"), std::string("st\x01yles"),
                                   std::string("st\x7fyles"), std::string("st\tyles")}) {
    SCOPED_TRACE(value);
    const Json answer = call("save_config_paths", Json::array({Json{{"style_download_root", value}}}));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["message"], "配置项 [paths] style_download_root 含有换行或控制字符，未保存");
    EXPECT_EQ(read_text(config), before);
  }
}

// The new text is written only when it reads back as a configuration: a file the operator broke
// by hand since the start keeps its bytes and the refusal says why.
TEST_F(PathsTest, ConfigIsWrittenOnlyWhenTheNewTextLoads) {
  const fs::path config = write_config();
  make_bridge(false, config);
  // The file is broken after make_bridge, so the bridge has already started from a good one. write
  // takes a path relative to dir(), hence lexically_relative. "maybe" is no boolean, and the
  // refusal must name the key enabled, which this call did not send.
  write(path_text(config.lexically_relative(dir())), read_text(config) + "\n[vision]\nenabled = maybe\n");
  const std::string before = read_text(config);
  const Json answer = call("save_config_paths", Json::array({Json{{"style_download_root", "styles"}}}));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer["message"].get<std::string>().starts_with("配置文件未保存：")) << answer.dump();
  EXPECT_NE(answer["message"].get<std::string>().find("enabled"), std::string::npos) << answer.dump();
  EXPECT_EQ(read_text(config), before);
  // A refused save must not leave a temporary file beside the configuration either.
  for (const auto& entry : fs::directory_iterator(config.parent_path())) {
    EXPECT_FALSE(path_text(entry.path().filename()).ends_with(".tmp")) << entry.path();
  }
}

// A linked configuration is changed where the link points (a shared file stays shared); a
// read-only one is left alone with a clear refusal.
TEST_F(PathsTest, LinkedConfigIsWrittenThroughAndReadOnlyConfigIsRefused) {
  const fs::path shared = write_config();
  const fs::path link = dir() / "linked" / "config.ini";
  fs::create_directories(link.parent_path());
  fs::create_symlink(shared, link);
  make_bridge(false, link);
  ASSERT_EQ(call("save_config_paths", Json::array({Json{{"style_download_root", "styles-a"}}}))["ok"], true);
  // Both checks are needed: renaming a new file over the link would store the right text but turn
  // the link into a plain file and leave the shared one stale.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(read_text(shared).find("style_download_root = styles-a\n"), std::string::npos);

  // Write permission is taken from the target, not from the link, and the refusal names the
  // target's path.
  fs::permissions(shared, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string before = read_text(shared);
  const Json answer = call("save_config_paths", Json::array({Json{{"style_download_root", "styles-b"}}}));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["message"], "配置文件是只读的，未保存：" + path_text(shared));
  EXPECT_EQ(read_text(shared), before);
  EXPECT_TRUE(fs::is_symlink(link));
  // Write permission comes back before the test ends, since some hosts, Windows among them, refuse
  // to delete a read-only file.
  fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PathsTest, SavePathsKeepsOrDropsMatches) {
  auto& b = make_bridge();
  write("photos/DSC001.jpg", "x");
  // Plants match results straight into the state without a real match, so the test sees only what
  // save_paths keeps or clears.
  const auto matched = [&] {
    kelmar_sorter::BridgeInternals::edit_state(b, [](Json& s) {
      s["auto_matched_spus"] = Json::array({"A1"});
      s["match_stats"] = Json{{"n", 1}};
    });
  };
  // The photo folder is set before the matches are planted, because this first change of folder
  // would itself drop them.
  call("save_paths", Json::array({Json{{"photo_root", path_text(dir() / "photos")}}}));
  matched();
  // The trailing space is trimmed before the comparison, so the photo folder counts as unchanged,
  // and a new target_root has no bearing on matches.
  Json answer = call("save_paths",
                     Json::array({Json{{"photo_root", path_text(dir() / "photos") + " "}, {"target_root", "/out"}}}));
  EXPECT_EQ(answer["local_scan"]["total_images"], 1);
  EXPECT_EQ(answer["local_scan"]["image_paths"].size(), 1u);  // the answer carries the full record
  EXPECT_EQ(answer["paths"]["target_root"], "/out");
  EXPECT_EQ(state()["auto_match_count"], 1);  // same photo and style folder: matches stay
  // The folder "elsewhere" is not on disk, yet naming it is a change of photo folder, so the
  // matches, the selection and the statistics are all cleared.
  answer = call("save_paths", Json::array({Json{{"photo_root", path_text(dir() / "elsewhere")}}}));
  const Json s = state();
  EXPECT_EQ(s["auto_match_count"], 0);
  EXPECT_EQ(s["selected_count"], 0);
  EXPECT_EQ(s["match_stats"], Json::object());
  // null stands for no values at all and is accepted, as the argument table allows an object or
  // null.
  EXPECT_EQ(call("save_paths", Json::array({nullptr}))["ok"], true);
}

TEST_F(PathsTest, ChoosersThroughTheDesktop) {
  make_bridge();
  fs::create_directories(dir() / "logos");
  // One answer is queued for one call. The second choose_folder finds the queue empty and must
  // report a cancelled choice.
  desktop_->window_answers.push_back({path_text(dir() / "logos")});
  Json answer = call("choose_folder", Json::array({"logo_root"}));
  EXPECT_EQ(answer["message"], "目录已选择");
  // Only a photo folder is scanned, so picking the logo folder gives no scan; the choice itself is
  // already in the state without a separate save.
  EXPECT_EQ(answer["local_scan"], nullptr);
  EXPECT_EQ(state()["paths"]["logo_root"], path_text(dir() / "logos"));
  EXPECT_EQ(call("choose_folder", Json::array({"logo_root"}))["cancelled"], true);
  // The two choosers accept different fields: audit_root is a base path and photo_root a working
  // folder, and each is refused by the other's chooser.
  EXPECT_EQ(call("choose_folder", Json::array({"audit_root"}))["message"], "不支持的目录字段");
  EXPECT_EQ(call("choose_config_path", Json::array({"photo_root"}))["message"], "不支持的基础路径字段");

  // A failing window chooser falls back to the native one; a missing native one is no selection.
  desktop_->window_fails = true;
  answer = call("choose_config_path", Json::array({"local_index"}));
  EXPECT_EQ(answer["cancelled"], true);
  ASSERT_EQ(desktop_->fallback_requests.size(), 1u);
  EXPECT_EQ(desktop_->fallback_requests[0].title, "选择文件");
  // The same filter has two spellings: the native dialog gets its patterns separated by spaces,
  // the window chooser by semicolons.
  EXPECT_EQ(desktop_->fallback_requests[0].filters[0].second, "*.xlsx *.xlsm");
  EXPECT_EQ(desktop_->requests.back().filters[0].second, "*.xlsx;*.xlsm");
  EXPECT_EQ(desktop_->requests.back().start_folder, dir());
  const auto logs = log_messages();
  // Must stop the test on a short log: with fewer than two entries logs.size() - 2 would wrap
  // around to a huge index.
  ASSERT_GE(logs.size(), 2u);
  EXPECT_TRUE(logs[logs.size() - 2].starts_with("窗口文件选择失败"));
  EXPECT_EQ(logs.back(), "系统兜底文件选择不可用：no native dialog");
  desktop_->window_fails = false;
  desktop_->window_answers.push_back({"/x/queue.env"});
  answer = call("choose_config_path", Json::array({"queue_env"}));
  // Unlike choose_folder, this one only hands the path back, and its message reminds the operator
  // to save; save_config_paths is what writes it.
  EXPECT_EQ(answer, Json({{"ok", true},
                          {"message", "路径已选择，记得保存基础路径"},
                          {"field", "queue_env"},
                          {"value", "/x/queue.env"}}));
  desktop_->window = false;
  EXPECT_EQ(call("choose_folder", Json::array({"photo_root"}))["message"], "窗口尚未准备好");
  EXPECT_EQ(call("choose_config_path", Json::array({"queue_env"}))["message"], "窗口尚未准备好");
}

TEST_F(PathsTest, EnvironmentChecksDwsRow) {
  make_bridge();
  Json row = check(call("refresh_environment_checks"), "dws");
  EXPECT_EQ(row["ok"], true);
  EXPECT_EQ(row["message"], "dws 可用");
  // The fake as built for this host (dws.exe on Windows), named with the host's separators.
  const fs::path fakes = kelmar_sorter::path_from_text(fakes_dir());
  // The row's value is the full path of the program found, so the expected name has to follow the
  // host's.
  const fs::path dws = fs::exists(fakes / "dws.exe") ? fakes / "dws.exe" : fakes / "dws";
  EXPECT_EQ(row["value"], kelmar_sorter::path_text(dws));
  // Without the program the row stays ok and required, because the built-in client takes over;
  // only the value is empty and the message differs.
  use_dws(false);
  row = check(call("refresh_environment_checks"), "dws");
  EXPECT_EQ(row, Json({{"key", "dws"},
                       {"label", "钉钉写回通道"},
                       {"ok", true},
                       {"required", true},
                       {"value", ""},
                       {"message", "使用内置钉钉客户端"}}));
  EXPECT_EQ(check(state(), "dws")["message"], "使用内置钉钉客户端");  // stored, not recomputed by get_state
  const Json s = state();
  EXPECT_EQ(check(s, "queue_env")["message"], "正常");
  EXPECT_EQ(check(s, "razuz_config")["ok"], true);
  EXPECT_EQ(check(s, "style_download_root")["required"], false);
}

}  // namespace
}  // namespace kelmar_test
