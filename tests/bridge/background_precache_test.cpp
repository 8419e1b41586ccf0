// The background style image service and the foreground precache, against a loopback coordinator
// and a style image server that counts requests; intervals of a second through the service's
// arguments and a shortened minimum wait.
#include <algorithm>
#include <future>
#include <limits>
#include <thread>

#include "bridge/bridge_fixture.hpp"
#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/time_text.hpp"
#include "pipeline/pipeline_fixture.hpp"

namespace kelmar_test {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

class BackgroundPrecacheTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    precache_min_interval_ = 1s;
  }

  // `count` pending styles, each with its own image on the style server; the coordinator answers
  // after `answer_delay_ms`.
  void serve_styles(int count, int delay_ms = 0, int answer_delay_ms = 0) {
    Json rows = Json::array();
    for (int i = 0; i < count; ++i) {
      const std::string name = "s" + std::to_string(i) + ".jpg";
      styles_.put(name, photo_bytes(i + 1));
      rows.push_back(
          table_row("rec" + std::to_string(i), "SPU" + std::to_string(i), name, styles_.url(name, unix_now() + 3600)));
    }
    styles_.delay_ms = delay_ms;
    coordinator_answer("unfinished-style",
                       HttpReply(200, Json{{"rows", rows}, {"source_name", "light"}}.dump(), answer_delay_ms));
  }

  Json record() { return state()["background_precache"]; }

  // Polls the state until `done` holds; fails the test after 30 s.
  Json wait_for(const std::function<bool(const Json&)>& done) {
    for (int i = 0; i < 3000; ++i) {
      Json current = state();
      if (done(current)) return current;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "waited in vain; state: " << state()["background_precache"].dump();
    return state();
  }

  std::size_t snapshot_reads() { return coordinator_calls().size(); }

  bool logged(const std::string& line) {
    const auto lines = log_messages();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  StyleServer styles_;
};

TEST_F(BackgroundPrecacheTest, TimedPassesKeepTheCacheAndFillAnEmptyCatalog) {
  serve_styles(3);
  make_bridge();
  EXPECT_TRUE(call("start_background_precache_service", Json::array({0, 1})).is_null());
  const Json first = wait_for([](const Json& s) { return s["style_precache"]["completed"].get<bool>(); });
  EXPECT_EQ(first["style_precache"]["downloaded_count"], 3);
  EXPECT_EQ(styles_.request_count(), 3u);
  // Nothing was loaded: the fresh snapshot fills the catalog; the operator's message stays.
  EXPECT_EQ(first["items"].size(), 3u);
  EXPECT_EQ(first["source"]["name"], "light");
  EXPECT_EQ(first["message"], "准备就绪，请读取钉钉商品表。");
  EXPECT_FALSE(first["busy"].get<bool>());
  EXPECT_TRUE(fs::is_regular_file(audit() / "snapshot-latest.json"));

  // Later passes come on schedule and download nothing already cached.
  wait_for([this](const Json&) { return snapshot_reads() >= 3; });
  const Json service = wait_for([](const Json& s) {
    return !s["background_precache"]["running"].get<bool>() &&
           s["background_precache"]["last_stats"].value("already_cached_count", 0) == 3;
  })["background_precache"];
  EXPECT_EQ(styles_.request_count(), 3u);
  EXPECT_EQ(service["interval_seconds"], 1);
  EXPECT_TRUE(service["enabled"].get<bool>());
  const std::string message = "后台款式图缓存完成：目标 3 款 / 3 张，新下载 0 张，复用 3 张，失败 0 张";
  EXPECT_EQ(service["last_message"], message);
  EXPECT_EQ(service["last_error"], "");
  EXPECT_NE(service["last_started_at"], "");
  EXPECT_NE(service["next_run_at"], "");
  EXPECT_TRUE(logged(message + "；触发方式=timer"));

  call("stop_background_precache_service");
  const Json stopped = record();
  EXPECT_FALSE(stopped["enabled"].get<bool>());
  EXPECT_EQ(stopped["next_run_at"], "");
  EXPECT_EQ(stopped["last_message"], "后台款式图缓存已停止");
}

TEST_F(BackgroundPrecacheTest, StartRecordAndSecondStart) {
  serve_styles(1);
  make_bridge();
  const auto due_at = [this] {
    const auto due = kelmar_sorter::parse_iso_time(record()["next_run_at"].get<std::string>(), false);
    EXPECT_TRUE(due);
    return due.value_or(kelmar_sorter::SystemTime{});
  };
  // A negative delay is no delay: the first pass is due (and runs) at the start.
  const auto before = desktop_->now();
  call("start_background_precache_service", Json::array({-5, 10}));
  EXPECT_EQ(record()["interval_seconds"], 10);
  EXPECT_LE(std::chrono::abs(due_at() - before), 2s);
  wait_for([](const Json& s) { return s["style_precache"]["completed"].get<bool>(); });
  call("stop_background_precache_service");

  call("start_background_precache_service");
  const Json started = record();
  EXPECT_EQ(started["last_message"], "后台款式图缓存已启动");
  EXPECT_TRUE(started["enabled"].get<bool>());
  EXPECT_EQ(started["interval_seconds"], 3600);
  EXPECT_LE(std::chrono::abs(due_at() - (desktop_->now() + 20s)), 2s);
  // A second start while the service lives changes nothing, not even the record.
  call("start_background_precache_service", Json::array({0, 99}));
  EXPECT_EQ(record(), started);
}

// Times beyond a week are no schedule (near the largest integer they wrapped round to "now"):
// refused, and the service stays as it was.
TEST_F(BackgroundPrecacheTest, DelaysAndIntervalsBeyondAWeekAreRefused) {
  make_bridge();
  const Json before = record();
  const long long huge = std::numeric_limits<long long>::max();
  for (const Json& args : {Json::array({0, huge}), Json::array({0, huge - 3600}), Json::array({huge, 3600}),
                           Json::array({0, 604801}), Json::array({604801, 3600})}) {
    SCOPED_TRACE(args.dump());
    const Json answer = call("start_background_precache_service", args);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["message"], "后台款式图缓存的首次等待和间隔都不能超过 7 天（604800 秒）");
    EXPECT_EQ(record(), before);
  }
  // A week itself is accepted.
  EXPECT_TRUE(call("start_background_precache_service", Json::array({604800, 604800})).is_null());
  EXPECT_EQ(record()["interval_seconds"], 604800);
  call("stop_background_precache_service");
}

