// Construction, the state record, the runner, progress messages, the log and the UI settings.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "bridge/bridge_fixture.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/http.hpp"
#include "kelmar_sorter/support/thread_name.hpp"
#include "kelmar_sorter/webui/bridge/operation_table.hpp"

namespace kelmar_test {
namespace {

using kelmar_sorter::KelmarSorterBridge;

// Blocks an operation until released, so tests can look at the state while it runs.
struct Gate {
  // Guards open: both release and wait take it before they touch the flag.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void release() {
    // The flag changes under the mutex, so a waiter cannot see it closed and then miss the
    // wake-up. A gate never closes again, so each test needs its own.
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wake-ups and also a release that came first: with open already
    // true the call returns at once.
    cv.wait(lock, [this] { return open; });
  }
};

// Takes the keys in iteration order, so comparing the result with a list fails on a moved key as
// well as on a missing or extra one.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

TEST_F(BridgeTest, InitialStateHasEveryKeyInOrder) {
  make_bridge();
  const Json s = state();
  // A new state key has to be added here in its place, and the 34 in the concurrency test below
  // has to grow with it.
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"version",
                                                  "busy",
                                                  "operation",
                                                  "message",
                                                  "error",
                                                  "source",
                                                  "local_scan",
                                                  "items",
                                                  "auto_matched_spus",
                                                  "auto_matched_local_images",
                                                  "auto_match_details",
                                                  "auto_match_count",
                                                  "match_stats",
                                                  "style_precache",
                                                  "background_precache",
                                                  "selected_count",
                                                  "selected_spus",
                                                  "include_completed_for_test",
                                                  "tasks",
                                                  "unmatched_summary",
                                                  "plan_ready",
                                                  "index_synced",
                                                  "validation_ready",
                                                  "manual_review_approved",
                                                  "progress",
                                                  "local_writeback",
                                                  "writeback",
                                                  "undo",
                                                  "update",
                                                  "paths",
                                                  "config_paths",
                                                  "environment_checks",
                                                  "local_index_binding",
                                                  "logs"}));
  EXPECT_EQ(s["version"], "1.1.11");
  EXPECT_EQ(s["message"], "准备就绪，请读取钉钉商品表。");
  EXPECT_FALSE(s["local_scan"].contains("image_paths"));  // kept inside the bridge only
  EXPECT_EQ(s["local_scan"]["message"], "还没有选择商品图片目录");
  EXPECT_EQ(s["background_precache"]["last_message"], "后台款式图缓存等待启动");
  EXPECT_EQ(s["update"]["message"], "未检查更新。");
  EXPECT_EQ(s["writeback"]["enabled"], false);
  // The first check stands for the shape of the others, so the list must not be empty.
  EXPECT_EQ(keys_of(s["environment_checks"][0]),
            (std::vector<std::string>{"key", "label", "ok", "required", "value", "message"}));
  EXPECT_TRUE(fs::is_directory(audit()));
}

TEST_F(BridgeTest, ConfigurationSearchOrderAndMissingFile) {
  const fs::path runtime = dir() / "runtime", cwd = dir() / "cwd";
  fs::create_directories(cwd);
  // Leaves config_path unset so that the bridge has to search. The lambda returns the path by
  // value, so it outlives the temporary bridge.
  const auto build = [&](bool installed) {
    kelmar_sorter::BridgeOptions options;
    options.auto_start = false;
    options.layout = kelmar_sorter::RuntimeLayout{installed, runtime, runtime};
    options.working_folder = cwd;
    options.desktop = desktop_;
    return KelmarSorterBridge(std::move(options)).config_path();
  };
  // Only the text of this file is reused: it lies outside both searched folders, so the first
  // build still finds nothing.
  const std::string config = read_text(write_config());
  try {
    build(false);
    // Reached only when build returns normally. An exception of another type is not caught here
    // and fails the test by itself.
    ADD_FAILURE() << "no configuration anywhere must fail";
  } catch (const kelmar_sorter::FileNotFoundError& error) {
    EXPECT_STREQ(error.what(), "没有找到 config.ini 或 config.example.ini");
  }
  // Files are added one at a time and none is removed, so each expectation shows which of the
  // files present wins. With the same two example files, a development build takes cwd and an
  // installed one takes runtime.
  write("runtime/config.example.ini", config);
  EXPECT_EQ(build(false), runtime / "config.example.ini");  // the example file when nothing else exists
  write("cwd/config.example.ini", config);
  EXPECT_EQ(build(false), cwd / "config.example.ini");     // development: the working folder first
  EXPECT_EQ(build(true), runtime / "config.example.ini");  // installed: the runtime root first
  write("runtime/config.ini", config);
  // Both names now exist in runtime, and config.ini wins over the example beside it.
  EXPECT_EQ(build(true), runtime / "config.ini");
}

