/*
 * Finds a back photo for each front by comparing file numbers within the front's folder, and asks
 * a classifier only when the numbers do not settle it. Images and fronts are grouped by folder
 * identity, and path identities are the keys for every exclusion and reservation.
 * _copy_reverse_for_fronts drives the work: it gathers the free photos, narrows them to the
 * front's neighbours, chooses one, reserves it and then copies it or hands it to the caller.
 * Fronts are served in the given order, so an earlier front has first claim on a photo.
 */
#include "kelmar_sorter/file_ops/backs.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "kelmar_sorter/file_ops/fronts.hpp"
#include "kelmar_sorter/file_ops/vision.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

std::string file_name(const fs::path& path) {
  return path_text(path.filename());
}

// Both group maps are keyed by this value and looked up with it, so all of them must go through
// this one function.
std::string folder_identity(const fs::path& path) {
  return _path_identity(path.parent_path());
}

long long gap(long long a, long long b) {
  return a > b ? a - b : b - a;
}

// A missing folder yields a shared empty list, so callers can hold the reference without a null
// check.
const std::vector<PlainImage>& folder_group(const PlainImagesByFolder& groups, const std::string& folder) {
  static const std::vector<PlainImage> kNone;
  const auto it = groups.find(folder);
  return it == groups.end() ? kNone : it->second;
}

PlainImage plain_image(const fs::path& path) {
  return PlainImage{path, _path_identity(path), _filename_number(path)};
}

}  // namespace

// "IMG_0123" gives 123, while "IMG_0123_2" gives 2, because the last run wins. Names without
// digits give no number, which callers treat differently from zero.
std::optional<long long> _filename_number(const fs::path& path) {
  const std::string stem = _name_stem(file_name(path));
  if (is_ascii(stem)) {
    // ASCII names (nearly all camera files): the last digit run without the Unicode machinery.
    const auto last = stem.find_last_of("0123456789");
    if (last == std::string::npos) return std::nullopt;
    // No non-digit before the run means that the name starts with it, so the run begins at
    // position 0.
    const auto first = stem.find_last_not_of("0123456789", last);
    std::string digits = stem.substr(first == std::string::npos ? 0 : first + 1,
                                     last - (first == std::string::npos ? 0 : first + 1) + 1);
    // Leading zeros go before the length is tested, so padding cannot trigger the cap. At least
    // one digit stays: "0042" becomes "42" and "000" becomes "0".
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // Eighteen digits always fit in a long long. The cap lies above any such value, yet is low
    // enough that subtracting two file numbers cannot overflow.
    if (digits.size() > 18) return std::numeric_limits<long long>::max() / 4;
    return std::stoll(digits);
  }
  // Other names go through the natural key, whose parts are searched from the end for the last
  // numeric one.
  const NaturalKey key = _natural_key(stem);
  for (auto it = key.rbegin(); it != key.rend(); ++it) {
    if (!it->number) continue;
    // Absurdly long digit runs saturate instead of overflowing.
    if (it->text.size() > 18) return std::numeric_limits<long long>::max() / 4;
    return std::stoll(it->text);
  }
  return std::nullopt;
}

PlainImagesByFolder _group_by_folder(const std::vector<fs::path>& plain_images) {
  PlainImagesByFolder groups;
  for (const auto& path : plain_images) groups[folder_identity(path)].push_back(plain_image(path));
  return groups;
}

FrontsByFolder _fronts_by_folder(const std::vector<fs::path>& all_front_sources) {
  FrontsByFolder fronts;
  for (const auto& path : all_front_sources) {
    fronts[folder_identity(path)].push_back(FolderFront{_path_identity(path), _filename_number(path)});
  }
  return fronts;
}

