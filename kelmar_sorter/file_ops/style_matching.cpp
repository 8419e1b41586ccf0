/*
 * Forwards both calls to the image matching module and reduces its full match result to a path, a
 * reason text and the unreadable candidates.
 */
#include "kelmar_sorter/file_ops/style_matching.hpp"

#include "kelmar_sorter/image_match/match.hpp"
#include "kelmar_sorter/image_match/style_reference.hpp"
#include "kelmar_sorter/planning/models.hpp"

namespace kelmar_sorter {

fs::path _download_task_style_image(const std::string& url, const std::string& spu, const std::string& image_name,
                                    const fs::path& target_root) {
  return download_style_reference(url, spu, image_name, target_root);
}

StyleFrontMatch _match_style_front(const fs::path& reference, const std::vector<fs::path>& candidates) {
  MatchResult result = find_matching_front(reference, candidates);
  StyleFrontMatch out;
  out.match = result.path;
  out.unreadable = std::move(result.unreadable);
  // A reason is copied only when no path was found and the proof is an object with that key;
  // otherwise it stays empty, so an empty reason does not prove a match.
  if (!result.path && result.proof.is_object() && result.proof.contains("reason")) {
    out.reason = json_as_text(result.proof.at("reason"));
  }
  return out;
}

}  // namespace kelmar_sorter
