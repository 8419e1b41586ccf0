/*
 * Turns the image names in one folder into a JSON verdict. The names are listed once in a fixed
 * order, and that list drives every later step: sorting into logos and marked images, pairing each
 * marked image with its original, choosing fronts and backs, and a decode test of each file.
 * Problems found on the way are collected as text in one list instead of stopping the check, and
 * the folder is ready when that list ends empty. The logo comparison runs last and needs a
 * category.
 */
#include "kelmar_sorter/file_ops/validation.hpp"

#include <algorithm>
#include <vector>

#include "kelmar_sorter/file_ops/branding.hpp"
#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

std::vector<std::string> list_image_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing folder gives an empty list rather than an exception, so the caller reports it as not
  // ready through the ordinary missing-image errors.
  if (!fs::is_directory(folder, ec)) return names;
  fs::directory_iterator it(folder, ec);
  if (ec) throw_for_errno(ec.value(), "无法读取文件夹: " + path_text(folder) + ": " + ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw_for_errno(ec.value(), "无法读取文件夹: " + path_text(folder) + ": " + ec.message());
    // Kept apart from the iterator's error code: an entry whose type cannot be read is skipped and
    // does not end the listing.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && _is_image_name(it->path())) names.push_back(path_text(it->path().filename()));
  }
  // In the camera's order, whatever order the file system lists them in (ext4 lists by a hash of
  // the name, NTFS by name): without a marked picture the first plain photo is the front, and
  // that must not depend on the disk the folder is on.
  std::vector<std::pair<NaturalKey, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& name : names) keyed.emplace_back(_natural_key(name), std::move(name));
  // Names whose keys compare equal are ordered by their bytes, so the result never depends on the
  // order of the directory listing.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const int order = compare_natural_keys(a.first, b.first);
    return order != 0 ? order < 0 : a.second < b.second;
  });
  names.clear();
  for (auto& [key, name] : keyed) names.push_back(std::move(name));
  return names;
}

bool has(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Json validate_review_dir(const fs::path& folder, const std::string& category) {
  const std::vector<std::string> files = list_image_files(folder);
  std::vector<std::string> logos;
  std::vector<std::string> marked;
  for (const auto& name : files) {
    if (_is_logo_file(name)) logos.push_back(name);
    if (_is_marked_image(name)) marked.push_back(name);
  }
  const bool marked_required = _requires_marked_image(category);

  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : marked) {
    const std::string base = _base_stem(m);
    std::vector<std::string> partners;
    for (const auto& name : files) {
      if (has(logos, name) || name == m) continue;
      if (casefold(_name_stem(name)) == base) partners.push_back(name);
    }
    // Exactly one partner is needed. With two files of the same stem, say a .jpg and a .png, the
    // original is ambiguous and the marked image stays unpaired.
    if (partners.size() == 1) pairs.emplace_back(partners.front(), m);
  }
  std::vector<std::string> plain;
  for (const auto& name : files) {
    if (!has(logos, name) && !has(marked, name)) plain.push_back(name);
  }

  std::vector<std::string> fronts;
  std::vector<std::string> backs;
  if (!pairs.empty()) {
    std::vector<std::string> paired;
    for (const auto& [front, mark] : pairs) {
      fronts.push_back(front);
      paired.push_back(front);
      paired.push_back(mark);
    }
    for (const auto& name : files) {
      // Tested against the paired names, not the marked ones, so a marked image left unpaired is
      // listed here too.
      if (!has(logos, name) && !has(paired, name)) backs.push_back(name);
    }
  } else if (marked_required) {
    // Without a pair no front is guessed; the plain photos are still reported as candidates and
    // the missing pair becomes an error below.
    backs = plain;
  } else if (!plain.empty()) {
    fronts.push_back(plain.front());
    // With three plain photos the first is the front and the other two are backs; with one, this
    // stays empty and the missing back is an error.
    backs.assign(plain.begin() + 1, plain.end());
  }

  std::vector<std::string> errors;
  // A photo cut short (a copy interrupted, a card pulled early) is not a review image, whatever
  // its name says. The smallest JPEG scale still reads every byte of the picture.
  for (const auto& name : files) {
    // Caught per file, so one broken picture does not hide the problems of the others. Logo files
    // are decoded as well.
    try {
      images::read_image_file(folder / path_from_text(name), images::DecodeHint{images::HintMode::grey, 1, 1});
    } catch (const Error& error) {
      errors.push_back("图片无法完整解码: " + name + ": " + error.what());
    }
  }
  if (logos.size() != 1) errors.push_back("品牌标必须唯一，当前 " + std::to_string(logos.size()) + " 个");
  if (marked_required && pairs.empty()) errors.push_back("缺少可配对的正面原图/P 图");
  if (!marked_required && fronts.empty()) errors.push_back("缺少正面图");
  if (backs.empty()) errors.push_back("缺少反面图");

  Json logo_check = Json::object();
  if (!category.empty()) {
    const LogoRule rule = _expected_logo_rule(category);
    const std::string actual_file = logos.size() == 1 ? logos.front() : "";
    const std::string actual_code = actual_file.empty() ? "" : _logo_code_from_name(actual_file);
    Json detections = Json::array();
    std::string detected_code;
    // Pictures are examined only when the logo file's name does not already give the expected
    // code. The finding is advice for the reader: it changes neither the errors nor `ok`.
    if (actual_code != rule.code) {
      std::optional<LogoDetection> first;
      std::string detected_file;
      if (!pairs.empty()) {
        first = _detect_logo_from_marked_pair(folder / path_from_text(pairs.front().first),
                                              folder / path_from_text(pairs.front().second));
        detected_file = pairs.front().second;
      } else if (!marked.empty()) {
        first = _detect_logo_from_marked_image(folder / path_from_text(marked.front()));
        detected_file = marked.front();
      }
      if (first) {
        Json record = first->to_json();
        record["file"] = detected_file;
        detections.push_back(std::move(record));
        // A detection that is not confident stays in the list of detections but leaves the
        // detected code empty.
        if (first->confident()) detected_code = first->code;
      }
    }
    // With no logo or several, the count error above already covers the problem, so no mismatch is
    // added.
    if (logos.size() == 1 && actual_code != rule.code) {
      errors.push_back("品牌标不匹配：应 " + rule.code + "，实际 " + (actual_code.empty() ? "未识别" : actual_code));
    }
    const bool ok = actual_code == rule.code;
    logo_check["expected_code"] = rule.code;
    logo_check["expected_label"] = rule.label;
    logo_check["actual_code"] = actual_code;
    logo_check["actual_file"] = actual_file;
    logo_check["detected_code"] = detected_code;
    logo_check["detections"] = std::move(detections);
    logo_check["ok"] = ok;
    logo_check["message"] = ok ? "商标一致" : "商标需人工确认";
  }

  Json result = Json::object();
  result["path"] = pure_path_text(path_text(folder));
  // Read only after the logo check, which can still add an error.
  result["ready"] = errors.empty();
  result["files"] = Json(files);
  result["logo"] = Json(logos);
  result["fronts"] = Json(fronts);
  Json pair_list = Json::array();
  for (const auto& [front, mark] : pairs) pair_list.push_back(Json::array({front, mark}));
  result["pairs"] = std::move(pair_list);
  result["marked_required"] = marked_required;
  result["marked_optional_reason"] = marked_required ? "" : category + " 不要求 P 图";
  result["reverse_candidates"] = Json(backs);
  result["logo_check"] = std::move(logo_check);
  result["errors"] = Json(errors);
  return result;
}

}  // namespace kelmar_sorter