TEST_F(BridgeTest, SecondOperationIsRefusedWhileOneRuns) {
  auto& b = make_bridge();
  Gate gate;
  EXPECT_EQ(b._start_operation("slow",
                               [&] {
                                 // The first progress gives the test something to look at while
                                 // the work waits; the second, after the gate, is the message that
                                 // must outlast the operation.
                                 b._set_progress("slow", "等待", 1, 3, "A1");
                                 gate.wait();
                                 b._set_progress("slow", "等待", 2, 3, "A2");
                               })["message"],
            "操作已开始");
  while (state()["progress"].empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Progress 1/3 is visible and the work cannot pass the gate, so the keys compared below may
  // differ only if the refused start touched them.
  const Json before = state();
  const Json refused = b._start_operation("other", [] {});
  EXPECT_EQ(refused, Json({{"ok", false}, {"message", "已有任务正在执行，请稍候。"}}));
  const Json during = state();
  for (const char* key : {"operation", "progress", "message", "busy"}) EXPECT_EQ(during[key], before[key]) << key;
  EXPECT_EQ(during["message"], "正在等待 1/3：A1");
  // A direct call that changes settings is refused during an operation too, with its own message
  // instead of the runner's.
  EXPECT_EQ(call("save_config_paths", Json::array({Json::object()}))["message"], "正在处理任务，完成后再修改基础路径");
  // The work holds references to gate and b, so the release and the wait after it must both come
  // before the test returns.
  gate.release();
  const Json after = wait_idle();
  EXPECT_EQ(after["operation"], "");
  EXPECT_EQ(after["progress"], Json::object());
  EXPECT_EQ(after["message"], "正在等待 2/3：A2");  // success leaves the work's last message
  EXPECT_EQ(b._start_operation("next", [] {})["ok"], true);
  wait_idle();
}

TEST_F(BridgeTest, FailedOperationEndsCleanWithOneErrorLogEntry) {
  auto& b = make_bridge();
  b._start_operation("broken", [&] {
    // Progress is set before the throw, so the empty operation and progress checked below were
    // really cleared and are not just the initial values.
    b._set_progress("broken", "读取");
    throw kelmar_sorter::RuntimeError("磁盘不见了");
  });
  const Json s = wait_idle();
  EXPECT_EQ(s["busy"], false);
  EXPECT_EQ(s["operation"], "");
  EXPECT_EQ(s["progress"], Json::object());
  EXPECT_EQ(s["error"], "磁盘不见了");
  EXPECT_EQ(s["message"], "操作失败");
  // Neither the start nor the progress adds to the log, so the single entry is the failure's own.
  ASSERT_EQ(s["logs"].size(), 1u);
  EXPECT_EQ(s["logs"][0]["level"], "error");
  EXPECT_EQ(s["logs"][0]["message"], "磁盘不见了");
  // The next start clears the error.
  b._start_operation("again", [] {});
  EXPECT_EQ(wait_idle()["error"], "");
}

// Raw library and internal texts reach the operator as the program's own words, in the failed
// operation's error and in a failed call's answer; the log keeps the raw text after them.
TEST_F(BridgeTest, RawEnglishErrorsReachTheOperatorInTheProgramsWords) {
  auto& b = make_bridge();
  // Carries two paths and an error code. The operator's text keeps the first path and puts the
  // code into words; /work/b.jpg does not appear in it.
  const auto rename_error = [] {
    return std::filesystem::filesystem_error("cannot rename", "/work/a.jpg", "/work/b.jpg",
                                             std::make_error_code(std::errc::permission_denied));
  };
  struct Case {
    std::function<void()> work;
    std::string shown;
  };
  // The last text, Chinese with an English tail, comes through unchanged: containing some English
  // is not enough to be replaced.
  const std::vector<Case> cases{
      {[] { throw kelmar_sorter::RuntimeError("writeback manifest digest mismatch"); },
       "回写清单与生成时不一致（可能已被改动），请重新生成回写清单后再写入"},
      {[] { throw kelmar_sorter::HttpError("Maximum file size exceeded"); }, "下载内容超过允许的大小，已停止下载"},
      {[&] { throw rename_error(); }, "文件移动或重命名失败：/work/a.jpg（没有权限）"},
      {[] { throw std::out_of_range("vector::_M_range_check"); }, "操作没有完成：程序遇到内部错误（详情已写入日志）"},
      {[] { throw kelmar_sorter::RuntimeError("磁盘不见了: No such file"); }, "磁盘不见了: No such file"},
  };
  // One bridge serves all the cases and each failure adds one log entry, so back() is the current
  // case's entry once wait_idle has returned.
  for (const auto& c : cases) {
    b._start_operation("broken", c.work);
    const Json s = wait_idle();
    EXPECT_EQ(s["error"], c.shown);
    const std::string logged = s["logs"].back()["message"].get<std::string>();
    EXPECT_TRUE(logged.starts_with(c.shown)) << logged;
  }
  // Index 2 is the third case, the failed rename: its log entry still has the system's own wording
  // for the error code.
  EXPECT_NE(state()["logs"][2]["message"].get<std::string>().find("Permission denied"), std::string::npos);
}

TEST_F(BridgeTest, OperationThreadCarriesTheOperationName) {
  auto& b = make_bridge();
  std::string name;
  // The prefix kelmar- takes 7 of the 15 bytes, which leaves 8 for the operation: refresh_. The
  // test reads name only after wait_idle, when the work has finished writing it.
  b._start_operation("refresh_catalog", [&] { name = kelmar_sorter::thread_name(); });
  wait_idle();
  // Linux keeps 15 bytes of "kelmar-{name}", Windows all of it.
  EXPECT_TRUE(name == "kelmar-refresh_" || name == "kelmar-refresh_catalog") << name;
}

TEST_F(BridgeTest, ProgressMessageForms) {
  auto& b = make_bridge();
  struct Case {
    Json event;
    std::string message;
  };
  // With a total above 0 the count and the colon appear even without an spu, as in 2/5：, while
  // with total 0 the colon needs an spu. A missing or empty stage reads as 处理, and an index that
  // is not a number does no harm without a total.
  const std::vector<Case> cases{
      {{{"stage", "下载"}, {"total", 0}}, "正在下载"},
      {{{"stage", "下载"}, {"total", 0}, {"spu", "A1"}}, "正在下载：A1"},
      {{{"stage", "下载"}, {"index", 2}, {"total", 5}}, "正在下载 2/5："},
      {{{"stage", "下载"}, {"index", 2}, {"total", 5}, {"spu", "A1"}, {"extra", 1}}, "正在下载 2/5：A1"},
      {{{"index", 1}, {"total", 1}, {"spu", "B"}}, "正在处理 1/1：B"},
      {{{"stage", ""}, {"index", "x"}}, "正在处理"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.dump());
    // No operation is started here: the callback alone has to set the operation, the message and
    // the progress.
    b._progress_callback("validate")(c.event);
    const Json s = state();
    EXPECT_EQ(s["message"], c.message);
    EXPECT_EQ(s["operation"], "validate");
    // The progress record has the same five keys in each case: missing ones are filled in and the
    // unknown extra is dropped.
    EXPECT_EQ(keys_of(s["progress"]), (std::vector<std::string>{"stage", "index", "total", "spu", "folder_name"}));
  }
}

TEST_F(BridgeTest, LogKeepsTheLast160EntriesAndWritesTheFile) {
  auto& b = make_bridge();
  // One entry more than fits, so only the first falls out: index 0 is then entry 2 and index 159
  // is entry 161. The last entry's empty level stays empty in the state but is written as INFO in
  // the file.
  for (int i = 1; i <= 161; ++i) b._log("第 " + std::to_string(i) + " 条", i == 161 ? "" : "warning");
  const Json logs = state()["logs"];
  ASSERT_EQ(logs.size(), 160u);
  EXPECT_EQ(logs[0]["message"], "第 2 条");
  EXPECT_EQ(logs[159]["message"], "第 161 条");
  EXPECT_EQ(logs[159]["level"], "");
  EXPECT_EQ(logs[0]["time"].get<std::string>().size(), 8u);
  const std::string file = read_text(audit() / "kelmar-sorter.log");
  // Entry 1 has left the state but is still in the file: the limit of 160 applies to the state
  // only.
  EXPECT_NE(file.find(" [WARNING] 第 1 条\n"), std::string::npos);
  EXPECT_NE(file.find(" [INFO] 第 161 条\n"), std::string::npos);
  // Ten characters of date put the T at index 10; eight of time fill 11 to 18, so the blank at 19
  // leaves no room for fractions.
  EXPECT_EQ(file.substr(10, 1), "T");
  EXPECT_EQ(file.substr(19, 2), " [");  // local time to whole seconds, no offset
}

TEST_F(BridgeTest, LogRotatesAtTwoMebibytes) {
  auto& b = make_bridge();
  // The size is checked before the new line is added: one byte under the limit does not rotate,
  // although the line then takes the file past it, and exactly the limit does.
  for (const std::uintmax_t size : {kelmar_sorter::LOG_ROTATE_BYTES - 1, kelmar_sorter::LOG_ROTATE_BYTES}) {
    SCOPED_TRACE(size);
    const fs::path log = audit() / "kelmar-sorter.log", old = audit() / "kelmar-sorter.log.1";
    fs::remove(old);
    write("audit/kelmar-sorter.log.1", "older");
    write("audit/kelmar-sorter.log", std::string(size, 'x'));
    b._log("下一行");
    const bool rotated = size >= kelmar_sorter::LOG_ROTATE_BYTES;
    // 5 is the length of "older": without a rotation the previous file keeps that text, with one
    // the full log replaces it.
    EXPECT_EQ(fs::file_size(old), rotated ? size : 5u);
    // After a rotation the new log has just the one line, well under 100 bytes; otherwise the
    // filler is still in front of it.
    EXPECT_EQ(fs::file_size(log) < 100, rotated);
  }
}

TEST_F(BridgeTest, LogFileErrorsAreIgnored) {
  auto& b = make_bridge();
  fs::create_directories(audit() / "kelmar-sorter.log");  // a folder where the file should be
  // The failed file write must neither throw nor cost the entry in the state.
  b._log("仍然记录");
  EXPECT_EQ(state()["logs"].back()["message"], "仍然记录");
}

TEST_F(BridgeTest, UiSettingsLoadAsEmptyUnlessAnObjectAndKeepUnknownKeys) {
  // Valid JSON of the wrong type, broken JSON and an empty file all count as no settings, and the
  // bridge must still come up.
  for (const std::string text : {"[1, 2]", "{broken", "\"text\"", ""}) {
    SCOPED_TRACE(text);
    write("audit/ui-settings.json", text);
    make_bridge();
    EXPECT_EQ(state()["paths"]["photo_root"], "");
  }
  // Loading trims the blanks around /p and takes the number 1 as true.
  write("audit/ui-settings.json", R"({"photo_root": " /p ", "future_key": {"a": 1}, "include_completed_for_test": 1})");
  make_bridge();
  EXPECT_EQ(state()["paths"]["photo_root"], "/p");
  EXPECT_EQ(state()["include_completed_for_test"], true);
  // Changing one setting rewrites the file, and the key the program does not know has to survive
  // that.
  call("set_include_completed_for_test", Json::array({false}));
  const Json saved = Json::parse(read_text(audit() / "ui-settings.json"));
  EXPECT_EQ(saved["future_key"], Json({{"a", 1}}));
  EXPECT_EQ(saved["include_completed_for_test"], false);
}

TEST_F(BridgeTest, InstalledModeMigratesOldStyleImagesOnce) {
  write("runtime/audit/style-images/a/one.jpg", "1");
  write("runtime/audit/style-images/two.jpg", "2");
  write("styles/two.jpg", "kept");
  kelmar_sorter::BridgeOptions options;
  options.auto_start = false;
  options.config_path = write_config("style_download_root = styles\n");
  // The old images lie under the runtime root, while the target is the style_download_root from
  // the configuration, so the two folders differ.
  options.layout = kelmar_sorter::RuntimeLayout{true, dir() / "runtime", dir() / "runtime"};
  options.desktop = desktop_;
  { KelmarSorterBridge installed(options); }
  // Constructing the bridge is enough, no operation is called, and the subfolder a is kept.
  EXPECT_EQ(read_text(dir() / "styles/a/one.jpg"), "1");
  EXPECT_EQ(read_text(dir() / "styles/two.jpg"), "kept");  // existing targets are skipped
  EXPECT_TRUE(fs::exists(audit() / ".release-cache-migrated"));
  // Taken away so that a second migration would show itself by putting the file back.
  fs::remove(dir() / "styles/a/one.jpg");
  { KelmarSorterBridge again(options); }
  EXPECT_FALSE(fs::exists(dir() / "styles/a/one.jpg"));  // the marker stops a second run
}

TEST_F(BridgeTest, ConcurrentGetStateNeverSeesATornRecord) {
  auto& b = make_bridge();
  // 300 items make the record slow to copy, which gives a progress change time to fall into the
  // middle of a read that is not protected.
  kelmar_sorter::BridgeInternals::edit_state(b, [](Json& s) {
    for (int i = 0; i < 300; ++i) s["items"].push_back(Json{{"spu", "S" + std::to_string(i)}, {"processable", true}});
  });
  std::atomic<bool> stop{false};
  b._start_operation("busy_work", [&] {
    // Index, total and spu all change at each step, so a message from one step cannot match the
    // progress of another.
    for (long long i = 0; !stop.load(); ++i) b._set_progress("busy_work", "计数", i, i + 1, "S" + std::to_string(i));
  });
  std::atomic<int> bad{0}, answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        const Json s = Json::parse(b.call("get_state", ""));
        ++answered;
        const Json& p = s["progress"];
        // A whole record has all 34 keys, all 300 items and a message that can be rebuilt from its
        // own progress. Empty progress is allowed, because a client may ask before the first step.
        const bool whole = s.size() == 34 && s["items"].size() == 300 &&
                           (p.empty() || s["message"] == "正在计数 " + std::to_string(p["index"].get<long long>()) +
                                                             "/" + std::to_string(p["total"].get<long long>()) + "：" +
                                                             p["spu"].get<std::string>());
        if (!whole) ++bad;
      }
    });
  }
  // The clients are joined before stop is set, so the record keeps changing for as long as they
  // read. The work refers to stop, so wait_idle must come before the test returns.
  for (auto& c : clients) c.join();
  stop = true;
  wait_idle();
  // 8 clients times 250 calls.
  EXPECT_EQ(answered.load(), 2000);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kelmar_test
