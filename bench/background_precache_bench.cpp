// A background precache pass over 2,000 pending styles (BACKGROUND_BENCH_STYLES overrides the
// count), through the bridge as the service runs it: the table read from a loopback coordinator,
// the snapshot file, the identity cache replacement and the downloads from a loopback style
// server. Measured side by side in one process:
//   cold   empty style folder and identity cache: every image downloaded
//   warm   the same styles again, caches filled by cold: no request, no decode
// Counters: style image requests, feature records decoded (complete) in the feature cache, and
// table reads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "kelmar_sorter/image_match/feature_cache.hpp"
#include "kelmar_sorter/image_match/feature_record.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/images/encode.hpp"
#include "kelmar_sorter/support/images/image.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "support/loopback_http.hpp"

namespace {

namespace fs = std::filesystem;
using kelmar_sorter::Json;

// Pixels are pure noise drawn from a generator seeded by the style number, so a given number
// yields the same pixels on every run while different styles get different pictures. The
// multiplication is done in unsigned 32-bit arithmetic, where overflow wraps instead of being
// undefined; seed 0 starts the generator at 1.
std::string photo(int seed) {
  kelmar_sorter::images::Image image(32, 48, 3);
  std::mt19937 random(static_cast<std::uint32_t>(seed) * 2654435761u + 1u);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 32; ++x) {
      std::uint8_t* p = image.at(x, y);
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(random() % 256);
    }
  }
  return kelmar_sorter::images::encode_jpeg(image, 90);
}

// Both server handlers capture `this`, so the object must stay at one address for as long as they
// can be called.
struct World {
  fs::path root;
  std::map<std::string, std::string> images;
  std::unique_ptr<kelmar_test::LoopbackHttpServer> styles;
  std::unique_ptr<kelmar_test::LoopbackHttpServer> coordinator;
  std::unique_ptr<kelmar_sorter::KelmarSorterBridge> bridge;
  std::string snapshot_text;

  World() {
    const char* count_text = std::getenv("BACKGROUND_BENCH_STYLES");
    // Text that is no number reads as 0, so "abc", "0" and "-5" all give one style.
    const int count = count_text ? std::max(1, std::atoi(count_text)) : 2000;
    root = fs::temp_directory_path() / ("kelmar-background-bench-" + kelmar_sorter::random_hex(6));
    // The style server has to exist before the rows, because every row's link contains its base
    // URL. The picture map is complete before the bridge is built, and the handler only looks
    // names up in it.
    styles = std::make_unique<kelmar_test::LoopbackHttpServer>([this](const kelmar_test::HttpExchange& request) {
      const auto found = images.find(request.target.substr(std::string("/styles/").size()));
      if (found == images.end()) return kelmar_test::HttpReply(404, "missing");
      kelmar_test::HttpReply reply(200, found->second);
      reply.headers.emplace_back("Content-Type", "image/jpeg");
      return reply;
    });
    Json rows = Json::array();
    for (int i = 0; i < count; ++i) {
      const std::string name = "s" + std::to_string(i) + ".jpg";
      images[name] = photo(i);
      rows.push_back(
          Json{{"recordId", "rec" + std::to_string(i)},
               {"款号", "S" + std::to_string(100000 + i)},
               {"品类", "上衣"},
               {"款式图", Json::array({Json{{"filename", name}, {"url", styles->base_url() + "/styles/" + name}}})}});
    }
    // Serialized once here, so answering a table read during a measured pass costs no JSON
    // building and every read sees the same rows and links.
    snapshot_text = Json{{"rows", rows}, {"source_name", "bench"}}.dump();
    coordinator = std::make_unique<kelmar_test::LoopbackHttpServer>(
        [this](const kelmar_test::HttpExchange&) { return kelmar_test::HttpReply(200, snapshot_text); });
    // Both files must be on disk before the bridge is constructed from config_path, and queue.env
    // needs the coordinator's address, so the coordinator starts first.
    kelmar_sorter::atomic_write_file(root / "queue.env",
                                     "RAZUZ_COORDINATOR_URL=" + coordinator->base_url() + "\nRAZUZ_QUEUE_TOKEN=t\n");
    kelmar_sorter::atomic_write_file(root / "config.ini",
                                     "[paths]\nrazuz_python_app = app\nrazuz_config = c.json\nqueue_env = queue.env\n"
                                     "local_index = index.xlsx\naudit_root = audit\n");
    kelmar_sorter::BridgeOptions options;
    options.auto_start = false;
    options.config_path = root / "config.ini";
    options.layout = kelmar_sorter::RuntimeLayout{false, root, root};
    bridge = std::make_unique<kelmar_sorter::KelmarSorterBridge>(std::move(options));
  }
  // The bridge goes first, while both servers still exist and before its folder is deleted; left
  // to member destruction it would outlive the folder. The error code keeps a failed removal from
  // throwing out of the destructor.
  ~World() {
    bridge.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

World& world() {
  static World instance;
  return instance;
}

// Shared body of both benchmarks. Requests and table reads are overwritten in each iteration, so
// the counters describe the last pass, not a sum.
void pass(benchmark::State& state, bool empty_caches) {
  World& w = world();
  double requests = 0, reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (empty_caches) {
      // On the first run neither path need exist yet, and the error code lets that pass without an
      // exception.
      std::error_code ec;
      fs::remove_all(w.bridge->_style_download_root(), ec);
      fs::remove(w.root / "audit" / "style-identity-cache.json", ec);
    }
    // The servers count from their start, so a pass's share is a difference: 2000 before and 2000
    // after means 0 requests.
    const auto before = w.styles->request_count();
    const auto table_before = w.coordinator->request_count();
    state.ResumeTiming();
    w.bridge->_run_background_precache("manual");
    state.PauseTiming();
    requests = static_cast<double>(w.styles->request_count() - before);
    reads = static_cast<double>(w.coordinator->request_count() - table_before);
    state.ResumeTiming();
  }
  const Json record = w.bridge->get_state()["background_precache"];
  // An error left in the bridge's record marks the benchmark as failed, so a pass that stopped
  // early is not taken for a fast one.
  if (!record["last_error"].get<std::string>().empty())
    state.SkipWithError(record["last_error"].get<std::string>().c_str());
  // This counts complete records present in the cache file, not work done by this pass, so a warm
  // run that decodes nothing still shows those cold left behind. Without the file it stays 0.
  double decoded = 0;
  const fs::path features = w.bridge->_style_download_root() / kelmar_sorter::IMAGE_FEATURE_CACHE_NAME;
  if (fs::exists(features)) {
    for (const auto& [key, entry] : kelmar_sorter::parse_feature_cache_text(kelmar_sorter::read_file_bytes(features))) {
      decoded += entry->complete() ? 1 : 0;
    }
  }
  state.counters["styles"] = static_cast<double>(w.images.size());
  state.counters["requests"] = requests;
  state.counters["table_reads"] = reads;
  state.counters["decoded"] = decoded;
}

void cold(benchmark::State& state) {
  pass(state, true);
}
void warm(benchmark::State& state) {
  pass(state, false);
}

// Benchmarks run in the order registered, and warm depends on the caches cold leaves in the shared
// World. Wall time is used because CPU time would omit waiting on the loopback servers.
BENCHMARK(cold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(warm)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
