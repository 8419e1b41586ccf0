// The small pure helpers of automatic matching: file numbers, path-like texts, the first matched
// photo, the proof detail of an unmatched style and the per-style summary the desktop shows.
#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <set>

#include "kelmar_sorter/pipeline/auto_match.hpp"
#include "kelmar_sorter/planning/planning.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/regex.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

// A value as Python's str() prints it inside a message.
std::string display_text(const Json& value) {
  // Texts go out as they are; json_dumps below would put quotes around them.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return python_float_repr(value.get<double>());
  return json_dumps(value, JsonTextOptions{-1, ", ", ": ", false});
}

// An absent key, a null and a row that is not a map all give "", so callers need one emptiness
// test. Other values are printed through display_text, so the number 12 becomes "12".
std::string field(const Json& row, const char* key) {
  if (!row.is_object()) return "";
  const auto found = row.find(key);
  if (found == row.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : display_text(*found);
}

}  // namespace

// The optional prefix and 0* may give characters back so that the group still gets three digits:
// "DSC01234" yields 1234, while "IMG_0042" captures "042" and yields 42. The group holds at most
// six digits, so the sum cannot overflow.
std::optional<long long> _image_number_key(const std::string& value) {
  static const Regex pattern(R"((?:DSC|IMG| image)?0*(\d{3,6}))", true);
  const auto matches = pattern.find_all(value);
  if (matches.empty()) return std::nullopt;
  long long number = 0;
  // Walks code points, not bytes, because u_charDigitValue takes a whole code point and also knows
  // decimal digits outside ASCII.
  for (const char32_t cp : to_u32(*matches.back().group(1))) {
    number = number * 10 + u_charDigitValue(static_cast<UChar32>(cp));
  }
  return number;
}

bool _looks_like_filesystem_path(const std::string& value) {
  const std::string text = trim(value);
  return !text.empty() && text.find_first_of("\\/:") != std::string::npos;
}

std::string _first_matched_local_image(const Json& value) {
  // Only the first element counts: when it is null or blank the result is "", even if later
  // elements hold a path.
  if (value.is_array()) return value.empty() ? "" : trim(value.front().is_null() ? "" : display_text(value.front()));
  // Null has to be caught before display_text, which would turn it into the text "None".
  if (value.is_null()) return "";
  return trim(display_text(value));
}

// Absent parts leave no gap: best "a.jpg", distance 12 and no other keys give "最接近本地图 a.jpg；距离
// 12".
std::string _visual_proof_detail(const Json& proof) {
  if (!proof.is_object()) return "";
  std::vector<std::string> parts;
  const std::string best = trim(field(proof, "best"));
  if (!best.empty()) parts.push_back("最接近本地图 " + best);
  const std::pair<const char*, const char*> numbers[] = {
      {"distance", "距离 "}, {"correlation", "相关度 "}, {"hamming", "哈希差 "}};
  for (const auto& [key, label] : numbers) {
    // Tests presence, not the value, so a measured 0 is still shown.
    if (proof.contains(key)) parts.push_back(label + display_text(proof.at(key)));
  }
  const std::string reason = trim(field(proof, "reason"));
  if (!reason.empty()) parts.push_back(reason);
  return join(parts, "；");
}

Json _auto_match_details(const Json& items, const Json& matched_local_images,
                         const std::vector<std::string>& auto_spus) {
  // The groups point into `items` and copy no rows, so they are valid only while `items` lives
  // unchanged, which holds for this call.
  std::map<std::string, std::vector<const Json*>> groups;
  if (items.is_array()) {
    for (const Json& item : items) {
      if (!item.is_object()) continue;
      const std::string spu = _normalize_spu(item.contains("spu") ? item.at("spu") : Json());
      if (!spu.empty()) groups[spu].push_back(&item);
    }
  }
  // The set gives the distinct ascending order of the result, and two spellings that normalize to
  // the same style number become one record.
  std::set<std::string> selected;
  for (const auto& spu : auto_spus) {
    const std::string normalized = _normalize_spu(Json(spu));
    if (!normalized.empty()) selected.insert(normalized);
  }
  // The record keeps keys in a list: one lookup table instead of a scan per style.
  std::map<std::string, const Json*> local_images;
  if (matched_local_images.is_object()) {
    // Keys are taken as they stand, but the lookup below uses normalized style numbers, so a key
    // must already be in normalized form to be found.
    for (const auto& [spu, images] : matched_local_images.items()) local_images.emplace(spu, &images);
  }
  Json details = Json::array();
  for (const auto& spu : selected) {
    std::string category;
    std::set<std::string> images;
    const auto group = groups.find(spu);
    // A selected style without any row still gets a record, with a row count of 0 and no style
    // images.
    const std::size_t row_count = group == groups.end() ? 0 : group->second.size();
    if (group != groups.end()) {
      for (const Json* item : group->second) {
        const std::string item_category = trim(field(*item, "category"));
        // The first non-empty category in row order wins; later rows cannot replace it.
        if (category.empty()) category = item_category;
        const std::string image = trim(field(*item, "image"));
        // The set drops repeated image texts and sorts them, so the list does not depend on row
        // order.
        if (!image.empty()) images.insert(image);
      }
    }
    const auto local = local_images.find(spu);
    const std::string local_path = _first_matched_local_image(local == local_images.end() ? Json() : *local->second);
    Json record = Json::object();
    record["spu"] = spu;
    record["category"] = category;
    record["row_count"] = row_count;
    record["style_images"] = Json(std::vector<std::string>(images.begin(), images.end()));
    record["local_image_path"] = local_path;
    record["local_image_name"] = local_path.empty() ? "" : path_text(path_from_text(local_path).filename());
    // The status follows from the path text alone; whether the file exists on disk is not checked
    // here.
    record["status"] = local_path.empty() ? "已选中但缺少本地图片路径" : "已匹配";
    details.push_back(std::move(record));
  }
  return details;
}

}  // namespace kelmar_sorter
