// Side-by-side timings of the image matching hot paths on camera-size JPEGs made by our own
// generator (textured garment-like pictures, quality 92):
//   - _visual_feature_bundle vs the bare reduced-scale decode vs Pillow computing the same bundle
//   - ImageFeatureCache::features (digest + bundle from one read) vs digest and bundle separately
//   - SHA-256 throughput vs `openssl dgst -sha256` on the same files
//   - feature reads (digest + bundle of every photo) on pools of 1, 2 and more threads, with the
//     CPU time each pool spent; and candidate_features, which sizes its pool to the machine
//   - feature cache load, save and peak memory with 5,000 and 20,000 records; beside the load,
//     the same text through each reader alone (simdjson fast path, our full scanner, and plain
//     nlohmann::json::parse as a reference), CPU time and memory above the text
// Usage: image_match_bench [WORK_DIR] [IMAGES_PER_SIZE] [cache|bundle|ratio]
// With KELMAR_BENCH_CORPUS=DIR the photos are the camera JPEGs of a corpus made by
// make_corpus.py (DIR/photos/*/DSC*.JPG, marked variants left out) instead of generated ones.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_pictures.hpp"
#include "kelmar_sorter/image_match/feature_cache.hpp"
#include "kelmar_sorter/image_match/fingerprints.hpp"
#include "kelmar_sorter/support/file_bytes.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/encode.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/worker_pool.hpp"

namespace fs = std::filesystem;
using namespace kelmar_sorter;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of `rounds` of running fn once over every file; seconds per file.
double per_file(const std::vector<fs::path>& files, int rounds, const std::function<void(const fs::path&)>& fn) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (const auto& f : files) fn(f);
    best = std::min(best, seconds_since(start) / static_cast<double>(files.size()));
  }
  return best;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

double run_timed_command(const std::string& command) {
  const auto start = Clock::now();
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", command.c_str());
  return seconds_since(start);
}

const char* const kPillowBundle = R"PY(
import math, sys, time
from PIL import Image, ImageOps
B = Image.Resampling.BICUBIC
C = [[math.cos((math.pi / 32) * (n + 0.5) * k) for n in range(32)] for k in range(8)]
def bundle(path):
    with Image.open(path) as im:
        im.draft("RGB", (128, 192))
        im = ImageOps.exif_transpose(im)
        rgb = im.convert("RGB")
    gray = rgb.convert("L")
    a = list(gray.resize((8, 8), B).getdata()); m = sum(a) / 64
    ahash = sum(1 << i for i, v in enumerate(a) if v >= m)
    p = list(gray.resize((32, 32), B).getdata())
    co = []
    for u in range(8):
        for v in range(8):
            f = 0.0
            for y in range(32):
                for x in range(32):
                    f += p[y * 32 + x] * C[u][y] * C[v][x]
            co.append(f)
    r = sorted(co[1:]); med = r[31]
    phash = sum(1 << i for i, f in enumerate(co) if f > med)
    pixels = [c for px in rgb.resize((16, 16), B).getdata() for c in px]
    box = gray.point(lambda v: 255 if v < 248 else 0).getbbox()
    if box:
        l, t, rr, b = box
        pad = max(4, int(max(rr - l, b - t) * 0.025))
        gray = gray.crop((max(0, l - pad), max(0, t - pad), min(gray.width, rr + pad), min(gray.height, b + pad)))
    content = list(gray.resize((32, 48), B).getdata())
    return ahash, phash, pixels, content
files = sys.argv[1:]
best = 1e30
for _ in range(2):
    start = time.perf_counter()
    for f in files:
        bundle(f)
    best = min(best, (time.perf_counter() - start) / len(files))
print(best)
)PY";

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A line of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string name;
  double kb = 0;
  while (status >> name) {
    if (name == key + ":") {
      status >> kb;
      return kb / 1024;
    }
    std::getline(status, name);
  }
  return 0;
}

