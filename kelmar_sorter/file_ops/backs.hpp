// The back photo of every front: a plain photo of the front's folder whose file number follows
// (or, failing that, precedes) the front's closely with no other front in between; the nearest
// by number when several qualify and no vision model is given; the model's choice otherwise.
// No photo becomes the back of two fronts in one run. Runs on the organize call's thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/file_ops/safe_copy.hpp"
#include "kelmar_sorter/planning/models.hpp"

namespace kelmar_sorter {

namespace fs = std::filesystem;

class ReverseImageClassifier;

inline constexpr long long REVERSE_CANDIDATE_MAX_NUMBER_GAP = 12;

// The last run of decimal digits in the file's stem.
std::optional<long long> _filename_number(const fs::path& path);

// Plain images grouped by the identity of their folder, each group in the given order, with each
// image's identity and file number: back selection visits a folder's images once per front, so a
// run works these out once.
struct PlainImage {
  fs::path path;
  std::string id;
  std::optional<long long> number;
};
using PlainImagesByFolder = std::unordered_map<std::string, std::vector<PlainImage>>;
PlainImagesByFolder _group_by_folder(const std::vector<fs::path>& plain_images);

// The fronts of each folder (by folder identity), in the given order: each front's identity and
// file number. Back selection asks for one folder's fronts once per front; a run computes this once.
struct FolderFront {
  std::string id;
  std::optional<long long> number;
};
using FrontsByFolder = std::unordered_map<std::string, std::vector<FolderFront>>;
FrontsByFolder _fronts_by_folder(const std::vector<fs::path>& all_front_sources);

// `fronts_by_folder`, when given, is `_fronts_by_folder(all_front_sources)`.
std::vector<fs::path> _sequential_reverse_candidates(const fs::path& front,
                                                     const std::vector<fs::path>& ordered_plain_images,
                                                     const std::vector<fs::path>& candidates,
                                                     const std::vector<fs::path>& all_front_sources,
                                                     const PlainImagesByFolder& plain_images_by_folder,
                                                     const FrontsByFolder* fronts_by_folder = nullptr);

fs::path _nearest_by_filename_number(const fs::path& front, const std::vector<fs::path>& candidates);

struct ReverseRun {
  const FolderTask* task = nullptr;
  const std::vector<fs::path>* all_front_sources = nullptr;
  std::unordered_set<std::string>* global_selected_reverse_names = nullptr;  // path identities
  ReverseImageClassifier* reverse_classifier = nullptr;
  const std::vector<fs::path>* ordered_plain_images = nullptr;
  const PlainImagesByFolder* plain_images_by_folder = nullptr;
  const ExactNameIndex* index = nullptr;
  // Identities never offered as backs (every front, its marked image, every logo); computed
  // from the fields above when absent, and worth computing once per run.
  const std::unordered_set<std::string>* run_exclusions = nullptr;
  const FrontsByFolder* fronts_by_folder = nullptr;  // of all_front_sources; computed when absent
  CopyBatch* copies = nullptr;                       // stages the chosen backs instead of copying each at once
  // When given, the backs chosen without a model are appended here in order and not copied: the
  // caller copies them (organize copies every task's backs in parallel once all are chosen).
  std::vector<fs::path>* chosen_backs = nullptr;
};

std::unordered_set<std::string> _reverse_run_exclusions(const std::vector<fs::path>& all_front_sources,
                                                        const std::vector<fs::path>& logo_candidates,
                                                        const fs::path& photo_base, const ExactNameIndex* index);

void _copy_reverse_for_fronts(const std::vector<fs::path>& fronts, const fs::path& review_dir,
                              const fs::path& photo_base, const std::vector<fs::path>& logo_candidates,
                              std::vector<CopyEntry>& copied, std::vector<std::string>& warnings,
                              const ReverseRun& run);

}  // namespace kelmar_sorter
