// Organizing 200 tasks from a photo folder of 2,000 small files, beside one plain `cp -p` of the
// same files. Prints both times, their ratio, and the directory walks and file digests the run
// needed (each unchanged file should be digested once per process).
//
//   cmake -S . -B build-bench -G Ninja -DKELMAR_BENCH=ON -DKELMAR_TESTS=OFF && ninja -C build-bench -j2 organize_bench
//   ./build-bench/bench/organize_bench [work folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kelmar-organize-bench";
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

  clear_hash_cache();
  const auto walks_before = material_walk_count();
  const auto hashes_before = material_hash_count();
  OrganizeOptions options;
  options.logo_root = work / "logos";
  options.generate_marked_images = false;
  options.max_workers = 8;
  auto start = std::chrono::steady_clock::now();
  // Phase boundaries from the progress events: the first event of each stage.
  std::vector<std::pair<std::string, double>> phases;
  options.progress_callback = [&](const Json& event) {
    const std::string stage = event.at("stage");
    if (phases.empty() || phases.back().first != stage) phases.emplace_back(stage, seconds_since(start));
  };
  const Json result = organize_tasks(tasks, photos, options);
  const double organize_seconds = seconds_since(start);
  const auto walks = material_walk_count() - walks_before;
  const auto hashes = material_hash_count() - hashes_before;

  std::size_t copied = 0;
  fs::create_directories(work / "cp-target");
  // One cp run cannot write one name twice into one folder: the brand label, placed in every
  // review folder, is copied once.
  std::string unique_command = "cp -p";
  std::vector<std::string> seen;
  for (const auto& report : result.at("tasks")) {
    for (const auto& entry : report.at("copied")) {
      ++copied;
      const std::string source = entry.at("source");
      if (std::find(seen.begin(), seen.end(), source) != seen.end()) continue;
      seen.push_back(source);
      unique_command += " '" + source + "'";
    }
  }
  unique_command += " '" + (work / "cp-target").string() + "'";
  start = std::chrono::steady_clock::now();
  const int status = std::system(unique_command.c_str());
  const double cp_seconds = seconds_since(start);

  std::printf("tasks %zu, photo files 2000, files placed %zu (%zu distinct sources)\n", tasks.size(), copied,
              seen.size());
  std::printf("organize_tasks: %.3f s  (directory walks %llu, file digests %llu)\n", organize_seconds,
              static_cast<unsigned long long>(walks), static_cast<unsigned long long>(hashes));
  for (const auto& [stage, at] : phases) std::printf("  %s starts at %.3f s\n", stage.c_str(), at);
  std::printf("cp -p of the distinct sources in one run: %.3f s (status %d)\n", cp_seconds, status);
  std::printf("ratio organize / cp: %.1f\n", organize_seconds / cp_seconds);
  fs::remove_all(work);
  return 0;
}
