// Shared pieces of the pipeline tests: distinct generated photos (8×8 blocks of seeded random
// colours, so different seeds never look alike), a style image server that signs its URLs with an
// expiry and refuses expired ones, and snapshot rows in the table's cell shapes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "kelmar_sorter/settings/settings.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/encode.hpp"
#include "kelmar_sorter/support/images/image.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "support/test_support.hpp"

namespace kelmar_test {

namespace fs = std::filesystem;
using kelmar_sorter::Json;

inline kelmar_sorter::images::Image block_image(int seed, int width = 96, int height = 128) {
  kelmar_sorter::images::Image image(width, height, 3);
  std::mt19937 random(static_cast<std::uint32_t>(seed) * 7919u + 17u);
  const int blocks_x = (width + 7) / 8, blocks_y = (height + 7) / 8;
  std::vector<std::uint8_t> colours(static_cast<std::size_t>(blocks_x * blocks_y * 3));
  for (auto& c : colours) c = static_cast<std::uint8_t>(random() % 256);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t block = static_cast<std::size_t>((y / 8) * blocks_x + x / 8) * 3;
      std::uint8_t* p = image.at(x, y);
      p[0] = colours[block];
      p[1] = colours[block + 1];
      p[2] = colours[block + 2];
    }
  }
  return image;
}

inline std::string photo_bytes(int seed, int quality = 92) {
  return kelmar_sorter::images::encode_jpeg(block_image(seed), quality);
}

inline fs::path write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  kelmar_sorter::write_file_bytes(path, bytes);
  return path;
}

// The same picture saved again at another quality: other bytes, same content.
inline std::string recompressed(const fs::path& photo, int quality = 60) {
  const auto image = kelmar_sorter::images::read_image_file(photo);
  return kelmar_sorter::images::encode_jpeg(image, quality);
}

inline long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Serves /styles/{name}?Expires=…&Signature=…: 403 once the expiry has passed, 404 for unknown
// names. Every snapshot read signs the URLs anew.
class StyleServer {
 public:
  StyleServer() : server_([this](const HttpExchange& request) { return answer(request); }) {}

  void put(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(bytes);
  }
  std::string url(const std::string& name, long long expires) {
    return server_.base_url() + "/styles/" + name + "?Expires=" + std::to_string(expires) +
           "&OSSAccessKeyId=key&Signature=sig" + std::to_string(++signatures_);
  }
  std::size_t request_count() const { return server_.request_count(); }
  // Each image answer waits this long (a slow network).
  std::atomic<int> delay_ms{0};

 private:
  HttpReply answer(const HttpExchange& request) {
    const auto question = request.target.find('?');
    const std::string path = request.target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
    const auto at = query.find("Expires=");
    const long long expires = at == std::string::npos ? 0 : std::stoll(query.substr(at + 8));
    if (expires < unix_now()) return HttpReply(403, "<Error>Request has expired</Error>");
    std::lock_guard lock(mutex_);
    const auto found = files_.find(path.substr(std::string("/styles/").size()));
    if (found == files_.end()) return HttpReply(404, "not found");
    HttpReply reply(200, found->second, delay_ms.load());
    reply.headers.emplace_back("Content-Type", "image/jpeg");
    return reply;
  }

  LoopbackHttpServer server_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  int signatures_ = 0;
};

// A table row as the snapshot holds it: the style image as an attachment list.
inline Json table_row(const std::string& record_id, const std::string& spu, const std::string& image,
                      const std::string& url, const std::string& path = "", const std::string& category = "上衣") {
  Json row{{"recordId", record_id}, {"款号", spu}, {"品类", category}};
  Json attachment{{"filename", image}};
  if (!url.empty()) attachment["url"] = url;
  row["款式图"] = Json::array({attachment});
  if (!path.empty()) row["平铺图路径"] = path;
  return row;
}

inline kelmar_sorter::AppSettings pipeline_settings(const fs::path& audit_root = {}) {
  kelmar_sorter::AppSettings settings;
  settings.audit_root = audit_root;
  settings.writeback_path_field_candidates = {"平铺图路径", "排版路径", "送审图路径"};
  return settings;
}

}  // namespace kelmar_test
