// get_state with a large catalog: 20,000 catalog rows, 2,000 matched styles and 2,000 tasks, and a
// photo scan of 20,000 paths (which the answer must never carry); KELMAR_BENCH_ROWS sets the rows
// (a tenth of them matched and planned). Measured in-process (the record copy, and the text entry
// that every transport uses) and through `--serve` (a real HTTP client), each reporting the
// answer's size: the whole record, a poll by version when nothing changed, and a poll by version
// after one progress report of a running operation.
// Goals at 20,000 rows: whole record <= 40 ms; unchanged poll through --serve <= 1 ms and
// <= 200 bytes; progress tick <= 2 ms with an answer <= 2 KB.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/http.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"

extern char** environ;

namespace kelmar_sorter {
// The bench's door into the guarded fields (the bridge names this friend).
struct BridgeInternals {
  static void edit_state(KelmarSorterBridge& bridge, const std::function<void(Json&)>& edit) {
    std::lock_guard lock(bridge.state_lock);
    bridge.state_.edit_all(edit);
  }
  // Drops the kept answer texts: the next answer is written whole, as before they were kept.
  static void forget_answer(KelmarSorterBridge& bridge) {
    std::lock_guard lock(bridge.state_lock);
    bridge.state_.forget_texts();
  }
};
}  // namespace kelmar_sorter