namespace {

// The candidates among `front`'s folder's images that `available` accepts (see the header).
template <class Available>
std::vector<fs::path> sequential_candidates(const fs::path& front, const std::string& folder,
                                            const std::vector<PlainImage>& folder_list, const Available& available,
                                            const FrontsByFolder& fronts_by_folder) {
  const std::string front_id = _path_identity(front);
  std::unordered_set<std::string> folder_fronts;
  std::vector<long long> other_front_numbers;
  if (const auto it = fronts_by_folder.find(folder); it != fronts_by_folder.end()) {
    for (const auto& other : it->second) {
      folder_fronts.insert(other.id);
      // A front without a number still enters the identity set, so it is never offered as a back,
      // but it cannot separate a photo from this front by number.
      if (other.id != front_id && other.number) other_front_numbers.push_back(*other.number);
    }
  }

  std::vector<fs::path> kept;
  const auto f = _filename_number(front);
  // Without a number, position decides: the free photos listed after this front, up to the next
  // front, qualify. In the order front A, b, c, front D, front A gets b and c. A front missing
  // from the list gets nothing.
  if (!f) {
    auto it = std::find_if(folder_list.begin(), folder_list.end(),
                           [&](const PlainImage& image) { return image.id == front_id; });
    if (it == folder_list.end()) return kept;
    for (++it; it != folder_list.end(); ++it) {
      // This test comes before the availability test, since fronts may be unavailable as backs and
      // would otherwise be skipped without ending the run.
      if (folder_fronts.count(it->id)) break;
      if (available(it->id)) kept.push_back(it->path);
    }
    return kept;
  }

  // Holds the sort values so that natural keys are built once per photo. The pointer refers into
  // folder_list, which outlives this vector.
  struct Scored {
    long long distance;
    int before;
    NaturalKey key;
    const fs::path* path;
  };
  std::vector<Scored> scored;
  for (const auto& image : folder_list) {
    const auto& n = image.number;
    // A photo bearing the front's own number is skipped, as is one more than 12 away on either
    // side.
    if (!n || *n == *f || gap(*n, *f) > REVERSE_CANDIDATE_MAX_NUMBER_GAP) continue;
    if (!available(image.id) || folder_fronts.count(image.id)) continue;
    const long long low = std::min(*n, *f);
    const long long high = std::max(*n, *f);
    bool blocked = false;
    std::optional<long long> below;
    for (const long long other : other_front_numbers) {
      // The bounds are strict. For front 10 with another front at 14, photo 12 passes and photo 15
      // is blocked.
      if (other > low && other < high) blocked = true;
      // Keeps the closest other front below the photo. For front 20 and another at 10, photo 18 is
      // only 8 above that earlier front and is left to it. For front 30, photo 25 is 15 above
      // front 10 and remains a candidate.
      if (other < *n && (!below || other > *below)) below = other;
    }
    if (blocked) continue;
    // A photo just after an earlier front belongs to that front.
    if (*n < *f && below && *n - *below <= REVERSE_CANDIDATE_MAX_NUMBER_GAP) continue;
    // The 0 or 1 breaks ties in favour of the later photo: for front 20, photo 21 sorts ahead of
    // 19.
    scored.push_back(Scored{gap(*n, *f), *n > *f ? 0 : 1, _natural_key(file_name(image.path)), &image.path});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.before != b.before) return a.before < b.before;
    return compare_natural_keys(a.key, b.key) < 0;
  });
  for (const auto& item : scored) kept.push_back(*item.path);
  return kept;
}

}  // namespace

// Adapts the path-based arguments to the shared search: the candidate list becomes a set of
// identities that limits which of the folder's images may be returned.
std::vector<fs::path> _sequential_reverse_candidates(const fs::path& front,
                                                     const std::vector<fs::path>& ordered_plain_images,
                                                     const std::vector<fs::path>& candidates,
                                                     const std::vector<fs::path>& all_front_sources,
                                                     const PlainImagesByFolder& plain_images_by_folder,
                                                     const FrontsByFolder* fronts_by_folder) {
  const std::string folder = folder_identity(front);
  const std::vector<PlainImage>* grouped = &folder_group(plain_images_by_folder, folder);
  std::vector<PlainImage> listed;
  // A folder absent from the groups is rebuilt from the ordered list, keeping its order, which
  // matters for fronts without a number.
  if (grouped->empty()) {
    for (const auto& path : ordered_plain_images) {
      if (folder_identity(path) == folder) listed.push_back(plain_image(path));
    }
    grouped = &listed;
  }
  std::unordered_set<std::string> available;
  for (const auto& path : candidates) available.insert(_path_identity(path));
  FrontsByFolder computed;
  if (!fronts_by_folder) {
    computed = _fronts_by_folder(all_front_sources);
    fronts_by_folder = &computed;
  }
  return sequential_candidates(
      front, folder, *grouped, [&](const std::string& id) { return available.count(id) > 0; }, *fronts_by_folder);
}

