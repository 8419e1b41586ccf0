// Side-by-side timings of the image matching hot paths on camera-size JPEGs made by our own
// generator (textured garment-like pictures, quality 92):
//   - _visual_feature_bundle vs the bare reduced-scale decode vs Pillow computing the same bundle
//   - ImageFeatureCache::features (digest + bundle from one read) vs digest and bundle separately
//   - SHA-256 throughput vs `openssl dgst -sha256` on the same files
//   - candidate_features on 8 threads vs one
//   - feature cache load and save with 20,000 records
// Usage: image_match_bench [WORK_DIR] [IMAGES_PER_SIZE]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelmar_sorter/image_match/feature_cache.hpp"
#include "kelmar_sorter/image_match/fingerprints.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/encode.hpp"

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

// A garment-like picture with photographic texture: soft gradients, folds, fabric noise, a print.
images::Image make_picture(int width, int height, unsigned seed) {
  images::Image image(width, height, 3);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-6, 6);
  const int r0 = 60 + static_cast<int>(rng() % 150), g0 = 40 + static_cast<int>(rng() % 150),
            b0 = 40 + static_cast<int>(rng() % 150);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image.row(y);
    for (int x = 0; x < width; ++x) {
      const bool body = x > width / 6 && x < width * 5 / 6 && y > height / 10 && y < height * 9 / 10;
      int r = 246, g = 246, b = 244;
      if (body) {
        const int fold = static_cast<int>(18 * std::sin(x * 0.01 + y * 0.004) + 10 * std::sin(y * 0.02));
        const bool print = std::abs(x - width / 2) < width / 10 && std::abs(y - height / 3) < height / 14;
        r = (print ? 240 - r0 / 2 : r0) + fold;
        g = (print ? 230 - g0 / 2 : g0) + fold;
        b = (print ? 220 - b0 / 2 : b0) + fold;
      }
      const int n = noise(rng);
      row[3 * x] = static_cast<std::uint8_t>(std::clamp(r + n, 0, 255));
      row[3 * x + 1] = static_cast<std::uint8_t>(std::clamp(g + n, 0, 255));
      row[3 * x + 2] = static_cast<std::uint8_t>(std::clamp(b + n, 0, 255));
    }
  }
  return image;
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

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kelmar-image-bench";
  const int per_size = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  const std::string only = argc > 3 ? argv[3] : "";  // "cache": only the cache load and save
  fs::create_directories(work);
  std::vector<fs::path> files;
  unsigned seed = 1;
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{4000, 6000}, {3000, 4000}}) {
    for (int i = 0; i < per_size; ++i) {
      const fs::path file =
          work / ("camera_" + std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(i) + ".jpg");
      if (!fs::exists(file)) atomic_write_file(file, images::encode_jpeg(make_picture(w, h, seed), 92, false));
      ++seed;
      files.push_back(file);
    }
  }
  std::uintmax_t total_bytes = 0;
  for (const auto& f : files) total_bytes += fs::file_size(f);
  std::printf("corpus: %zu JPEGs (4000x6000 and 3000x4000, q92), %.1f MB in %s\n", files.size(), total_bytes / 1e6,
              work.c_str());
  for (const auto& f : files) (void)read_photo_bytes(f);  // warm the page cache

  const images::DecodeHint hint{images::HintMode::rgb, 128, 192};
  if (only == "bundle") {  // for profiling
    for (int r = 0; r < 5; ++r)
      for (const auto& f : files) (void)_visual_feature_bundle(f);
    return 0;
  }
  if (only.empty()) {
    const double decode =
        per_file(files, 3, [&](const fs::path& f) { (void)images::decode_jpeg(read_photo_bytes(f), hint); });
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

    auto list = std::make_shared<const CandidateList>(files);
    const auto start_one = Clock::now();
    {
      ImageFeatureCache cache(work / "unused.json");
      for (const auto& f : files) (void)cache.features(f);
    }
    const double one = seconds_since(start_one);
    const auto start_pool = Clock::now();
    {
      ImageFeatureCache cache(work / "unused.json");
      (void)cache.candidate_features(list);
    }
    const double pooled = seconds_since(start_pool);
    std::printf("candidate_features, %zu files: 1 thread %.2f s, pool of 8 %.2f s (%.2fx) on %u hardware threads\n",
                files.size(), one, pooled, one / pooled, std::thread::hardware_concurrency());
  }
  // A cache of 20,000 photos: every record complete.
  {
    ImageFeatureCache source(work / "unused.json");
    const FeatureRecordPtr sample = source.features(files.front());
    FeatureEntries entries;
    entries.reserve(20000);
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
      auto record = std::make_shared<FeatureRecord>(*sample);
      for (auto& v : record->content_gray) v = static_cast<std::uint8_t>(rng());
      for (auto& v : record->pixels) v = static_cast<std::uint8_t>(rng());
      record->ahash = (std::uint64_t(rng()) << 32) | rng();
      record->phash = (std::uint64_t(rng()) << 32) | rng();
      entries.emplace_back("/photos/shoot/DSC" + std::to_string(10000 + i) + ".JPG|9123456|1700000000123456789",
                           std::move(record));
    }
    const fs::path big = work / "big-cache.json";
    atomic_write_file(big, write_feature_cache_text(entries));
    entries.clear();
    const long rss_before = peak_rss_mb();
    auto t0 = Clock::now();
    const std::string text = read_file_bytes(big);
    const double read = seconds_since(t0);
    t0 = Clock::now();
    const FeatureEntries parsed = parse_feature_cache_text(text);
    const double parse = seconds_since(t0);
    t0 = Clock::now();
    const std::string written = write_feature_cache_text(parsed);
    const double format = seconds_since(t0);
    std::printf("cache pieces: read %.2f s, parse %.2f s, format %.2f s\n", read, parse, format);
    const std::string python = shell_quote("/usr/bin/python3") + " -c " + shell_quote(R"PY(
import json, sys, time
t = time.perf_counter(); text = open(sys.argv[1], encoding="utf-8").read(); r = time.perf_counter() - t
t = time.perf_counter(); doc = json.loads(text); p = time.perf_counter() - t
t = time.perf_counter(); out = json.dumps(doc, ensure_ascii=False, separators=(", ", ": ")); f = time.perf_counter() - t
print(f"python reference: read {r:.2f} s, json.loads {p:.2f} s, json.dumps {f:.2f} s, same text: {out == text}")
)PY") + " " + shell_quote(big.string());
    std::fflush(stdout);
    if (std::system(python.c_str()) != 0) std::fprintf(stderr, "python reference failed\n");
    t0 = Clock::now();
    ImageFeatureCache loaded(big);
    const double load = seconds_since(t0);
    (void)loaded.sha256(files.front());  // something to save
    t0 = Clock::now();
    loaded.save();
    const double save = seconds_since(t0);
    std::printf(
        "feature cache of %zu records (%.0f MB): load %.2f s, save %.2f s (with fsync), peak RSS %ld MB (was %ld MB)\n",
        loaded.size(), fs::file_size(big) / 1e6, load, save, peak_rss_mb(), rss_before);
  }
  return 0;
}
