// The verdicts of visual comparisons, kept beside the feature cache. A style image whose name and
// number point at no photo is compared with every photo of the folder, which needs the features of
// the whole archive (and on an archive of a hundred thousand photos, the time and memory to hold
// them); one named or numbered like a few photos is compared with those, which still reads their
// features. While neither the style image (its digest) nor the photos compared changed, the
// comparison would decide the same, so its verdict is taken from here: a whole-folder verdict is
// found by the digest, a verdict on a few photos by the digest and those photos' feature keys.
// The folder (the DigestIndex fingerprint: every candidate's path, size, time and identity, in
// order) names the file's verdicts: a changed folder starts the file afresh. Threads: `find` and
// `remember` from any thread; `save` after the workers.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "kelmar_sorter/image_match/match.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

inline constexpr const char* VISUAL_VERDICTS_NAME = ".kelmar-visual-verdicts.json";

class VisualVerdicts {
 public:
  // Loads `file` when it holds verdicts for this folder; a missing or damaged file is empty.
  VisualVerdicts(std::filesystem::path file, std::string folder_fingerprint);

  std::optional<MatchResult> find(const std::string& key) const;
  void remember(const std::string& key, const MatchResult& result);
  // Writes the file (atomically) when a verdict was added.
  void save();

 private:
  const std::filesystem::path file_;
  const std::string folder_;
  mutable std::mutex mutex_;  // guards verdicts_, dirty_
  // By key; a map, not the JSON object the file holds, whose lookups walk its keys in order: an
  // archive holds a verdict for every style matched by sight.
  std::map<std::string, Json> verdicts_;
  bool dirty_ = false;
};

}  // namespace kelmar_sorter
