// get_state with a large catalog: 5,000 catalog rows, 1,000 matched styles and 1,000 tasks, and a
// photo scan of 5,000 paths (which the answer must never carry). Measured in-process (the record
// copy, and the text entry that every transport uses) and through `--serve` (a real HTTP
// client), each reporting the answer's size. Goal: <= 10 ms per in-process call.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "kelmar_sorter/models.hpp"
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
    edit(bridge.state_);
  }
};
}  // namespace kelmar_sorter

namespace {

namespace fs = std::filesystem;
using kelmar_sorter::Json;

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
    for (int i = 0; i < 5000; ++i) {
      const std::string spu = "SPU" + std::to_string(100000 + i);
      rows.push_back(Json{
          {"recordId", "rec" + std::to_string(i)},
          {"款号", spu},
          {"品类", "上衣"},
          {"款式图", Json::array({Json{{"filename", spu + ".jpg"}, {"url", "https://img.example/" + spu + ".jpg"}}})}});
    }
    kelmar_sorter::write_json_file(made.root / "audit/snapshot-latest.json", Json{{"rows", rows}});
    kelmar_sorter::TaskPlan plan;
    for (int i = 0; i < 1000; ++i) {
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
      for (int i = 0; i < 1000; ++i) {
        const std::string spu = "SPU" + std::to_string(100000 + i);
        matched.push_back(spu);
        images[spu] = (made.root / "photos" / ("DSC" + std::to_string(i) + ".jpg")).string();
      }
      for (int i = 0; i < 5000; ++i)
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
  const auto post = [&](const std::string& operation) {
    return kelmar_sorter::http_post_json(base + "/api/" + operation, "[]", {{"X-Kelmar-Token", token}}, 30);
  };
  post("restore_cached_state");
  while (Json::parse(post("get_state").body)["busy"].get<bool>()) usleep(10000);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = post("get_state").body.size();
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
}
BENCHMARK(BM_GetStateThroughServe)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