TEST_F(BackgroundPrecacheTest, PassStepsAsideForForegroundWork) {
  serve_styles(2);
  make_bridge();
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(bridge()._start_operation("hold", [released] { released.wait(); })["ok"].get<bool>());
  EXPECT_EQ(call("trigger_background_precache"), (Json{{"ok", true}, {"message", "后台款式图缓存已开始"}}));
  const Json skipped = wait_for(
      [](const Json& s) { return s["background_precache"]["last_message"] == "前台任务进行中，本轮后台缓存跳过"; });
  EXPECT_EQ(snapshot_reads(), 0u);
  EXPECT_FALSE(skipped["background_precache"]["running"].get<bool>());
  const auto due =
      kelmar_sorter::parse_iso_time(skipped["background_precache"]["next_run_at"].get<std::string>(), false);
  ASSERT_TRUE(due);
  EXPECT_GT(*due, desktop_->now() + 3500s);
  release.set_value();
  wait_idle();

  // While a pass runs, a second trigger is refused.
  serve_styles(2, 0, 800);
  EXPECT_TRUE(call("trigger_background_precache")["ok"].get<bool>());
  wait_for([](const Json& s) { return s["background_precache"]["running"].get<bool>(); });
  EXPECT_EQ(call("trigger_background_precache"), (Json{{"ok", false}, {"message", "后台款式图缓存正在运行"}}));
  const Json done = wait_for([](const Json& s) { return !s["background_precache"]["running"].get<bool>(); });
  EXPECT_TRUE(logged(done["background_precache"]["last_message"].get<std::string>() + "；触发方式=manual"));
  EXPECT_EQ(done["style_precache"]["downloaded_count"], 2);
}

