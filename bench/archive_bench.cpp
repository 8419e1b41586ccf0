// Automatic matching against a department's archive: the world of bench/archive_world.py
// (20,000 pending styles, 100,000 photos of distinct sizes) in ARCHIVE_WORLD, its table images
// served over loopback HTTP as signed links. Side by side in one process:
//   scan            the photo folder summary the desktop shows before matching
//   listing         the match's own listing: plain candidates, accepted names, every size
//   cold            empty download folder, feature cache and identity cache; photos evicted from
//                   the page cache first, so every file the run reads comes from the disk
//   sha256sum       `sha256sum` over exactly the files the cold run hashed (evicted the same way)
//   warm            the same styles re-signed and already expired; the caches cold filled
// Counters: files hashed and decoded with the time each took (summed over threads), bytes read
// (rchar of /proc/self/io), photo folder walks, matched styles, peak memory (VmHWM, reset before
// the run). For the warm run's own peak, run it alone: --benchmark_filter=warm (the caches stay
// in ARCHIVE_WORLD/bench-state between processes).
//
//   /usr/bin/python3 bench/archive_world.py            # once; prints nothing new when it exists
//   ARCHIVE_WORLD=/tmp/kelmar-archive-world-20000-100000 build/bench/archive_bench
//
// A slow share: run the same under bench/slow_share.c (see there), e.g.
//   LD_PRELOAD=/tmp/slow_share.so SLOW_SHARE_ROOT=$ARCHIVE_WORLD/photos SLOW_SHARE_US=500 ...
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>

#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/image_match/feature_cache.hpp"
#include "kelmar_sorter/image_match/feature_record.hpp"
#include "kelmar_sorter/pipeline/auto_match.hpp"
#include "kelmar_sorter/pipeline/digest_index.hpp"
#include "kelmar_sorter/pipeline/local_materials.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/process.hpp"
#include "support/loopback_http.hpp"

namespace {

namespace fs = std::filesystem;
using kelmar_sorter::Json;

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A value of /proc/self/{file} ("rchar:" in io, "VmHWM:" in status, in kB there).
double proc_value(const char* file, const std::string& key) {
  std::ifstream in(std::string("/proc/self/") + file);
  std::string word;
  while (in >> word) {
    if (word == key) {
      double value = 0;
      in >> value;
      return value;
    }
  }
  return 0;
}

void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Drops the files' pages from the page cache, so that the next read goes to the disk.
void evict(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

struct World {
  fs::path root;
  fs::path photos;
  fs::path state;
  std::vector<fs::path> photo_files;
  Json records;
  std::unique_ptr<kelmar_test::LoopbackHttpServer> server;

  World() {
    const char* folder = std::getenv("ARCHIVE_WORLD");
    if (!folder) throw std::runtime_error("ARCHIVE_WORLD: the folder bench/archive_world.py made");
    root = folder;
    photos = root / "photos";
    state = root / "bench-state";
    records = kelmar_sorter::read_json_file(root / "records.json");
    photo_files = kelmar_sorter::_walk_files(photos);
    server = std::make_unique<kelmar_test::LoopbackHttpServer>([this](const kelmar_test::HttpExchange& request) {
      const std::string path = request.target.substr(0, request.target.find('?'));
      const auto at = request.target.find("Expires=");
      if (at == std::string::npos || std::stoll(request.target.substr(at + 8)) < unix_now()) {
        return kelmar_test::HttpReply(403, "expired");
      }
      const fs::path file = root / "styles" / path.substr(std::string("/styles/").size());
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) return kelmar_test::HttpReply(404, "missing");
      kelmar_test::HttpReply reply(200, kelmar_sorter::read_file_bytes(file));
      reply.headers.emplace_back("Content-Type", "image/jpeg");
      return reply;
    });
  }

  // The table as one read sees it: every link signed anew.
  Json snapshot(long long expires) const {
    static int signature = 0;
    Json rows = Json::array();
    for (const auto& [id, cells] : records.items()) {
      Json row = cells;
      row["recordId"] = id;
      Json images = Json::array();
      for (const auto& item : cells["款式图"]) {
        images.push_back(Json{{"filename", item["filename"]},
                              {"url", server->base_url() + "/styles/" + item["file"].get<std::string>() + "?Expires=" +
                                          std::to_string(expires) + "&Signature=" + std::to_string(++signature)}});
      }
      row["款式图"] = images;
      rows.push_back(row);
    }
    return Json{{"rows", rows}};
  }

  fs::path downloads() const { return state / "styles"; }
  fs::path identity_cache() const { return state / "style-identity-cache.json"; }
  fs::path feature_cache() const { return downloads() / kelmar_sorter::IMAGE_FEATURE_CACHE_NAME; }

  // The files whose digest the feature cache holds: what the last cold run hashed.
  std::vector<fs::path> hashed_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::is_regular_file(feature_cache(), ec)) return files;
    for (const auto& [key, record] :
         kelmar_sorter::parse_feature_cache_text(kelmar_sorter::read_file_bytes(feature_cache()))) {
      if (!record->has_digest()) continue;
      const auto bar = key.rfind('|', key.rfind('|') - 1);
      files.emplace_back(key.substr(0, bar));
    }
    return files;
  }
};

