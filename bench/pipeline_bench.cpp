// Automatic matching at the scale of a real photo folder: 1,000 pending styles against 5,000
// photos (PIPELINE_BENCH_STYLES / PIPELINE_BENCH_PHOTOS override the counts). Nine in ten style
// images are byte copies of a photo, one in ten the same picture recompressed. Measured side by
// side in one process:
//   reference_hash_all   SHA-256 of every photo once (the floor of a cold run)
//   cold                 empty style folder, feature cache and identity cache
//   warm                 the same styles re-signed and already expired, caches filled by cold
// Counters: matched styles, HTTP requests, bytes read by the process (rchar of /proc/self/io),
// decoded records in the feature cache, and whether the warm run rewrote the feature cache; the
// warm run's reads beyond its two cache files (other_read_kB) show that no photo was read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "kelmar_sorter/image_match/feature_cache.hpp"
#include "kelmar_sorter/image_match/feature_record.hpp"
#include "kelmar_sorter/pipeline/auto_match.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/encode.hpp"
#include "kelmar_sorter/support/images/image.hpp"
#include "support/loopback_http.hpp"

namespace {

namespace fs = std::filesystem;
using kelmar_sorter::Json;

int env_count(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::max(1, std::atoi(value)) : fallback;
}

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Bytes this process has read through read()/pread() so far.
double read_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return static_cast<double>(value);
  }
  return 0;
}

std::string photo(int seed, int quality) {
  kelmar_sorter::images::Image image(32, 48, 3);
  std::mt19937 random(static_cast<std::uint32_t>(seed) * 2654435761u + 1u);
  std::uint8_t colours[4 * 6 * 3];
  for (auto& c : colours) c = static_cast<std::uint8_t>(random() % 256);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 32; ++x) {
      const int block = ((y / 8) * 4 + x / 8) * 3;
      std::uint8_t* p = image.at(x, y);
      p[0] = colours[block];
      p[1] = colours[block + 1];
      p[2] = colours[block + 2];
    }
  }
  return kelmar_sorter::images::encode_jpeg(image, quality);
}

struct Corpus {
  fs::path root;
  fs::path photos;
  std::vector<fs::path> photo_paths;
  std::map<std::string, std::string> served;  // style file name → bytes
  std::unique_ptr<kelmar_test::LoopbackHttpServer> server;
  int styles = 0;

  Corpus() {
    const int photo_count = env_count("PIPELINE_BENCH_PHOTOS", 5000);
    styles = std::min(env_count("PIPELINE_BENCH_STYLES", 1000), photo_count);
    root = fs::temp_directory_path() / ("kelmar-pipeline-bench-" + kelmar_sorter::random_hex(6));
    photos = root / "photos";
    for (int i = 0; i < photo_count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "DSC%05d.jpg", i + 1);
      const fs::path path = photos / ("day" + std::to_string(i % 10)) / name;
      fs::create_directories(path.parent_path());
      kelmar_sorter::write_file_bytes(path, photo(i, 90));
      photo_paths.push_back(path);
    }
    const int stride = photo_count / styles;
    for (int s = 0; s < styles; ++s) {
      const fs::path& source = photo_paths[static_cast<std::size_t>(s * stride)];
      std::string bytes = kelmar_sorter::read_file_bytes(source);
      if (s % 10 == 9) {
        bytes = kelmar_sorter::images::encode_jpeg(kelmar_sorter::images::decode_upright(bytes), 70);
      }
      served["s" + std::to_string(s) + ".jpg"] = std::move(bytes);
    }
    server = std::make_unique<kelmar_test::LoopbackHttpServer>([this](const kelmar_test::HttpExchange& request) {
      const std::string path = request.target.substr(0, request.target.find('?'));
      const auto at = request.target.find("Expires=");
      if (at == std::string::npos || std::stoll(request.target.substr(at + 8)) < unix_now()) {
        return kelmar_test::HttpReply(403, "expired");
      }
      const auto found = served.find(path.substr(std::string("/styles/").size()));
      if (found == served.end()) return kelmar_test::HttpReply(404, "missing");
      kelmar_test::HttpReply reply(200, found->second);
      reply.headers.emplace_back("Content-Type", "image/jpeg");
      return reply;
    });
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The table as one read sees it: every URL signed anew.
  Json snapshot(long long expires) const {
    static int signature = 0;
    const int stride = static_cast<int>(photo_paths.size()) / styles;
    Json rows = Json::array();
    for (int s = 0; s < styles; ++s) {
      const std::string name = kelmar_sorter::path_text(photo_paths[static_cast<std::size_t>(s * stride)].filename());
      const std::string url = server->base_url() + "/styles/s" + std::to_string(s) +
                              ".jpg?Expires=" + std::to_string(expires) +
                              "&OSSAccessKeyId=k&Signature=" + std::to_string(++signature);
      rows.push_back(Json{{"recordId", "rec" + std::to_string(s)},
                          {"款号", "S" + std::to_string(100000 + s)},
                          {"品类", "上衣"},
                          {"款式图", Json::array({Json{{"filename", name}, {"url", url}}})}});
    }
    return Json{{"rows", rows}};
  }