// The candidate list must not be empty, because its first element is read unconditionally. That
// element is also the answer when the front has no number.
fs::path _nearest_by_filename_number(const fs::path& front, const std::vector<fs::path>& candidates) {
  const auto f = _filename_number(front);
  if (!f) return candidates.front();
  auto key_of = [&](const fs::path& path) {
    const auto n = _filename_number(path);
    // Unnumbered files share the second group with photos before the front, and the large distance
    // puts them behind any ordinary numbered one.
    if (!n) return std::make_tuple(1, 1000000000LL, _natural_key(file_name(path)));
    // The group is compared before the distance, so a later photo beats a closer earlier one: for
    // front 20, photo 31 wins over 19.
    if (*n >= *f) return std::make_tuple(0, *n - *f, _natural_key(file_name(path)));
    return std::make_tuple(1, *f - *n, _natural_key(file_name(path)));
  };
  // Written out by hand because natural keys are ordered through compare_natural_keys, which the
  // tuple's own comparison would not call.
  auto less = [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    return compare_natural_keys(std::get<2>(a), std::get<2>(b)) < 0;
  };
  std::size_t best = 0;
  auto best_key = key_of(candidates.front());
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    auto key = key_of(candidates[i]);
    // Strictly less, so on a full tie the earlier candidate stays.
    if (less(key, best_key)) {
      best = i;
      best_key = std::move(key);
    }
  }
  return candidates[best];
}

// Gathers the identities that must not be used as a back for any front, whichever folder or task
// they come from. The marked image is looked up per front, so passing a ready set through
// ReverseRun avoids repeating those lookups.
std::unordered_set<std::string> _reverse_run_exclusions(const std::vector<fs::path>& all_front_sources,
                                                        const std::vector<fs::path>& logo_candidates,
                                                        const fs::path& photo_base, const ExactNameIndex* index) {
  std::unordered_set<std::string> excluded;
  for (const auto& front : all_front_sources) {
    excluded.insert(_path_identity(front));
    if (const auto marked = _find_marked_for_front(photo_base, front, index)) excluded.insert(_path_identity(*marked));
  }
  for (const auto& logo : logo_candidates) excluded.insert(_path_identity(logo));
  return excluded;
}

