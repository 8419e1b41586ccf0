/*
 * Settles which photos stand as a style's fronts, then copies them with their marked images into
 * the review folder. Resolution starts from earlier matches handed in by the caller, goes on to
 * comparing the downloaded style image with local plain photos, and falls back to the catalog's
 * file name. The copy step may receive the size and time noted when a front was chosen, and leaves
 * out a front that no longer agrees with them. A reference that finds no photo, or several,
 * becomes a warning and the rest go on.
 */
#include "kelmar_sorter/file_ops/fronts.hpp"

#include <algorithm>
#include <cerrno>

#include "kelmar_sorter/file_ops/branding.hpp"
#include "kelmar_sorter/file_ops/marked_images.hpp"
#include "kelmar_sorter/file_ops/style_matching.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

// List items are kept even when their text is empty, so position i still pairs a name with the URL
// at position i. The single value counts when the list is empty; a list holding one blank entry
// already suppresses it.
std::vector<std::string> text_values(const std::vector<Json>& list, const Json& single) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(json_as_text(item));
  if (out.empty()) {
    const std::string one = json_as_text(single);
    if (!one.empty()) out.push_back(one);
  }
  return out;
}

// Blank and null entries are dropped, so a value such as ["", " "] gives an empty result and the
// caller treats the task as having no earlier match.
std::vector<std::string> matched_texts(const FolderTask& task, const Json* matched) {
  std::vector<std::string> out;
  if (!matched || !matched->is_object()) return out;
  const auto it = matched->find(task.spu_text());
  if (it == matched->end() || it->is_null()) return out;
  if (it->is_array()) {
    for (const auto& item : *it) {
      const std::string text = trim(json_as_text(item));
      if (!text.empty()) out.push_back(text);
    }
  } else {
    const std::string text = trim(json_as_text(*it));
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

// A directory counts as absent, like a missing path. The caller passes over absent in silence and
// warns on failed, so a permission error is not mistaken for a photo that was removed.
enum class FileTest { file, absent, failed };

// Like Python's Path.is_file(): "does not exist" answers are false, other failures are errors.
FileTest test_file(const fs::path& path) {
  int err = 0;
  if (const auto status = file_status(path, &err)) return status->regular ? FileTest::file : FileTest::absent;
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EBADF || err == ENAMETOOLONG) {
    return FileTest::absent;
  }
  return FileTest::failed;
}

}  // namespace

std::string _digest_if_unchanged(const fs::path& path, const FileStatus& seen) {
  const auto same = [&](const std::optional<FileStatus>& now) {
    return now && now->size == seen.size && now->mtime_ns == seen.mtime_ns;
  };
  if (!file_status(path)) return "";  // gone: the copy raises its own error
  std::string digest;
  // The digest is cached under the size and time it was read at; both still as chosen.
  if (same(file_status(path))) digest = _hash(path);
  // The second comparison comes after hashing and catches a write that landed while the bytes were
  // being read; the empty digest covers a first comparison that failed.
  if (digest.empty() || !same(file_status(path))) {
    throw SourceChangedError("素材在选定后已改变，未复制: " + path_text(path));
  }
  return digest;
}

std::vector<std::string> _task_image_names(const FolderTask& task) {
  return text_values(task.image_names, task.image_name);
}

std::vector<std::string> _task_style_image_urls(const FolderTask& task) {
  return text_values(task.style_image_urls, task.style_image_url);
}