  fs::path downloads() const { return root / "styles"; }
  fs::path identity_cache() const { return root / "audit" / "style-identity-cache.json"; }
  fs::path feature_cache() const { return downloads() / kelmar_sorter::IMAGE_FEATURE_CACHE_NAME; }
};

Corpus& corpus() {
  static Corpus instance;
  return instance;
}

std::vector<std::string> match(const Json& snapshot) {
  kelmar_sorter::AppSettings settings;
  return kelmar_sorter::_auto_match_spus(snapshot, settings, corpus().photos, corpus().downloads(), {}, {}, {}, false,
                                         corpus().identity_cache());
}

void reference_hash_all(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& path : corpus().photo_paths) benchmark::DoNotOptimize(kelmar_sorter::sha256_file_hex(path));
  }
  state.counters["photos"] = static_cast<double>(corpus().photo_paths.size());
}

void cold(benchmark::State& state) {
  std::vector<std::string> matched;
  double requests = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(corpus().downloads(), ec);
    fs::remove(corpus().identity_cache(), ec);
    const Json snapshot = corpus().snapshot(unix_now() + 3600);
    const auto before = corpus().server->request_count();
    const double read_before = read_bytes();
    state.ResumeTiming();
    matched = match(snapshot);
    state.PauseTiming();
    requests = static_cast<double>(corpus().server->request_count() - before);
    bytes = read_bytes() - read_before;
    state.ResumeTiming();
  }
  const auto entries =
      kelmar_sorter::parse_feature_cache_text(kelmar_sorter::read_file_bytes(corpus().feature_cache()));
  double decoded = 0;
  for (const auto& [key, record] : entries) decoded += record->complete() ? 1 : 0;
  state.counters["matched"] = static_cast<double>(matched.size());
  state.counters["requests"] = requests;
  state.counters["read_MB"] = bytes / 1e6;
  state.counters["decoded"] = decoded;
  state.counters["cache_entries"] = static_cast<double>(entries.size());
}

void warm(benchmark::State& state) {
  std::vector<std::string> matched;
  double requests = 0, bytes = 0, rewritten = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Signed a day later and already expired: only the caches can prove anything.
    const Json snapshot = corpus().snapshot(unix_now() - 60);
    const auto before = corpus().server->request_count();
    const auto cache_time = fs::last_write_time(corpus().feature_cache());
    const double read_before = read_bytes();
    state.ResumeTiming();
    matched = match(snapshot);
    state.PauseTiming();
    requests = static_cast<double>(corpus().server->request_count() - before);
    bytes = read_bytes() - read_before;
    rewritten = fs::last_write_time(corpus().feature_cache()) != cache_time ? 1 : 0;
    state.ResumeTiming();
  }
  double photo_bytes = 0;
  for (const auto& path : corpus().photo_paths) photo_bytes += static_cast<double>(fs::file_size(path));
  state.counters["matched"] = static_cast<double>(matched.size());
  state.counters["requests"] = requests;
  state.counters["read_MB"] = bytes / 1e6;
  state.counters["photos_MB"] = photo_bytes / 1e6;
  const double caches =
      static_cast<double>(fs::file_size(corpus().feature_cache()) + fs::file_size(corpus().identity_cache()));
  state.counters["caches_MB"] = caches / 1e6;
  // What the run read besides its two cache files (directory listings are not counted by rchar).
  state.counters["other_read_kB"] = (bytes - caches) / 1e3;
  state.counters["cache_rewritten"] = rewritten;
}

BENCHMARK(reference_hash_all)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(warm)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
