// Organizing 200 tasks from a photo folder of 2,000 small files, beside one plain `cp -p` of the
// same files, without and with one flush of the file system after it. Prints both times, their
// ratio, the directory walks and file digests the run needed (each unchanged file should be
// digested once per process), and when each stage and commit step of the last round began.
//
//   cmake -S . -B build-bench -G Ninja -DKELMAR_BENCH=ON -DKELMAR_TESTS=OFF && ninja -C build-bench -j2 organize_bench
//   ./build-bench/bench/organize_bench [work folder] [rounds, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/file_ops/organize.hpp"
#include "kelmar_sorter/file_ops/safe_copy.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/images/encode.hpp"

namespace fs = std::filesystem;
using namespace kelmar_sorter;

namespace {

void write_jpeg(const fs::path& path, int seed) {
  images::Image image(16, 16, 3);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      image.at(x, y)[0] = static_cast<std::uint8_t>(seed * 7 + x);
      image.at(x, y)[1] = static_cast<std::uint8_t>(seed * 13 + y);
      image.at(x, y)[2] = static_cast<std::uint8_t>(seed >> 3);
    }
  }
  write_file_bytes(path, images::encode_jpeg(image, 85));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kelmar-organize-bench";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  fs::remove_all(work);
  const fs::path photos = work / "photos";
  // 10 folders × 20 styles × 10 files: front, its marked image, then 8 more numbered photos.
  std::vector<FolderTask> tasks;
  int seed = 0;
  for (int f = 0; f < 10; ++f) {
    const fs::path folder = photos / ("day" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < 20; ++i) {
      const int base = i * 10 + 1;
      const std::string front = "F" + std::to_string(f) + "_IMG_" + std::to_string(base);
      write_jpeg(folder / (front + ".jpg"), ++seed);
      write_jpeg(folder / (front + "-p.jpg"), ++seed);
      for (int k = 1; k <= 8; ++k)
        write_jpeg(folder / ("F" + std::to_string(f) + "_IMG_" + std::to_string(base + k) + ".jpg"), ++seed);
      FolderTask task;
      const int sequence = f * 20 + i + 1;
      task.sequence = sequence;
      task.spu = "S" + std::to_string(sequence);
      task.image_name = front + ".jpg";
      task.image_names = {task.image_name};
      task.category = "卫衣";
      task.folder_name = std::to_string(sequence) + "-S" + std::to_string(sequence);
      task.target_root = (work / "output").string();
      task.review_dir = (work / "output" / task.folder_name_text() / "送审图").string();
      task.folder_conflict_checked = true;
      tasks.push_back(std::move(task));
    }
  }
  fs::create_directories(work / "logos");
  write_jpeg(work / "logos/TRVO0003-15mm35mm.jpg", 1);

  OrganizeOptions options;
  options.logo_root = work / "logos";
  options.generate_marked_images = false;
  options.max_workers = 8;
  // Rounds alternate organize and cp so that both meet the same machine; medians are reported.
  // Each round starts like a new process: an empty digest cache and no output folders.
  std::vector<double> organize_times, cp_times, cp_sync_times;
  std::vector<std::pair<std::string, double>> phases;
  unsigned long long walks = 0, hashes = 0;
  std::size_t copied = 0;
  std::vector<std::string> seen;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(work / "output");
    clear_hash_cache();
    const auto walks_before = material_walk_count();
    const auto hashes_before = material_hash_count();
    phases.clear();
    auto start = std::chrono::steady_clock::now();
    // Phase boundaries from the progress events: the first event of each stage.
    options.progress_callback = [&](const Json& event) {
      const std::string stage = event.at("stage");
      if (phases.empty() || phases.back().first != stage) phases.emplace_back(stage, seconds_since(start));
    };
    // And the steps of each batch commit: staged (the flush of the copies starts), synced (the
    // renames start), renamed (the flush of the names starts).
    _set_copy_commit_hook(
        [&](std::string_view step) { phases.emplace_back("  commit: " + std::string(step), seconds_since(start)); });
    const Json result = organize_tasks(tasks, photos, options);
    _set_copy_commit_hook(nullptr);
    organize_times.push_back(seconds_since(start));
    walks = material_walk_count() - walks_before;
    hashes = material_hash_count() - hashes_before;

    // One cp run cannot write one name twice into one folder: the brand label, placed in every
    // review folder, is copied once.
    copied = 0;
    seen.clear();
    std::string sources;
    for (const auto& report : result.at("tasks")) {
      for (const auto& entry : report.at("copied")) {
        ++copied;
        const std::string source = entry.at("source");
        if (std::find(seen.begin(), seen.end(), source) != seen.end()) continue;
        seen.push_back(source);
        sources += " '" + source + "'";
      }
    }
    // cp alone, and cp followed by one flush of its file system (the same guarantee as organize's).
    for (auto* times : {&cp_times, &cp_sync_times}) {
      const fs::path target = work / "cp-target";
      fs::remove_all(target);
      fs::create_directories(target);
      std::string command = "cp -p" + sources + " '" + target.string() + "'";
      if (times == &cp_sync_times) command += " && sync -f '" + target.string() + "'";
      start = std::chrono::steady_clock::now();
      if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "cp failed\n");
        return 1;
      }
      times->push_back(seconds_since(start));
    }
  }
  const double organize_seconds = median(organize_times);
  const double cp_seconds = median(cp_times);
  const double cp_sync_seconds = median(cp_sync_times);

  std::printf("tasks %zu, photo files 2000, files placed %zu (%zu distinct sources), medians of %d rounds\n",
              tasks.size(), copied, seen.size(), rounds);
  std::printf("organize_tasks: %.3f s  (directory walks %llu, file digests %llu)\n", organize_seconds, walks, hashes);
  for (const auto& [stage, at] : phases) std::printf("  %s at %.3f s\n", stage.c_str(), at);
  std::printf("  done at %.3f s\n", organize_times.back());
  std::printf("cp -p of the distinct sources in one run: %.3f s; with one sync -f after it: %.3f s\n", cp_seconds,
              cp_sync_seconds);
  std::printf("ratio organize / cp: %.1f; organize / (cp + sync): %.1f\n", organize_seconds / cp_seconds,
              organize_seconds / cp_sync_seconds);
  fs::remove_all(work);
  return 0;
}
