/*
 * Picks the candidate photo that shows the same picture as a reference, in two independent ways.
 * Both first look for an equal SHA-256 and stop there; otherwise they score the candidates, sort
 * them with a case-folded name or path as last tie-break, and accept the front entry only when its
 * figures pass the limits. find_matching_front computes its fingerprints from the files on each
 * call, while find_same_image_match takes them from the feature cache and narrows the list by hash
 * distance before it compares grey signatures. A refusal after scoring still names the best
 * candidate and its distances in the proof.
 */
#include "kelmar_sorter/image_match/match.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "kelmar_sorter/image_match/fingerprints.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace fs = std::filesystem;
namespace {

// find_matching_front: uniqueness gaps and runner-up defaults.
constexpr int kFrontHashGap = 3;
constexpr double kFrontPixelGap = 8.0;
// Stand for the runner-up when only one candidate was scored. They are the largest possible
// values, 64 differing bits and a mean difference of 255, so a lone candidate within the default
// limits counts as unique: 64 - 7 = 57 is far above the gap of 3.
constexpr int kFrontRunnerUpHash = 64;
constexpr double kFrontRunnerUpPixels = 255.0;
// find_same_image_match: prefilter, close-enough distance, perceptual-hash acceptance.
constexpr int kPhashPrefilter = 10;
constexpr double kCloseContentDistance = 8.0;
constexpr int kPhashAcceptBits = 4;
constexpr double kPhashAcceptCorrelation = 0.995;
constexpr double kRunnerUpContent = 255.0;

std::string file_name(const fs::path& path) {
  return path_text(path.filename());
}

}  // namespace

// Prints the value in decimal and parses it back: 2.675 with 2 digits gives 2.67, because the
// stored binary value lies just below 2.675. The buffer suits the small distances and correlations
// passed here.
double round_digits(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return std::strtod(text, nullptr);
}

MatchResult find_matching_front(const fs::path& reference, const std::vector<fs::path>& candidates, int max_hamming,
                                double max_pixel_distance) {
  const Json no_candidates{{"method", "none"}, {"reason", "没有候选图"}};
  // Returns before the reference is read, so an empty list gives this answer even when the
  // reference is unreadable.
  if (candidates.empty()) return {std::nullopt, no_candidates, {}};
  const std::string reference_digest = _sha256(reference);
  const std::uint64_t reference_hash = _average_hash(reference, 8);
  const std::vector<int> reference_thumb = _thumbnail_rgb(reference, 16);
  std::vector<fs::path> unreadable;
  // Points into `candidates`, which stays unchanged for the whole call.
  std::vector<const fs::path*> readable;
  for (const fs::path& candidate : candidates) {
    try {
      // The first exact copy in list order ends the search, so `unreadable` then holds only the
      // failures met before it.
      if (_sha256(candidate) == reference_digest)
        return {candidate, Json{{"method", "sha256"}, {"distance", 0}}, unreadable};
      readable.push_back(&candidate);
    } catch (const Error&) {
      unreadable.push_back(candidate);
    }
  }
  struct Score {
    int hamming;
    double distance;
    std::string folded_name;
    const fs::path* path;
  };
  std::vector<Score> scores;
  std::vector<std::uint8_t> left(reference_thumb.begin(), reference_thumb.end());
  for (const fs::path* candidate : readable) {
    try {
      // A file whose bytes could be hashed may still fail to decode; it then joins the same
      // unreadable list in this second pass.
      const std::vector<int> thumb = _thumbnail_rgb(*candidate, 16);
      const std::vector<std::uint8_t> right(thumb.begin(), thumb.end());
      scores.push_back({_hamming(reference_hash, _average_hash(*candidate, 8)),
                        _mean_absolute_rgb_distance(left, right), casefold(file_name(*candidate)), candidate});
    } catch (const Error&) {
      unreadable.push_back(*candidate);
    }
  }
  // Keep the list order however the two passes found them.
  std::stable_sort(unreadable.begin(), unreadable.end(), [&](const fs::path& a, const fs::path& b) {
    // Sorts by first position in `candidates`. If the third file failed the digest pass and the
    // second failed the decode pass, the list arrives as third, second and leaves as second,
    // third.
    return std::find(candidates.begin(), candidates.end(), a) < std::find(candidates.begin(), candidates.end(), b);
  });
  if (scores.empty()) return {std::nullopt, no_candidates, unreadable};
  std::stable_sort(scores.begin(), scores.end(), [](const Score& a, const Score& b) {
    // Hash distance leads and pixel distance only breaks its ties, so the runner-up can have a
    // smaller pixel distance than the best; its pixel gap is then negative and only the hash gap
    // can prove uniqueness.
    return std::tie(a.hamming, a.distance, a.folded_name) < std::tie(b.hamming, b.distance, b.folded_name);
  });
  const Score& best = scores.front();
  const int second = scores.size() > 1 ? scores[1].hamming : kFrontRunnerUpHash;
  const double second_pixels = scores.size() > 1 ? scores[1].distance : kFrontRunnerUpPixels;
  // One sufficient gap is enough. Best 2 bits and 10.0, runner-up 4 bits and 19.0: the hash gap 2
  // is too small, but the pixel gap 9.0 passes. Two candidates with equal scores have gaps of 0
  // and are refused.
  const bool unique = second - best.hamming >= kFrontHashGap || second_pixels - best.distance >= kFrontPixelGap;
  Json proof{{"method", "perceptual_hash+pixel_distance"}};
  const bool accepted = best.hamming <= max_hamming && best.distance <= max_pixel_distance && unique;
  if (!accepted) {
    proof["reason"] = "没有足够明确的一致图片";
    proof["best"] = file_name(*best.path);
  }
  proof["distance"] = best.hamming;
  proof["pixel_distance"] = round_digits(best.distance, 2);
  proof["second"] = second;
  proof["second_pixel_distance"] = round_digits(second_pixels, 2);
  if (accepted) return {*best.path, proof, unreadable};
  return {std::nullopt, proof, unreadable};
}