// Starts a new peak-memory measurement: the high-water mark drops to the current size.
// Freed heap memory goes back to the system first, so that it cannot hide what a load takes.
void reset_peak_memory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The camera photos of a make_corpus.py folder.
std::vector<fs::path> corpus_photos(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root / "photos")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with("DSC") && name.ends_with(".JPG") &&
        name.find("-p") == std::string::npos) {
      found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Digest and bundle of every file on a pool of `threads`; wall and CPU seconds.
std::pair<double, double> feature_reads(const std::vector<fs::path>& files, std::size_t threads, const fs::path& work) {
  ImageFeatureCache cache(work / "unused.json");
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  CompletionPool<FeatureRecordPtr> pool(threads, files.size(), [&](std::size_t i) { return cache.features(files[i]); });
  while (auto done = pool.next()) (void)done->get();
  return {seconds_since(start), cpu_seconds() - cpu};
}

// Load, save and the memory of loading for a cache of `count` complete records.
void cache_at_scale(const fs::path& work, const FeatureRecord& sample, int count) {
  const fs::path big = work / ("cache-" + std::to_string(count) + ".json");
  {
    FeatureEntries entries;
    entries.reserve(static_cast<std::size_t>(count));
    std::mt19937 rng(5);
    for (int i = 0; i < count; ++i) {
      auto record = std::make_shared<FeatureRecord>(sample);
      for (auto& v : record->content_gray) v = static_cast<std::uint8_t>(rng());
      for (auto& v : record->pixels) v = static_cast<std::uint8_t>(rng());
      record->ahash = (std::uint64_t(rng()) << 32) | rng();
      record->phash = (std::uint64_t(rng()) << 32) | rng();
      entries.emplace_back("/photos/shoot/DSC" + std::to_string(10000 + i) + ".JPG|9123456|1700000000123456789",
                           std::move(record));
    }
    atomic_write_file(big, write_feature_cache_text(entries));
  }
  const double file_mb = static_cast<double>(fs::file_size(big)) / 1048576;
  // Wall and CPU seconds: on a loaded machine the CPU time is the steadier of the two.
  std::vector<double> loads, load_cpus, saves, save_cpus, unchanged, above;
  for (int round = 0; round < 3; ++round) {
    reset_peak_memory();
    const double base = status_mb("VmRSS");
    double cpu = cpu_seconds();
    auto t0 = Clock::now();
    auto loaded = std::make_unique<ImageFeatureCache>(big);
    loads.push_back(seconds_since(t0));
    load_cpus.push_back(cpu_seconds() - cpu);
    above.push_back(status_mb("VmHWM") - base);
    t0 = Clock::now();
    loaded->save();  // nothing changed
    unchanged.push_back(seconds_since(t0));
    const fs::path touch = work / ("new-photo-" + std::to_string(count) + "-" + std::to_string(round) + ".bin");
    write_file_bytes(touch, random_hex(64));
    (void)loaded->sha256(touch);  // one new record
    cpu = cpu_seconds();
    t0 = Clock::now();
    loaded->save();
    saves.push_back(seconds_since(t0));
    save_cpus.push_back(cpu_seconds() - cpu);
    loaded.reset();
  }
  std::printf(
      "feature cache, %5d records (%3.0f MB): load %.2f s (CPU %.2f s), save %.2f s (CPU %.2f s, with fsync), "
      "unchanged save %.4f s, peak memory while loading %.0f MB above the process (%+.0f MB beyond the file)\n",
      count, file_mb, median(loads), median(load_cpus), median(saves), median(save_cpus), median(unchanged),
      median(above), median(above) - file_mb);

  // The readers side by side on one text in memory: CPU seconds (steadier than wall time on a
  // shared machine) and peak memory above the text. The reference builds a whole JSON tree.
  const FileBytes text = read_whole_file(big);
  const std::string_view view(text.data(), text.size());
  const auto reader = [&](const char* name, const std::function<std::size_t()>& read) {
    std::vector<double> cpus, walls, peaks;
    std::size_t records = 0;
    for (int round = 0; round < 3; ++round) {
      reset_peak_memory();
      const double base = status_mb("VmRSS");
      const double cpu = cpu_seconds();
      const auto t0 = Clock::now();
      records = read();
      walls.push_back(seconds_since(t0));
      cpus.push_back(cpu_seconds() - cpu);
      peaks.push_back(status_mb("VmHWM") - base);
    }
    std::printf("  %-34s %5zu records: CPU %.2f s, wall %.2f s, peak %4.0f MB above the text\n", name, records,
                median(cpus), median(walls), median(peaks));
    return median(cpus);
  };
  reader("reading the file (read_whole_file)", [&] { return read_whole_file(big).size() > 0 ? 0 : 0; });
  const double fast = reader("fast path (simdjson per record)", [&] {
    const auto entries = _parse_feature_cache_text_fast(view);
    return entries ? entries->size() : 0;
  });
  const double full =
      reader("full scanner (the previous reader)", [&] { return _parse_feature_cache_text_full(view).size(); });
  const double tree =
      reader("nlohmann::json::parse (reference)", [&] { return nlohmann::json::parse(view).at("entries").size(); });
  std::printf("  CPU ratios: full / fast %.1fx, nlohmann / fast %.1fx\n", full / fast, tree / fast);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kelmar-image-bench";
  const int per_size = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  // "cache": only the cache load and save; "ratio": only bundle against bare decode; "bundle": only
  // bundles, for profiling
  const std::string only = argc > 3 ? argv[3] : "";
  fs::create_directories(work);
  std::vector<fs::path> files;
  unsigned seed = 1;
  if (const char* corpus = std::getenv("KELMAR_BENCH_CORPUS")) files = corpus_photos(corpus);
  const bool generated = files.empty();
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{4000, 6000}, {3000, 4000}}) {
    if (!generated) break;
    for (int i = 0; i < per_size; ++i) {
      const fs::path file =
          work / ("camera_" + std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(i) + ".jpg");
      if (!fs::exists(file))
        atomic_write_file(file, images::encode_jpeg(kelmar_bench::make_picture(w, h, seed), 92, false));
      ++seed;
      files.push_back(file);
    }
  }
  std::uintmax_t total_bytes = 0;
  for (const auto& f : files) total_bytes += fs::file_size(f);
  std::printf("corpus: %zu JPEGs, %.1f MB, %s\n", files.size(), total_bytes / 1e6,
              generated ? ("generated 4000x6000 and 3000x4000 at q92 in " + work.string()).c_str()
                        : std::getenv("KELMAR_BENCH_CORPUS"));
  // Photos by camera size: the generated ones by name, a corpus's by shoot folder.
  std::map<std::string, std::vector<fs::path>> by_size;
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    by_size[generated ? name.substr(0, name.rfind('_')) : f.parent_path().filename().string()].push_back(f);
  }
  for (const auto& f : files) (void)read_whole_file(f);  // warm the page cache

  const images::DecodeHint hint{images::HintMode::rgb, 128, 192};
  if (only == "bundle") {  // for profiling
    for (int r = 0; r < 5; ++r)
      for (const auto& f : files) (void)_visual_feature_bundle(f);
    return 0;
  }
  // Bundle against bare decode per camera size: each photo decoded and then bundled back to back,
  // so that the load of a shared machine falls on both alike; the median of 11 rounds' ratios.
  const auto bundle_ratios = [&] {
    for (const auto& [size, group] : by_size) {
      std::vector<double> ratios;
      for (int r = 0; r < 11; ++r) {
        double d = 0, b = 0;
        for (const auto& f : group) {
          d += per_file({f}, 1, [&](const fs::path& p) { (void)images::decode_jpeg(read_whole_file(p), hint); });
          b += per_file({f}, 1, [](const fs::path& p) { (void)_visual_feature_bundle(p); });
        }
        ratios.push_back(b / d);
      }
      std::printf("  %-24s bundle = %.3fx the bare decode (median of 11 rounds, %zu photos)\n", size.c_str(),
                  median(ratios), group.size());
    }
  };
  if (only == "ratio") {
    bundle_ratios();
    return 0;
  }
  if (only.empty()) {
    const double decode =
        per_file(files, 3, [&](const fs::path& f) { (void)images::decode_jpeg(read_whole_file(f), hint); });
    const double bundle = per_file(files, 3, [](const fs::path& f) { (void)_visual_feature_bundle(f); });
    std::string command = shell_quote("/usr/bin/python3") + " -c " + shell_quote(kPillowBundle);
    for (const auto& f : files) command += " " + shell_quote(f.string());
    command += " > " + shell_quote((work / "pillow.txt").string());
    run_timed_command(command);
    const double pillow = std::atof(read_file_bytes(work / "pillow.txt").c_str());
    std::printf("\nper image (best of rounds)\n");
    std::printf("  bare reduced-scale decode  %8.2f ms\n", decode * 1e3);
    std::printf("  _visual_feature_bundle     %8.2f ms   (%.3fx the bare decode)\n", bundle * 1e3, bundle / decode);
    std::printf("  Pillow, same bundle        %8.2f ms   (ours is %.2fx faster)\n", pillow * 1e3, pillow / bundle);
    bundle_ratios();

    const double separate = per_file(files, 2, [](const fs::path& f) {
      (void)_sha256(f);
      (void)_visual_feature_bundle(f);
    });
    const double together = per_file(files, 2, [&](const fs::path& f) {
      ImageFeatureCache cache(work / "unused.json");
      (void)cache.features(f);
    });
    std::printf("  digest + bundle, 2 reads   %8.2f ms\n", separate * 1e3);
    std::printf("  features() (one read)      %8.2f ms\n", together * 1e3);

    const double ours_sha =
        per_file(files, 3, [](const fs::path& f) { (void)_sha256(f); }) * static_cast<double>(files.size());
    std::string openssl = "openssl dgst -sha256";
    for (const auto& f : files) openssl += " " + shell_quote(f.string());
    openssl += " > /dev/null";
    double openssl_best = 1e30;
    for (int r = 0; r < 3; ++r) openssl_best = std::min(openssl_best, run_timed_command(openssl));
    std::printf("\nSHA-256 over the corpus: ours %.0f MB/s, openssl dgst %.0f MB/s (%.0f%%)\n",
                total_bytes / ours_sha / 1e6, total_bytes / openssl_best / 1e6, 100.0 * openssl_best / ours_sha);

    // Feature reads on pools of several sizes, medians of three runs each (cold feature cache,
    // warm page cache).
    std::vector<std::size_t> sizes{1, 2};
    if (machine_cores() > 2) sizes.push_back(machine_cores());
    sizes.push_back(8);
    double one_wall = 0, one_cpu = 0;
    std::printf("\nfeature reads of %zu photos on %zu hardware threads (medians of 3)\n", files.size(),
                machine_cores());
    for (const std::size_t threads : sizes) {
      std::vector<double> walls, cpus;
      for (int r = 0; r < 3; ++r) {
        const auto [wall, cpu] = feature_reads(files, threads, work);
        walls.push_back(wall);
        cpus.push_back(cpu);
      }
      const double wall = median(walls), cpu = median(cpus);
      if (threads == 1) one_wall = wall, one_cpu = cpu;
      std::printf("  pool of %zu: %.2f s (%.2fx one thread), CPU %.2f s (%.0f%% of one thread)\n", threads, wall,
                  one_wall / wall, cpu, 100.0 * cpu / one_cpu);
    }
    auto list = std::make_shared<const CandidateList>(files);
    std::vector<double> pooled;
    for (int r = 0; r < 3; ++r) {
      const auto start = Clock::now();
      ImageFeatureCache cache(work / "unused.json");
      (void)cache.candidate_features(list);
      pooled.push_back(seconds_since(start));
    }
    std::printf("  candidate_features (pool of %zu): %.2f s (%.2fx one thread)\n", cpu_pool_size(8, files.size()),
                median(pooled), one_wall / median(pooled));
  }
  // Caches of 5,000 and 20,000 photos: every record complete.
  {
    ImageFeatureCache source(work / "unused.json");
    const FeatureRecordPtr sample = source.features(files.front());
    std::printf("\n");
    for (const int count : {5000, 20000}) cache_at_scale(work, *sample, count);
  }
  return 0;
}
