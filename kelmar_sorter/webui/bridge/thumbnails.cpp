// Small JPEG previews for the page. The page may only look at files the bridge itself listed:
// the scanned photo folder's images, the style download folder and the current plan's review
// folders. Anything else (other absolute paths, "..", links anywhere below those folders) is
// refused, so the preview call cannot be used to read arbitrary files of the machine. The file is
// opened once, and what was opened is checked: swapping a listed photo for a link between the
// check and the read gains nothing. Previews have their own size limits and run two at a time,
// so a huge or hostile file costs a bounded amount of memory.
#include <algorithm>
#include <condition_variable>
#include <system_error>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/encode.hpp"
#include "kelmar_sorter/support/images/resample.hpp"
#include "kelmar_sorter/support/images/transform.hpp"
#include "kelmar_sorter/support/opened_file.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"

namespace kelmar_sorter {

namespace {

inline constexpr long long MIN_THUMBNAIL = 16;
inline constexpr long long MAX_THUMBNAIL = 512;
inline constexpr std::size_t MAX_THUMBNAILS = 4000;
inline constexpr int THUMBNAIL_QUALITY = 80;
inline constexpr const char* REFUSED = "只能预览软件列出的图片";
// A camera photo is well below both; anything larger gets no preview.
inline constexpr std::size_t MAX_SOURCE_BYTES = 100u * 1024 * 1024;
inline constexpr std::uint64_t MAX_SOURCE_PIXELS = 64'000'000;
inline constexpr int MAX_IN_FLIGHT = 2;
inline constexpr const char* TOO_LARGE = "图片太大（超过 100 MB 或 6400 万像素），不生成预览";

// Previews decoding at the same time, across every caller.
class InFlight {
 public:
  InFlight() {
    std::unique_lock lock(mutex_);
    free_.wait(lock, [] { return running_ < MAX_IN_FLIGHT; });
    ++running_;
  }
  ~InFlight() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    free_.notify_one();
  }

 private:
  static inline std::mutex mutex_;
  static inline std::condition_variable free_;
  static inline int running_ = 0;
};

bool has_parent_step(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// Relative folders in the settings (a portable setup, the demo world) and the paths listed under
// them are taken from the process's current folder, as the scan and the copies take them.
fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return ec ? fs::path() : absolute.lexically_normal();
}

// `path` (absolute) lies below `root` (lexically) and `real`, where the file really is, is that
// same place with only the root resolved: the root itself may be a link (the operator's choice),
// nothing under it may be.
bool lies_plainly_below(const fs::path& path, const fs::path& real, const fs::path& given_root) {
  if (given_root.empty() || real.empty()) return false;
  const fs::path root = absolute_path(given_root);
  if (root.empty()) return false;
  const fs::path relative = path.lexically_normal().lexically_relative(root);
  if (relative.empty() || relative == "." || has_parent_step(relative)) return false;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  return real == (real_root / relative).lexically_normal();
}

Json thumbnail_answer(bool ok, const std::string& message, const std::string& data_url) {
  Json answer = response(ok, message);
  answer["data_url"] = data_url;
  return answer;
}

}  // namespace

std::string KelmarSorterBridge::_thumbnail_refusal(const fs::path& given, const fs::path& real) const {
  if (given.empty() || has_parent_step(given)) return REFUSED;
  const fs::path path = absolute_path(given);
  if (path.empty()) return REFUSED;
  std::string photo_root;
  bool scanned = false;
  std::vector<fs::path> review_dirs;
  {
    std::lock_guard lock(state_lock);
    photo_root = scan_.folder();
    for (const auto& entry : scan_.image_paths()) {
      if (entry.is_string() && absolute_path(path_from_text(entry.get<std::string>())) == path) {
        scanned = true;
        break;
      }
    }
    if (plan_) {
      for (const auto& task : plan_->tasks) review_dirs.push_back(path_from_text(task.review_dir_text()));
    }
  }
  if (scanned && lies_plainly_below(path, real, path_from_text(photo_root))) return "";
  if (lies_plainly_below(path, real, _style_download_root())) return "";
  for (const auto& review_dir : review_dirs) {
    if (path.parent_path() == absolute_path(review_dir) && lies_plainly_below(path, real, review_dir.parent_path())) {
      return "";
    }
  }
  return REFUSED;
}

Json KelmarSorterBridge::get_thumbnail(const std::string& path, long long size) {
  const fs::path file = path_from_text(path);
  auto opened = file.empty() ? std::nullopt : OpenedFile::open_regular(file);
  if (!opened) return thumbnail_answer(false, REFUSED, "");
  if (const std::string refusal = _thumbnail_refusal(file, opened->real_path()); !refusal.empty())
    return thumbnail_answer(false, refusal, "");
  if (opened->size() > static_cast<long long>(MAX_SOURCE_BYTES)) return thumbnail_answer(false, TOO_LARGE, "");
  const long long edge = std::clamp(size, MIN_THUMBNAIL, MAX_THUMBNAIL);
  // A file replaced under the same name gets a new preview: the key carries its size and time.
  const std::string key = path + "|" + std::to_string(edge) + "|" + std::to_string(opened->size()) + "|" +
                          std::to_string(opened->mtime_ns());
  {
    std::lock_guard lock(thumbnail_lock_);
    if (const auto found = thumbnails_.find(key); found != thumbnails_.end()) {
      return thumbnail_answer(true, "预览已生成", found->second);
    }
  }
  std::string data_url;
  try {
    const InFlight slot;
    const std::string bytes = opened->read_all(MAX_SOURCE_BYTES);
    // JPEGs decode at the smallest scale that still covers the preview.
    images::DecodeHint hint;
    hint.mode = images::HintMode::rgb;
    hint.min_width = static_cast<int>(edge);
    hint.min_height = static_cast<int>(edge);
    const images::ScopedPixelLimit limit(MAX_SOURCE_PIXELS);
    const images::Image decoded = images::to_rgb(images::decode_upright(bytes, hint));
    const images::Image small = images::thumbnail(decoded, static_cast<int>(edge), static_cast<int>(edge));
    data_url = "data:image/jpeg;base64," + base64_encode(images::encode_jpeg(small, THUMBNAIL_QUALITY));
  } catch (const images::DecompressionBombError&) {
    return thumbnail_answer(false, TOO_LARGE, "");
  } catch (const std::exception& error) {
    return thumbnail_answer(false, std::string("无法生成预览：") + error.what(), "");
  }
  std::lock_guard lock(thumbnail_lock_);
  if (thumbnails_.size() >= MAX_THUMBNAILS) thumbnails_.clear();
  thumbnails_[key] = data_url;
  return thumbnail_answer(true, "预览已生成", data_url);
}

}  // namespace kelmar_sorter