namespace {

namespace fs = std::filesystem;
using kelmar_sorter::Json;

int world_rows() {
  const char* rows = std::getenv("KELMAR_BENCH_ROWS");
  return rows ? std::max(10, std::atoi(rows)) : 20000;
}

struct World {
  fs::path root;
  fs::path config;
  std::unique_ptr<kelmar_sorter::KelmarSorterBridge> bridge;
};

// Writes the snapshot and plan files that `restore_cached_state` loads.
World& world() {
  static World w = [] {
    World made;
    made.root = fs::temp_directory_path() / ("kelmar-bridge-bench-" + std::to_string(::getpid()));
    fs::create_directories(made.root / "audit");
    Json rows = Json::array();
    const int row_count = world_rows(), matched_count = row_count / 10;
    for (int i = 0; i < row_count; ++i) {
      const std::string spu = "SPU" + std::to_string(100000 + i);
      rows.push_back(Json{
          {"recordId", "rec" + std::to_string(i)},
          {"款号", spu},
          {"品类", "上衣"},
          {"款式图", Json::array({Json{{"filename", spu + ".jpg"}, {"url", "https://img.example/" + spu + ".jpg"}}})}});
    }
    kelmar_sorter::write_json_file(made.root / "audit/snapshot-latest.json", Json{{"rows", rows}});
    kelmar_sorter::TaskPlan plan;
    for (int i = 0; i < matched_count; ++i) {
      kelmar_sorter::FolderTask task;
      const std::string spu = "SPU" + std::to_string(100000 + i);
      task.record_id = "rec" + std::to_string(i);
      task.index_row = i + 2;
      task.sequence = i + 1;
      task.spu = spu;
      task.image_name = spu + ".jpg";
      task.category = "上衣";
      task.folder_name = std::to_string(i + 1) + "-" + spu;
      task.target_root = (made.root / "out").string();
      task.review_dir = (made.root / "out" / (std::to_string(i + 1) + "-" + spu) / "送审图").string();
      plan.tasks.push_back(task);
    }
    plan.save(made.root / "audit/plan-latest.json");
    made.config = made.root / "config.ini";
    kelmar_sorter::atomic_write_file(made.config,
                                     "[paths]\nrazuz_python_app = app\nrazuz_config = c.json\nqueue_env = q.env\n"
                                     "local_index = index.xlsx\naudit_root = audit\n");
    kelmar_sorter::BridgeOptions options;
    options.auto_start = false;
    options.config_path = made.config;
    made.bridge = std::make_unique<kelmar_sorter::KelmarSorterBridge>(std::move(options));
    made.bridge->restore_cached_state();
    while (made.bridge->operation_running()) usleep(10000);
    kelmar_sorter::BridgeInternals::edit_state(*made.bridge, [&](Json& s) {
      Json matched = Json::array(), images = Json::object(), scanned = Json::array();
      for (int i = 0; i < matched_count; ++i) {
        const std::string spu = "SPU" + std::to_string(100000 + i);
        matched.push_back(spu);
        images[spu] = (made.root / "photos" / ("DSC" + std::to_string(i) + ".jpg")).string();
      }
      for (int i = 0; i < row_count; ++i)
        scanned.push_back((made.root / "photos" / ("DSC" + std::to_string(i) + ".jpg")).string());
      s["auto_matched_spus"] = matched;
      s["auto_matched_local_images"] = images;
      s["local_scan"]["image_paths"] = scanned;
    });
    return made;
  }();
  return w;
}

void BM_GetStateRecord(benchmark::State& state) {
  auto& bridge = *world().bridge;
  std::size_t rows = 0;
  for (auto _ : state) {
    Json copy = bridge.get_state();
    rows = copy["items"].size();
    benchmark::DoNotOptimize(copy);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_GetStateRecord)->Unit(benchmark::kMillisecond);

void BM_GetStateTextEntry(benchmark::State& state) {
  auto& bridge = *world().bridge;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = bridge.call("get_state", "");
    bytes = text.size();
    if (text.find("image_paths") != std::string::npos) state.SkipWithError("answer carries image_paths");
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetStateTextEntry)->Unit(benchmark::kMillisecond);

// The reference beside it: the whole answer written anew every time (no key text kept), which is
// what every poll cost before answers were kept by version.
void BM_GetStateTextEntryWrittenAnew(benchmark::State& state) {
  auto& bridge = *world().bridge;
  std::size_t bytes = 0;
  for (auto _ : state) {
    kelmar_sorter::BridgeInternals::forget_answer(bridge);
    bytes = bridge.call("get_state", "").size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetStateTextEntryWrittenAnew)->Unit(benchmark::kMillisecond);

// The version the poller holds after a whole answer.
std::string held_version(kelmar_sorter::KelmarSorterBridge& bridge) {
  return "[" + std::to_string(Json::parse(bridge.call("get_state", "[0]"))["state_version"].get<unsigned long long>()) +
         "]";
}

// A poll by version when nothing changed since the caller's last answer.
void BM_GetStateUnchanged(benchmark::State& state) {
  auto& bridge = *world().bridge;
  const std::string held = held_version(bridge);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = bridge.call("get_state", held).size();
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetStateUnchanged)->Unit(benchmark::kMicrosecond);

// One progress report of a running operation, then a poll by version, as a page polls during a
// run: the answer carries the progress, never the rows.
void BM_GetStateProgressTick(benchmark::State& state) {
  auto& bridge = *world().bridge;
  auto report = bridge._progress_callback("bench");
  std::string held = held_version(bridge);
  std::size_t bytes = 0;
  long long i = 0;
  for (auto _ : state) {
    report(Json{{"stage", "复制"}, {"index", ++i}, {"total", 2000}, {"spu", "SPU100001"}});
    const std::string answer = bridge.call("get_state", held);
    bytes = answer.size();
    state.PauseTiming();
    const Json parsed = Json::parse(answer);
    if (!parsed.value("partial", false)) state.SkipWithError("a tick was answered with more than the change");
    held = "[" + std::to_string(parsed["state_version"].get<unsigned long long>()) + "]";
    state.ResumeTiming();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetStateProgressTick)->Unit(benchmark::kMicrosecond);

// Progress reports of a running operation, measured while get_state runs on another thread:
// how long one report waits for the state lock.
void BM_ProgressWhileGetState(benchmark::State& state) {
  auto& bridge = *world().bridge;
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop) benchmark::DoNotOptimize(bridge.get_state());
  });
  auto report = bridge._progress_callback("bench");
  long long i = 0;
  for (auto _ : state) report(Json{{"stage", "计数"}, {"index", ++i}, {"total", 1000000}, {"spu", "S"}});
  stop = true;
  poller.join();
}
BENCHMARK(BM_ProgressWhileGetState)->Unit(benchmark::kMicrosecond);

void BM_GetStateThroughServe(benchmark::State& state) {
  World& w = world();
  // A second process over the same files: restore, then poll.
  int out[2];
  if (::pipe(out) != 0) return state.SkipWithError("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string program = KELMAR_PROGRAM, serve = "--serve", flag = "--config", config = w.config.string();
  char* argv[] = {program.data(), serve.data(), flag.data(), config.data(), nullptr};
  pid_t pid = 0;
  posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const std::string base = line.substr(0, line.find("/?token="));
  const std::string token = line.substr(line.find("token=") + 6);
  const auto post = [&](const std::string& operation, const std::string& arguments = "[]") {
    return kelmar_sorter::http_post_json(base + "/api/" + operation, arguments, {{"X-Kelmar-Token", token}}, 30);
  };
  post("restore_cached_state");
  while (Json::parse(post("get_state").body)["busy"].get<bool>()) usleep(10000);
  // Argument 0: the whole record as always; 1: a poll by version when nothing changed.
  std::string arguments = "[]";
  if (state.range(0) == 1) {
    arguments = "[" +
                std::to_string(Json::parse(post("get_state", "[0]").body)["state_version"].get<unsigned long long>()) +
                "]";
  }
  std::size_t bytes = 0;
  for (auto _ : state) bytes = post("get_state", arguments).body.size();
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
}
BENCHMARK(BM_GetStateThroughServe)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
