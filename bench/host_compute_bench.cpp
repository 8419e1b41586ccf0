// Pure computation on one host beside another: SHA-256 of camera-size JPEGs and the image feature
// bundle the matcher computes from them, built for Linux and for Windows (run under Wine) from
// this source. bench/host_compute_ratio.sh runs both on the same files and prints the ratios; Wine
// adds little to computation, so a large gap means a library built without its SIMD code.
// Usage: host_compute_bench DIR [make]   ("make" first writes the pictures missing in DIR)
// Prints one line per measure: its name and the best of five rounds in milliseconds per file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_pictures.hpp"
#include "kelmar_sorter/image_match/fingerprints.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/images/encode.hpp"
#include "kelmar_sorter/support/program.hpp"

namespace fs = std::filesystem;
using namespace kelmar_sorter;

namespace {

double best_ms_per_file(const std::vector<fs::path>& files, const std::function<void(const fs::path&)>& fn) {
  using Clock = std::chrono::steady_clock;
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (const auto& file : files) fn(file);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    best = std::min(best, ms / static_cast<double>(files.size()));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = program_arguments(argc, argv);
  if (args.empty()) {
    std::fprintf(stderr, "usage: host_compute_bench DIR [make]\n");
    return 2;
  }
  const fs::path dir = path_from_text(args[0]);
  // Two sizes the cameras write, two pictures each.
  const std::vector<std::pair<int, int>> sizes = {{4000, 6000}, {3000, 4000}};
  std::vector<fs::path> files;
  unsigned seed = 1;
  for (const auto& [width, height] : sizes) {
    for (int i = 0; i < 2; ++i, ++seed) {
      const fs::path file =
          dir / (std::to_string(width) + "x" + std::to_string(height) + "_" + std::to_string(i) + ".jpg");
      if (args.size() > 1 && args[1] == "make" && !fs::exists(file)) {
        fs::create_directories(dir);
        atomic_write_file(file, images::encode_jpeg(kelmar_bench::make_picture(width, height, seed), 92, false));
      }
      files.push_back(file);
    }
  }
  std::printf("sha256 %.3f\n", best_ms_per_file(files, [](const fs::path& f) { (void)sha256_file_hex(f); }));
  std::printf("feature_bundle %.3f\n",
              best_ms_per_file(files, [](const fs::path& f) { (void)_visual_feature_bundle(f); }));
  return 0;
}
