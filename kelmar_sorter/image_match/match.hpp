// Which local photo shows a style image: `find_matching_front` (exact copy, then a loose visual
// measure that must be close and clearly ahead of the runner-up) for the organizer, and
// `find_same_image_match` (exact copy, or the same picture recompressed or re-exported, judged by
// a hash prefilter and the cropped grey content signature) for automatic matching. Both return
// the chosen path or none with a proof record whose `reason` reaches the operator.
// Thread-safe as far as the feature cache passed in is (it is).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "kelmar_sorter/image_match/feature_cache.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

struct MatchResult {
  std::optional<std::filesystem::path> path;
  Json proof;
  // Candidates that could not be read or decoded (damaged, deleted meanwhile), in list order;
  // they took no part in the decision.
  std::vector<std::filesystem::path> unreadable;
};

// Fingerprints straight from the files, nothing cached. An unreadable reference raises the
// fingerprint error; an unreadable candidate is left out and listed in `unreadable` (one damaged
// photo in the folder must not cost every style its front). No readable candidate is "no
// candidates".
MatchResult find_matching_front(const std::filesystem::path& reference,
                                const std::vector<std::filesystem::path>& candidates, int max_hamming = 7,
                                double max_pixel_distance = 35.0);

// Fingerprints from `feature_cache`; unreadable candidates are dropped, an unreadable reference
// raises.
MatchResult find_same_image_match(const std::filesystem::path& reference, const CandidateListPtr& candidates,
                                  ImageFeatureCache& feature_cache, double max_content_distance = 18.0,
                                  double min_correlation = 0.97, double min_distance_margin = 4.0,
                                  int max_hash_distance = 12);

// Python's round(value, digits): the decimal rounding of the exact binary value.
double round_digits(double value, int digits);

}  // namespace kelmar_sorter