void _copy_reverse_for_fronts(const std::vector<fs::path>& fronts, const fs::path& review_dir,
                              const fs::path& photo_base, const std::vector<fs::path>& logo_candidates,
                              std::vector<CopyEntry>& copied, std::vector<std::string>& warnings,
                              const ReverseRun& run) {
  static const std::vector<fs::path> kNone;
  static const PlainImagesByFolder kNoGroups;
  const std::vector<fs::path>& all_fronts = run.all_front_sources ? *run.all_front_sources : fronts;
  const std::vector<fs::path>& ordered = run.ordered_plain_images ? *run.ordered_plain_images : kNone;
  const PlainImagesByFolder& groups = run.plain_images_by_folder ? *run.plain_images_by_folder : kNoGroups;
  std::unordered_set<std::string> computed_exclusions;
  // The fallbacks are stored in locals of this function, since the references and pointers taken
  // to them are used until its end.
  if (!run.run_exclusions)
    computed_exclusions = _reverse_run_exclusions(all_fronts, logo_candidates, photo_base, run.index);
  const std::unordered_set<std::string>& run_excluded = run.run_exclusions ? *run.run_exclusions : computed_exclusions;
  FrontsByFolder computed_fronts;
  if (!run.fronts_by_folder) computed_fronts = _fronts_by_folder(all_fronts);
  const FrontsByFolder* fronts_by_folder = run.fronts_by_folder ? run.fronts_by_folder : &computed_fronts;
  // local_selected covers this call, while the shared set carries choices across calls. Without a
  // shared set, the writes go to a throwaway one, which spares the code below a null check.
  std::unordered_set<std::string> local_selected;
  std::unordered_set<std::string> unused_global;
  std::unordered_set<std::string>& global_selected =
      run.global_selected_reverse_names ? *run.global_selected_reverse_names : unused_global;
  const std::string spu = run.task ? run.task->spu_text() : "";
  const std::string category = run.task ? json_as_text(run.task->category) : "";

  // Captures the sets by reference, so a photo reserved for one front is already refused for the
  // next.
  const auto available = [&](const std::string& id) {
    return !run_excluded.count(id) && !local_selected.count(id) && !global_selected.count(id);
  };
  for (const auto& front : fronts) {
    const std::string front_name = file_name(front);
    std::vector<fs::path> candidates;  // for the model: every photo of the run still free
    std::vector<fs::path> local;
    bool any_free = false;
    if (run.reverse_classifier) {
      // With a classifier, the pool spans all folders in the ordered list, because the model may
      // be asked about photos outside the front's own folder.
      for (const auto& path : ordered) {
        if (available(_path_identity(path))) candidates.push_back(path);
      }
      any_free = !candidates.empty();
      if (any_free)
        local = _sequential_reverse_candidates(front, ordered, candidates, all_fronts, groups, fronts_by_folder);
    } else {
      // Only the front's own folder, whose images carry their identities and numbers.
      const std::string folder = folder_identity(front);
      const std::vector<PlainImage>& pool = folder_group(groups, folder);
      // Without a classifier, the grouped images are the sole source, so a caller must supply
      // them; otherwise every front ends in the warning below.
      any_free = std::any_of(pool.begin(), pool.end(), [&](const PlainImage& image) { return available(image.id); });
      if (any_free) local = sequential_candidates(front, folder, pool, available, *fronts_by_folder);
    }
    if (!any_free) {
      warnings.push_back("没有可供模型判断的背面候选图: " + front_name);
      continue;
    }
    std::optional<fs::path> chosen;
    std::vector<fs::path> model_candidates;
    // A single neighbour is accepted without consulting the model, even when one is given. With
    // fronts 100 and 105 and photos 101 and 106, front 105 blocks 106 for front 100, so each front
    // gets its own photo here.
    if (local.size() == 1) {
      chosen = local.front();
    } else if (local.size() > 1) {
      if (run.reverse_classifier) {
        model_candidates = local;
      } else {
        chosen = _nearest_by_filename_number(front, local);
        std::vector<std::string> others;
        for (const auto& path : local) {
          if (path != *chosen) others.push_back(file_name(path));
        }
        warnings.push_back(front_name + " 后面连续找到 " + std::to_string(local.size()) +
                           " 张背面候选，未启用模型，已按文件名距离选择 " + file_name(*chosen) + "，排除 " +
                           join(others, ", "));
      }
    } else if (run.reverse_classifier) {
      // No neighbour qualified by number, so the model sees every free photo instead of a short
      // list.
      model_candidates = candidates;
    } else {
      warnings.push_back("未启用模型，且 " + front_name + " 没有唯一连续背面图；为避免错分，已停止自动选择背面图");
      continue;
    }

    if (chosen) {
      const std::string id = _path_identity(*chosen);
      // Reserved before the copy and also when the copy is left to the caller, so later fronts
      // cannot pick the photo meanwhile.
      local_selected.insert(id);
      global_selected.insert(id);
      if (run.chosen_backs) {
        run.chosen_backs->push_back(*chosen);
      } else {
        _copy_plain_and_existing_marked(*chosen, review_dir, photo_base, copied, run.index, run.copies);
      }
      continue;
    }
    // An exception from the model or from the copy becomes a warning, and the remaining fronts are
    // still served. Copies of backs chosen by number sit outside this block, so their exceptions
    // end the whole call.
    try {
      const ReverseChoice choice = run.reverse_classifier->choose_reverse(front, model_candidates, spu, category);
      if (!choice.selected) {
        warnings.push_back("模型未确认背面图 " + front_name + ": " +
                           (choice.reason.empty() ? "置信度不足" : choice.reason));
        continue;
      }
      const std::string id = _path_identity(*choice.selected);
      local_selected.insert(id);
      global_selected.insert(id);
      // A model's choice is passed on for copying here even when chosen_backs is given; that list
      // receives just the backs chosen without the model.
      _copy_plain_and_existing_marked(*choice.selected, review_dir, photo_base, copied, run.index, run.copies);
    } catch (const std::exception& error) {
      warnings.push_back("模型识别背面图失败 " + front_name + ": " + error.what());
    }
  }
}

}  // namespace kelmar_sorter