MatchResult find_same_image_match(const fs::path& reference, const CandidateListPtr& candidates,
                                  ImageFeatureCache& feature_cache, double max_content_distance, double min_correlation,
                                  double min_distance_margin, int max_hash_distance) {
  if (!candidates || candidates->empty())
    return {std::nullopt, Json{{"method", "none"}, {"reason", "no candidates"}}, {}};
  const FeatureRecordPtr ref = feature_cache.features(reference);
  const CandidateFeaturesPtr records = feature_cache.candidate_features(candidates);
  if (records->empty()) return {std::nullopt, Json{{"method", "none"}, {"reason", "no readable candidates"}}, {}};
  // The whole list is searched for an exact copy before anything is scored, so a similar picture
  // earlier in the list cannot win over it.
  for (const auto& [path, record] : *records) {
    if (record->sha256 == ref->sha256) {
      return {path, Json{{"method", "sha256"}, {"distance", 0.0}, {"correlation", 1.0}, {"phash_distance", 0}}, {}};
    }
  }
  // `path` and `record` borrow from `records`, which lives until the function returns. An empty
  // `folded_path` means it has not been computed yet.
  struct Score {
    double distance = 0;
    int phash = 0;
    int ahash = 0;
    std::string folded_path;
    const fs::path* path = nullptr;
    const FeatureRecord* record = nullptr;
  };
  std::vector<Score> passing;
  std::optional<Score> closest;
  // The folded path only breaks ties, so a candidate that fails the prefilter gets one only when
  // it ties with the closest so far: a style with no local photo is scored against the whole
  // folder, and folding a hundred thousand paths per style would outweigh the scoring.
  auto closer = [](Score& a, Score& b) {
    if (std::tie(a.phash, a.ahash) != std::tie(b.phash, b.ahash))
      return std::tie(a.phash, a.ahash) < std::tie(b.phash, b.ahash);
    for (Score* s : {&a, &b}) {
      if (s->folded_path.empty()) s->folded_path = casefold(path_text(*s->path));
    }
    return a.folded_path < b.folded_path;
  };
  for (const auto& [path, record] : *records) {
    Score s;
    s.ahash = _hamming(ref->ahash, record->ahash);
    // A missing perceptual hash is compared as 0.
    s.phash = _hamming(ref->has_phash ? ref->phash : 0, record->has_phash ? record->phash : 0);
    s.path = &path;
    s.record = record.get();
    // Either hash alone lets a candidate through: with the default limit of 12, average hash 20
    // and perceptual hash 9 pass, 13 and 11 do not. `closest` is tracked among the failures only,
    // for the refusal proof.
    if (s.ahash <= max_hash_distance || s.phash <= kPhashPrefilter) {
      s.folded_path = casefold(path_text(path));
      passing.push_back(std::move(s));
    } else if (!closest || closer(s, *closest)) {
      closest = std::move(s);
    }
  }
  if (passing.empty()) {
    // `closest` is set here: `records` is not empty and each record that does not pass is offered
    // to it.
    return {std::nullopt,
            Json{{"method", "sha256+phash_prefilter"},
                 {"reason", "no candidate passed same-image hash prefilter"},
                 {"best", file_name(*closest->path)},
                 {"hamming", closest->ahash},
                 {"phash_distance", closest->phash}},
            {}};
  }
  for (Score& s : passing) s.distance = _mean_absolute_gray_distance(ref->content_gray, s.record->content_gray);
  std::stable_sort(passing.begin(), passing.end(), [](const Score& a, const Score& b) {
    // From here the grey content distance leads; the hashes and then the path only break ties,
    // which keeps the result independent of the record order for distinct folded paths.
    return std::tie(a.distance, a.phash, a.ahash, a.folded_path) <
           std::tie(b.distance, b.phash, b.ahash, b.folded_path);
  });
  const Score& best = passing.front();
  const double correlation = _gray_correlation(ref->content_gray, best.record->content_gray);
  const double second = passing.size() > 1 ? passing[1].distance : kRunnerUpContent;
  const double margin = second - best.distance;
  // With the defaults, distance 15 and correlation 0.98 need a runner-up at 19 or more. At 8 or
  // less the margin is waived, so several near-identical copies of one picture do not block each
  // other.
  const bool content_match = best.distance <= max_content_distance && correlation >= min_correlation &&
                             (best.distance <= kCloseContentDistance || margin >= min_distance_margin);
  // This route ignores distance and margin. Correlation hardly reacts to an even brightness
  // change, so a lightened copy at distance 22 is accepted with 3 differing bits and correlation
  // 0.996.
  const bool phash_match = best.phash <= kPhashAcceptBits && correlation >= kPhashAcceptCorrelation;
  // Rounding affects the proof only; the decisions above used the full values, so a refused
  // distance of 18.004 is shown as 18.0.
  Json proof{{"method", "sha256+phash+content_visual"},
             {"distance", round_digits(best.distance, 2)},
             {"correlation", round_digits(correlation, 4)},
             {"hamming", best.ahash},
             {"phash_distance", best.phash},
             {"second_distance", round_digits(second, 2)},
             {"distance_margin", round_digits(margin, 2)}};
  if (content_match || phash_match) return {*best.path, proof, {}};
  proof["reason"] = "no sufficiently clear same-image visual match";
  proof["best"] = file_name(*best.path);
  return {std::nullopt, proof, {}};
}

}  // namespace kelmar_sorter