World& world() {
  static World instance;
  return instance;
}

struct Run {
  std::vector<std::string> matched;
  kelmar_sorter::FeatureCacheWork work;
  double read_bytes = 0, walks = 0, peak_kb = 0, seconds = 0;
};

Run match(const Json& snapshot) {
  kelmar_sorter::AppSettings settings;
  const auto work = kelmar_sorter::feature_cache_work();
  const double read = proc_value("io", "rchar:");
  const auto walks = kelmar_sorter::material_walk_count();
  reset_peak_memory();
  const auto start = std::chrono::steady_clock::now();
  Run run;
  run.matched = kelmar_sorter::_auto_match_spus(snapshot, settings, world().photos, world().downloads(), {}, {}, {},
                                                false, world().identity_cache());
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto after = kelmar_sorter::feature_cache_work();
  run.work = {after.hashed_files - work.hashed_files, after.hashed_bytes - work.hashed_bytes,
              after.hashing_ns - work.hashing_ns, after.decoded_files - work.decoded_files,
              after.decoding_ns - work.decoding_ns};
  run.read_bytes = proc_value("io", "rchar:") - read;
  run.walks = static_cast<double>(kelmar_sorter::material_walk_count() - walks);
  run.peak_kb = proc_value("status", "VmHWM:");
  return run;
}

void report(benchmark::State& state, const Run& run) {
  state.counters["matched"] = static_cast<double>(run.matched.size());
  state.counters["hashed"] = static_cast<double>(run.work.hashed_files);
  state.counters["hashed_MB"] = static_cast<double>(run.work.hashed_bytes) / 1e6;
  state.counters["hashing_s"] = static_cast<double>(run.work.hashing_ns) / 1e9;
  state.counters["decoded"] = static_cast<double>(run.work.decoded_files);
  state.counters["decoding_s"] = static_cast<double>(run.work.decoding_ns) / 1e9;
  state.counters["read_MB"] = run.read_bytes / 1e6;
  state.counters["walks"] = run.walks;
  state.counters["peak_MB"] = run.peak_kb / 1024;
}

void scan(benchmark::State& state) {
  Json record;
  for (auto _ : state) record = kelmar_sorter::_scan_local_materials(kelmar_sorter::path_text(world().photos));
  state.counters["images"] = record["total_images"].get<double>();
}

void listing(benchmark::State& state) {
  double sized = 0;
  for (auto _ : state) {
    const auto walked = kelmar_sorter::_walk_files(world().photos);
    const auto candidates =
        std::make_shared<const kelmar_sorter::CandidateList>(kelmar_sorter::_plain_image_candidates(walked));
    benchmark::DoNotOptimize(kelmar_sorter::_local_photo_name_catalog(walked));
    kelmar_sorter::ImageFeatureCache unused(world().state / "no-cache.json");
    sized = static_cast<double>(kelmar_sorter::DigestIndex(candidates, unused).candidate_count());
  }
  state.counters["sized"] = sized;
}

void cold(benchmark::State& state) {
  Run run;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(world().state, ec);
    fs::create_directories(world().state);
    evict(world().photo_files);
    const Json snapshot = world().snapshot(unix_now() + 3600);
    state.ResumeTiming();
    run = match(snapshot);
  }
  report(state, run);
}

void sha256sum(benchmark::State& state) {
  const auto files = world().hashed_files();
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    evict(files);
    // Through a list file: a hundred thousand names do not fit one command line.
    const fs::path list = world().state / "hashed-files.txt";
    {
      std::ofstream out(list);
      for (const auto& file : files) out << file.string() << '\0';
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = kelmar_sorter::run_command(
        {"/bin/sh", "-c", "xargs -0 sha256sum < '" + list.string() + "' > /dev/null"}, kelmar_sorter::ProcessOptions{});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (outcome.exit_code != 0) state.SkipWithError("sha256sum failed");
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["seconds"] = seconds;
}

void warm(benchmark::State& state) {
  Run run;
  for (auto _ : state) {
    state.PauseTiming();
    // Signed a day later and already expired: only the caches can prove anything.
    const Json snapshot = world().snapshot(unix_now() - 60);
    evict(world().photo_files);
    state.ResumeTiming();
    run = match(snapshot);
  }
  report(state, run);
  std::error_code ec;
  const double caches =
      static_cast<double>(fs::file_size(world().feature_cache(), ec) + fs::file_size(world().identity_cache(), ec));
  state.counters["caches_MB"] = caches / 1e6;
}

BENCHMARK(scan)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(listing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sha256sum)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(warm)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