TEST_F(BackgroundPrecacheTest, FailedPassIsReportedAndTheServiceGoesOn) {
  make_bridge();
  write("table.json", "{broken");  // the live read fails too
  call("trigger_background_precache");
  const Json failed = wait_for([](const Json& s) { return s["background_precache"]["last_error"] != ""; });
  EXPECT_EQ(failed["background_precache"]["last_message"], "后台款式图缓存失败");
  EXPECT_NE(failed["background_precache"]["last_finished_at"], "");
  EXPECT_EQ(failed["logs"].back()["level"], "warning");
  EXPECT_EQ(failed["logs"].back()["message"],
            "后台款式图缓存失败：" + failed["background_precache"]["last_error"].get<std::string>());
  EXPECT_EQ(failed["error"], "");
  // The pass flag is down again.
  EXPECT_TRUE(wait_for([](const Json& s) { return !s["background_precache"]["running"].get<bool>(); }).is_object());
  EXPECT_TRUE(call("trigger_background_precache")["ok"].get<bool>());
}

TEST_F(BackgroundPrecacheTest, StopDuringPassEndsAfterTheCurrentDownloads) {
  serve_styles(40, 150);
  make_bridge();
  call("start_background_precache_service", Json::array({0, 3600}));
  wait_for([this](const Json&) { return styles_.request_count() >= 1; });
  call("stop_background_precache_service");
  wait_for([](const Json& s) { return !s["background_precache"]["running"].get<bool>(); });
  const std::size_t requests = styles_.request_count();
  EXPECT_LT(requests, 40u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(styles_.request_count(), requests);
  // Every file in the style folder is a whole picture, and the identity cache reads back.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(bridge()._style_download_root())) {
    if (!entry.is_regular_file() || entry.path().extension() != ".jpg") continue;
    ++files;
    EXPECT_NO_THROW((void)kelmar_sorter::images::read_image_file(entry.path())) << entry.path();
  }
  EXPECT_EQ(files, requests);
  const Json cache = kelmar_sorter::read_json_file(audit() / "style-identity-cache.json");
  EXPECT_EQ(cache["active"].size(), 40u);
}

TEST_F(BackgroundPrecacheTest, StartStopCyclesLeaveNoThread) {
  make_bridge();
  const std::size_t baseline = thread_count();
  for (int i = 0; i < 100; ++i) {
    bridge().start_background_precache_service(20, 3600);
    bridge().stop_background_precache_service();
  }
  // A start right after a stop takes effect too; the stop ends its thread at once.
  std::size_t now = thread_count();
  for (int i = 0; i < 500 && now != baseline; ++i) {
    std::this_thread::sleep_for(10ms);
    now = thread_count();
  }
  EXPECT_EQ(now, baseline);
  EXPECT_EQ(snapshot_reads(), 0u);
}

TEST_F(BackgroundPrecacheTest, ForegroundPrecacheOfTheCurrentSnapshot) {
  serve_styles(2);
  make_bridge();
  EXPECT_EQ(call("precache_style_images"), (Json{{"ok", false}, {"message", "请先读取钉钉最新数据，再预缓存款式图"}}));
  call("refresh_catalog");
  wait_idle();
  const std::size_t reads = snapshot_reads();
  EXPECT_TRUE(call("precache_style_images")["ok"].get<bool>());
  const Json done = wait_idle();
  EXPECT_EQ(snapshot_reads(), reads);  // the current snapshot, not a fresh one
  EXPECT_EQ(done["message"], "款式图预缓存完成：目标 2 款 / 2 张，新下载 2 张，复用 0 张，失败 0 张");
  EXPECT_EQ(done["style_precache"]["completed"], true);
  EXPECT_EQ(done["style_precache"]["downloaded_count"], 2);
  EXPECT_EQ(done["logs"].back()["message"], done["message"]);
  EXPECT_EQ(done["background_precache"]["last_message"], "后台款式图缓存等待启动");
}

}  // namespace
}  // namespace kelmar_test