std::vector<fs::path> _resolve_front_sources(const FolderTask& task, const fs::path& photo_base,
                                             const std::optional<fs::path>& style_reference_root,
                                             std::vector<std::string>& warnings, const FrontResolveOptions& options) {
  const std::vector<std::string> image_names = _task_image_names(task);
  const std::vector<std::string> urls = _task_style_image_urls(task);
  const std::size_t reference_count = std::max({image_names.size(), urls.size(), std::size_t{1}});
  const std::vector<std::string> matched = matched_texts(task, options.matched_front_images);
  const std::string task_image_name = json_as_text(task.image_name);

  std::vector<fs::path> fronts;
  for (const auto& text : matched) {
    const fs::path path = expand_user(path_from_text(text));
    switch (test_file(path)) {
      case FileTest::file:
        if (_is_image_name(path)) _append_unique_path(fronts, resolve_links(path));
        break;
      case FileTest::absent:
        break;
      case FileTest::failed:
        warnings.push_back("二阶段已匹配正面图不可访问: " + text);
        break;
    }
  }
  // With file name matching switched off, an earlier match is final: the result is returned even
  // when every matched path was absent, and no image comparison follows.
  if (!matched.empty() && !options.allow_filename_front_match) return fronts;
  if (image_names.empty() && urls.empty()) {
    if (fronts.empty()) warnings.push_back("钉钉款式图字段为空");
    return fronts;
  }
  // One reference is already answered by the earlier match. With several, the loop below still
  // runs for all of them, and the unique append keeps a photo found twice from being listed twice.
  if (!fronts.empty() && reference_count == 1) return fronts;

  std::vector<fs::path> photo_plain;
  std::vector<fs::path> unreadable;  // damaged candidates, named once however many references met them
  for (std::size_t i = 0; i < reference_count; ++i) {
    // Past the end of the name list the task's single name stands in, so with one name and three
    // URLs the rounds for i = 1 and 2 use task.image_name.
    const std::string image_name = i < image_names.size() ? image_names[i] : task_image_name;
    const std::string url = i < urls.size() ? urls[i] : "";
    std::vector<fs::path> candidates;
    if (!url.empty() && style_reference_root) {
      try {
        const fs::path reference = _download_task_style_image(url, task.spu_text(), image_name, *style_reference_root);
        const std::vector<fs::path>* plain = options.plain_candidates;
        if (!plain) {
          if (photo_plain.empty()) photo_plain = _plain_image_candidates(photo_base);
          plain = &photo_plain;
        }
        const StyleFrontMatch match = _match_style_front(reference, *plain);
        for (const auto& path : match.unreadable) {
          if (std::find(unreadable.begin(), unreadable.end(), path) == unreadable.end()) unreadable.push_back(path);
        }
        if (match.match) {
          candidates.push_back(*match.match);
        } else {
          warnings.push_back("钉钉款式图未能唯一匹配本地正面图：" + match.reason);
        }
      } catch (const std::exception& error) {
        // Caught inside the loop, so a failed download costs this reference its image comparison
        // but leaves the file name lookup and the later references to run.
        warnings.push_back(std::string("钉钉款式图下载/比对失败：") + error.what());
      }
    }
    // The name is a fallback: it is tried when the comparison gave nothing, and the comparison's
    // warning stays even if the name then finds the photo.
    if (candidates.empty() && !image_name.empty() && options.allow_filename_front_match) {
      candidates = _find_exact_indexed(photo_base, image_name, options.index);
    }
    if (candidates.size() == 1) {
      _append_unique_path(fronts, candidates.front());
    } else if (candidates.empty()) {
      warnings.push_back("未找到款式图文件: " + (image_name.empty() ? task.spu_text() : image_name));
    } else {
      warnings.push_back("款式图文件重复: " + image_name + "，共 " + std::to_string(candidates.size()) + " 个");
    }
  }
  if (!unreadable.empty()) {
    std::vector<std::string> names;
    for (const auto& path : unreadable) names.push_back(path_text(path.filename()));
    warnings.push_back("比对时跳过无法读取的本地图片 " + std::to_string(names.size()) + " 张: " + join(names, ", "));
  }
  return fronts;
}

// Takes no part in the change check and generates nothing: a missing marked image is passed over
// without a warning.
void _copy_plain_and_existing_marked(const fs::path& photo, const fs::path& review_dir, const fs::path& photo_base,
                                     std::vector<CopyEntry>& copied, const ExactNameIndex* index, CopyBatch* batch) {
  _copy_to_review(photo, review_dir / photo.filename(), copied, batch);
  if (const auto marked = _find_marked_for_front(photo_base, photo, index)) {
    _copy_to_review(*marked, review_dir / marked->filename(), copied, batch);
  }
}

void _copy_front_and_marked(const std::vector<fs::path>& fronts, const fs::path& review_dir, const fs::path& photo_base,
                            const std::vector<fs::path>& logo_candidates, std::vector<CopyEntry>& copied,
                            std::vector<std::string>& warnings, const std::string& category,
                            bool generate_marked_images, const ExactNameIndex* index,
                            const std::vector<std::optional<FileStatus>>* chosen, CopyBatch* batch) {
  const bool marked_required = _requires_marked_image(category);
  for (std::size_t i = 0; i < fronts.size(); ++i) {
    const fs::path& front = fronts[i];
    const fs::path target = review_dir / front.filename();
    try {
      const std::optional<FileStatus> seen = chosen && i < chosen->size() ? (*chosen)[i] : std::nullopt;
      // The digest is taken before the copy and handed over with it; a front without a recorded
      // status passes an empty one and skips the check.
      _copy_to_review(front, target, copied, batch, seen ? _digest_if_unchanged(front, *seen) : "");
    } catch (const SourceChangedError& error) {
      // A half-written or replaced photo is not the one that was matched: the rest go on.
      warnings.push_back(std::string("正面图") + error.what());
      // Skipping here also leaves out the marked image, which belongs to the photo that was
      // matched and not to the one now on disk.
      continue;
    }
    // An existing marked image comes first, even for a category that needs none or when generation
    // is on.
    if (const auto marked = _find_marked_for_front(photo_base, front, index)) {
      _copy_to_review(*marked, review_dir / marked->filename(), copied, batch);
      continue;
    }
    if (!marked_required) {
      warnings.push_back(category + " 不要求 P 图，已跳过贴标图检查");
    } else if (generate_marked_images && logo_candidates.size() == 1) {
      const fs::path output = review_dir / path_from_text(marked_name_for(front));
      std::error_code ec;
      // Has to be asked before the call below, which returns an existing file untouched and gives
      // no sign of whether it made one.
      const bool existed = fs::exists(fs::symlink_status(output, ec));
      const fs::path generated = create_simple_marked_image(front, logo_candidates.front(), output);
      // Only files this run created go into the manifest: a later run deletes what it lists.
      if (!existed) _remember_generated_marked(review_dir, generated);
      copied.push_back(CopyEntry{front, generated, "generated_marked"});
    } else if (generate_marked_images) {
      warnings.push_back("未生成 P 图：品牌标不唯一或不存在");
    } else {
      warnings.push_back("未启用自动贴标，缺少 P 图时需人工补充");
    }
  }
}

}  // namespace kelmar_sorter
