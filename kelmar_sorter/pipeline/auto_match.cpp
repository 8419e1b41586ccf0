#include "kelmar_sorter/pipeline/auto_match.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/image_match/feature_cache.hpp"
#include "kelmar_sorter/image_match/match.hpp"
#include "kelmar_sorter/image_match/style_reference.hpp"
#include "kelmar_sorter/pipeline/catalog_rows.hpp"
#include "kelmar_sorter/pipeline/digest_index.hpp"
#include "kelmar_sorter/pipeline/local_materials.hpp"
#include "kelmar_sorter/pipeline/style_identity_cache.hpp"
#include "kelmar_sorter/pipeline/visual_verdicts.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/progress.hpp"
#include "kelmar_sorter/support/time_text.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/worker_pool.hpp"

namespace kelmar_sorter {
namespace fs = std::filesystem;
namespace {

bool flag_of(const Json& row, const char* key) {
  const auto found = row.find(key);
  return found != row.end() && found->is_boolean() && found->get<bool>();
}

std::string folded_name(const fs::path& path) {
  return casefold(path_text(path.filename()));
}

// The size of a style image's bytes, for the digest index; none when it cannot be read.
std::optional<std::uintmax_t> size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? std::nullopt : std::optional<std::uintmax_t>(size);
}

// The run-wide indexes: built once on the calling thread, read-only while the rows run (the
// digest index fills itself behind its own locks).
struct MatchIndexes {
  CandidateListPtr candidates;
  std::unordered_set<std::string> plain_names;
  std::unique_ptr<DigestIndex> digests;
  // (case-folded name, place in candidates) and (number in the name, place), sorted: an archive's
  // photos nearly all have names of their own, and a list for each costs more to make and free
  // than a search. Equal names and numbers keep candidate order.
  std::vector<std::pair<std::string, std::uint32_t>> by_name;
  std::vector<std::pair<long long, std::uint32_t>> by_number;
  std::map<std::string, std::vector<Json>> cache_by_spu;
};

// The names views of the folder's candidates: their names, and their folded names and numbers
// sorted.
void index_candidate_names(const std::vector<fs::path>& walked, MatchIndexes& idx) {
  idx.plain_names = _local_photo_name_catalog(walked);
  for (std::uint32_t i = 0; i < idx.candidates->size(); ++i) {
    const fs::path& path = (*idx.candidates)[i];
    idx.by_name.emplace_back(folded_name(path), i);
    if (const auto number = _image_number_key(path_text(path.filename()))) idx.by_number.emplace_back(*number, i);
  }
  std::sort(idx.by_name.begin(), idx.by_name.end());
  std::sort(idx.by_number.begin(), idx.by_number.end());
}

struct MatchStats {
  int pending_count = 0, style_checked_count = 0, download_error_count = 0, matched_count = 0;
  int cache_entry_count = 0, cache_checked_count = 0, cache_matched_count = 0, visual_matched_count = 0;
  int review_path_checked_count = 0, review_path_matched_count = 0, review_path_unavailable_count = 0;
  std::vector<Json> unmatched_reasons;

  Json to_json() const {
    // By style number: the match threads record them in the order they happen to finish, and the
    // operator (and a second run) should find them in the same place.
    std::vector<const Json*> ordered;
    for (const auto& reason : unmatched_reasons) ordered.push_back(&reason);
    std::stable_sort(ordered.begin(), ordered.end(), [](const Json* a, const Json* b) {
      return std::pair(a->value("spu", std::string()), a->value("image", std::string())) <
             std::pair(b->value("spu", std::string()), b->value("image", std::string()));
    });
    Json reasons = Json::array();
    for (const Json* reason : ordered) reasons.push_back(*reason);
    return Json{{"pending_count", pending_count},
                {"style_checked_count", style_checked_count},
                {"download_error_count", download_error_count},
                {"matched_count", matched_count},
                {"cache_entry_count", cache_entry_count},
                {"cache_checked_count", cache_checked_count},
                {"cache_matched_count", cache_matched_count},
                {"visual_matched_count", visual_matched_count},
                {"review_path_checked_count", review_path_checked_count},
                {"review_path_matched_count", review_path_matched_count},
                {"review_path_unavailable_count", review_path_unavailable_count},
                {"visual_skipped_by_name_count", 0},
                {"download_skipped_by_name_count", 0},
                {"unmatched_reasons", std::move(reasons)}};
  }
};

// A matched photo and how it was proved: {"method": "sha256"} for the same bytes, or
// {"method": "visual", "distance": d} for the same picture (d: the content distance, 0 identical).
struct Proved {
  fs::path path;
  Json proof;
};

Proved same_bytes(fs::path path) {
  return {std::move(path), Json{{"method", "sha256"}}};
}

// A visual comparison finds an exact copy among its candidates first; that is the same bytes too.
Proved same_picture(const MatchResult& result) {
  if (result.proof.value("method", Json("")) == "sha256") return same_bytes(*result.path);
  return {*result.path, Json{{"method", "visual"}, {"distance", result.proof.value("distance", Json(0))}}};
}

class AutoMatchRun {
 public:
  AutoMatchRun(const MatchIndexes& indexes, ImageFeatureCache& cache, VisualVerdicts& verdicts, fs::path download_root,
               bool include_completed, bool remember)
      : idx_(indexes),
        cache_(cache),
        verdicts_(verdicts),
        download_root_(std::move(download_root)),
        include_completed_(include_completed),
        remember_(remember) {}

  // One row on a worker; the matched photo or none. Errors that escape leave the row unmatched.
  std::optional<Proved> match_one(const Json& row) {
    Json last_proof;
    bool compared_from_cache = false;
    if (auto found = match_from_style_identity_cache(row, last_proof, compared_from_cache)) return found;
    if (include_completed_ && flag_of(row, "path_filled")) {
      if (auto found = match_from_existing_review_path(row)) return found;
      record_reason(row, "已完成款历史路径不可用或未命中", "");
      return std::nullopt;
    }
    if (compared_from_cache) {
      record_reason(row, "缓存款式图已检查，但本地目录没有同一张图", _visual_proof_detail(last_proof));
      return std::nullopt;
    }
    const auto urls = row.find("style_image_urls");
    if (urls == row.end() || !urls->is_array() || urls->empty()) {
      count([](MatchStats& s) { ++s.download_error_count; });
      record_reason(row, "钉钉款式图没有可下载 URL", "");
      return std::nullopt;
    }
    bool download_error = false;
    for (const Json& url_value : *urls) {
      const std::string url = url_value.is_string() ? url_value.get<std::string>() : "";
      fs::path reference;
      std::string digest;
      try {
        reference = download_style_reference(url, text_of(row, "spu"), text_of(row, "image"), download_root_);
        digest = cache_.sha256(reference);
        remember_identity(row, url, digest, path_text(reference));
        count([](MatchStats& s) { ++s.style_checked_count; });
      } catch (const std::exception&) {
        download_error = true;
        continue;
      }
      if (auto found = first_allowed(digest, size_of(reference))) return same_bytes(*found);
      MatchResult result = compare(reference, visual_candidates_for(row));
      if (result.path && allowed(*result.path)) {
        count([](MatchStats& s) { ++s.visual_matched_count; });
        return same_picture(result);
      }
      last_proof = std::move(result.proof);
    }
    if (download_error) {
      count([](MatchStats& s) { ++s.download_error_count; });
      record_reason(row, "钉钉款式图下载失败或 URL 已过期", "");
    } else {
      record_reason(row, "款式图已检查，但本地目录没有同一张图", _visual_proof_detail(last_proof));
    }
    return std::nullopt;
  }

  MatchStats& stats() { return stats_; }
  std::vector<Json> take_identities() {
    std::lock_guard lock(identities_mutex_);
    return std::move(identities_);
  }

 private:
  std::optional<Proved> match_from_style_identity_cache(const Json& row, Json& last_proof, bool& compared) {
    const auto entries = idx_.cache_by_spu.find(to_upper(text_of(row, "spu")));
    if (entries == idx_.cache_by_spu.end()) return std::nullopt;
    for (const Json& entry : entries->second) {
      std::string digest = to_lower(trim(text_of(entry, "sha256")));
      const std::string reference_text = text_of(entry, "reference_path");
      const fs::path reference = path_from_text(reference_text);
      std::error_code ec;
      const bool reference_exists = !reference_text.empty() && fs::is_regular_file(reference, ec);
      if (digest.empty() && reference_exists) {
        try {
          digest = cache_.sha256(reference);
          remember_identity(row, text_of(entry, "url"), digest, reference_text);
        } catch (const std::exception&) {
          digest.clear();
        }
      }
      if (digest.empty()) continue;
      count([](MatchStats& s) { ++s.cache_checked_count; });
      if (auto found = first_allowed(digest, remembered_size(digest, reference, reference_exists))) {
        count([](MatchStats& s) { ++s.cache_matched_count; });
        return same_bytes(*found);
      }
      if (!reference_exists) continue;
      compared = true;
      MatchResult result = compare(reference, visual_candidates_for(row));
      if (result.path && allowed(*result.path)) {
        count([](MatchStats& s) {
          ++s.visual_matched_count;
          ++s.cache_matched_count;
        });
        return same_picture(result);
      }
      last_proof = std::move(result.proof);
    }
    return std::nullopt;
  }

  std::optional<Proved> match_from_existing_review_path(const Json& row) {
    const std::string folder_text = trim(text_of(row, "writeback_path"));
    const fs::path folder = path_from_text(folder_text);
    std::error_code ec;
    if (!_looks_like_filesystem_path(folder_text) || !fs::is_directory(folder, ec)) {
      count([](MatchStats& s) { ++s.review_path_unavailable_count; });
      return std::nullopt;
    }
    count([](MatchStats& s) { ++s.review_path_checked_count; });
    std::vector<fs::path> photos;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      const fs::path& path = it->path();
      const std::string suffix = casefold(_name_suffix(path_text(path.filename())));
      if (std::find(IMAGE_SUFFIXES.begin(), IMAGE_SUFFIXES.end(), suffix) == IMAGE_SUFFIXES.end()) continue;
      if (!_is_marked_or_logo(path)) photos.push_back(path);
    }
    if (ec) return std::nullopt;
    for (const fs::path& photo : photos) {
      const auto size = fs::file_size(photo, ec);
      if (ec || !idx_.digests->has_size(size)) continue;  // a review photo of another size cannot be a copy
      std::string digest;
      try {
        digest = cache_.sha256(photo);
      } catch (const std::exception&) {
        continue;
      }
      if (auto found = first_allowed(digest, size)) {
        count([](MatchStats& s) { ++s.review_path_matched_count; });
        return same_bytes(*found);
      }
    }
    return std::nullopt;
  }

  // find_same_image_match, its verdict remembered (for as long as the folder stays the same) by the
  // style image's digest and the photos it was compared with: the whole folder, or the few photos
  // named or numbered like it. An unchanged archive is not compared again.
  MatchResult compare(const fs::path& reference, const CandidateListPtr& candidates) {
    std::string key;
    try {
      key = cache_.sha256(reference);
      if (candidates != idx_.candidates) key += "|" + candidate_identity(*candidates);
    } catch (const std::exception&) {
      return find_same_image_match(reference, candidates, cache_);  // raises or drops as it would have
    }
    if (auto known = verdicts_.find(key)) return std::move(*known);
    MatchResult result = find_same_image_match(reference, candidates, cache_);
    verdicts_.remember(key, result);
    return result;
  }

  // The photos a comparison saw, by path: their sizes and times are in the folder's fingerprint.
  // (The same style image compares with other photos in a row whose image is named otherwise.)
  static std::string candidate_identity(const CandidateList& candidates) {
    std::string paths;
    for (const fs::path& path : candidates) paths += path_text(path) + "\n";
    return sha256_hex(paths);
  }

  // The photos to compare visually: those named like the style image, else those numbered
  // within ±2 of it (at most 12), else every candidate.
  CandidateListPtr visual_candidates_for(const Json& row) {
    const std::string image = text_of(row, "image");
    const std::string name = casefold(image);
    if (!name.empty()) {
      if (CandidateListPtr named = named_like(name)) return named;
    }
    if (const auto number = _image_number_key(image)) {
      std::vector<fs::path> near;
      const auto& numbers = idx_.by_number;
      for (auto it = std::lower_bound(numbers.begin(), numbers.end(), std::pair(*number - 2, std::uint32_t{0}));
           it != numbers.end() && it->first <= *number + 2; ++it) {
        const fs::path& path = (*idx_.candidates)[it->second];
        if (std::find(near.begin(), near.end(), path) == near.end()) near.push_back(path);
      }
      if (!near.empty() && near.size() <= 12) {
        std::stable_sort(near.begin(), near.end(),
                         [](const fs::path& a, const fs::path& b) { return folded_name(a) < folded_name(b); });
        return std::make_shared<const CandidateList>(std::move(near));
      }
    }
    return idx_.candidates;
  }

  // The candidates named `name` (case-folded), none when there are none; one list per name for the
  // run, so that its features are gathered once.
  CandidateListPtr named_like(const std::string& name) {
    std::lock_guard lock(names_mutex_);
    const auto known = named_.find(name);
    if (known != named_.end()) return known->second;
    const auto& names = idx_.by_name;
    auto it = std::lower_bound(names.begin(), names.end(), name,
                               [](const auto& entry, const std::string& wanted) { return entry.first < wanted; });
    CandidateList paths;
    for (; it != names.end() && it->first == name; ++it) paths.push_back((*idx_.candidates)[it->second]);
    CandidateListPtr list = paths.empty() ? nullptr : std::make_shared<const CandidateList>(std::move(paths));
    return named_.emplace(name, std::move(list)).first->second;
  }

  bool allowed(const fs::path& path) const { return idx_.plain_names.count(folded_name(path)) > 0; }

  // The first allowed photo with the digest; `size` is the size of the bytes behind it.
  std::optional<fs::path> first_allowed(const std::string& digest, std::optional<std::uintmax_t> size) const {
    for (const auto& path : idx_.digests->with_digest(digest, size)) {
      if (allowed(path)) return path;
    }
    return std::nullopt;
  }

  // The size of the bytes a remembered digest was taken of: the kept style image's, when it still
  // has that digest (its cached digest costs no read); otherwise unknown.
  std::optional<std::uintmax_t> remembered_size(const std::string& digest, const fs::path& reference,
                                                bool reference_exists) {
    if (!reference_exists) return std::nullopt;
    try {
      if (cache_.sha256(reference) == digest) return size_of(reference);
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  template <class Update>
  void count(Update update) {
    std::lock_guard lock(stats_mutex_);
    update(stats_);
  }

  void record_reason(const Json& row, const char* reason, const std::string& detail) {
    std::lock_guard lock(stats_mutex_);
    if (stats_.unmatched_reasons.size() >= MAX_UNMATCHED_REASONS) return;
    stats_.unmatched_reasons.push_back(Json{{"spu", text_of(row, "spu")},
                                            {"image", text_of(row, "image")},
                                            {"category", text_of(row, "category")},
                                            {"reason", reason},
                                            {"detail", detail}});
  }

  void remember_identity(const Json& row, const std::string& url, const std::string& digest,
                         const std::string& reference_path) {
    if (!remember_ || digest.empty()) return;
    Json entry = Json::object();
    entry["key"] = _style_identity_key(row, url);
    entry["record_id"] = text_of(row, "id");
    entry["spu"] = text_of(row, "spu");
    entry["image"] = text_of(row, "image");
    entry["category"] = text_of(row, "category");
    entry["url"] = url;
    entry["sha256"] = digest;
    entry["reference_path"] = reference_path;
    entry["path_filled"] = flag_of(row, "path_filled");
    entry["writeback_path"] = text_of(row, "writeback_path");
    entry["cached_at"] = local_now_text();
    std::lock_guard lock(identities_mutex_);
    identities_.push_back(std::move(entry));
  }

  const MatchIndexes& idx_;
  ImageFeatureCache& cache_;
  VisualVerdicts& verdicts_;
  const fs::path download_root_;
  const bool include_completed_;
  const bool remember_;
  std::mutex stats_mutex_;  // guards stats_
  MatchStats stats_;
  std::mutex identities_mutex_;  // guards identities_
  std::vector<Json> identities_;
  std::mutex names_mutex_;  // guards named_
  std::unordered_map<std::string, CandidateListPtr> named_;
};

}  // namespace

std::vector<std::string> _auto_match_spus(const Json& snapshot, const AppSettings& settings, const fs::path& photo_root,
                                          const fs::path& style_download_root,
                                          const PipelineCallback& progress_callback,
                                          const PipelineCallback& matches_callback,
                                          const PipelineCallback& stats_callback, bool include_completed,
                                          const std::optional<fs::path>& style_identity_cache_path,
                                          const PipelineCallback& proofs_callback) {
  std::error_code ec;
  if (photo_root.empty() || !fs::is_directory(photo_root, ec)) return {};
  std::vector<Json> rows;
  for (Json& row : _catalog_rows(snapshot, settings, include_completed)) {
    if (!row["processable"].get<bool>()) continue;
    if (!include_completed && row["path_filled"].get<bool>()) continue;
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return {};
  MatchIndexes idx;
  // The indexes are built side by side: each step reads or sorts a department's whole history (a
  // hundred thousand photos and their cached features, twenty thousand remembered styles), and the
  // steps that run together need nothing of each other and fill different members of `idx`. The
  // cache's folder is still made only when there are photos to match.
  std::vector<fs::path> walked;  // one walk serves every view of the folder
  auto folder_walk = std::async(std::launch::async, [&] {
    walked = _walk_files(photo_root);
    idx.candidates = std::make_shared<const CandidateList>(_plain_image_candidates(walked));
  });
  auto cache_load =
      std::async(std::launch::async, [&] { return ImageFeatureCache::load_in_root(style_download_root); });
  std::vector<Json> identity_entries;
  if (style_identity_cache_path) {
    identity_entries = _load_style_identity_entries(*style_identity_cache_path, include_completed);
  }
  Json rows_json = Json::array();
  for (const auto& row : rows) rows_json.push_back(Json{{"spu", row["spu"]}});
  idx.cache_by_spu = _cache_entries_by_spu_for_rows(std::move(identity_entries), rows_json);
  folder_walk.get();
  if (idx.candidates->empty()) return {};

  auto names = std::async(std::launch::async, [&] { index_candidate_names(walked, idx); });
  const auto cache = cache_load.get();
  cache->create_folder();
  idx.digests = std::make_unique<DigestIndex>(idx.candidates, *cache);
  names.get();
  walked = {};

  VisualVerdicts verdicts(cache->path().parent_path() / VISUAL_VERDICTS_NAME, idx.digests->folder_fingerprint());
  AutoMatchRun run(idx, *cache, verdicts, style_download_root, include_completed,
                   style_identity_cache_path.has_value());
  run.stats().pending_count = static_cast<int>(rows.size());
  for (const auto& [spu, entries] : idx.cache_by_spu) run.stats().cache_entry_count += static_cast<int>(entries.size());

  struct Matched {
    std::size_t index;
    std::string spu;
    std::string path;
    Json proof;
  };
  std::vector<Matched> matched;
  {
    // Test mode matches through the caches only (work for the cores); otherwise rows may wait on
    // downloads.
    const std::size_t threads = include_completed ? cpu_pool_size(32, rows.size()) : io_pool_size(8, rows.size());
    CompletionPool<std::optional<Proved>> pool(threads, rows.size(),
                                               [&](std::size_t i) { return run.match_one(rows[i]); });
    std::size_t finished = 0;
    while (auto done = pool.next()) {
      ++finished;
      const Json& row = rows[done->index];
      if (progress_callback) {
        progress_callback(progress_event("exact_match", finished, rows.size(), row["spu"].get<std::string>()));
      }
      if (!done->error && done->value) {
        matched.push_back(
            {done->index + 1, row["spu"].get<std::string>(), path_text(done->value->path), done->value->proof});
      }
    }
  }
  for (const auto& save :
       {std::function<void()>([&] { cache->save(); }), std::function<void()>([&] { verdicts.save(); })}) {
    try {
      save();
    } catch (const std::exception&) {
      // Recomputed next time; the run's result stands.
    }
  }
  std::vector<Json> identities = run.take_identities();
  if (style_identity_cache_path && !identities.empty()) {
    try {
      _merge_style_identity_entries(*style_identity_cache_path, identities);
    } catch (const std::exception&) {
      // Recorded again by the next run or precache pass.
    }
  }

  std::stable_sort(matched.begin(), matched.end(),
                   [](const Matched& a, const Matched& b) { return a.index < b.index; });
  std::set<std::string> spus;
  for (const auto& m : matched) spus.insert(m.spu);
  run.stats().matched_count = static_cast<int>(spus.size());
  if (stats_callback) stats_callback(run.stats().to_json());
  if (matches_callback) {
    std::vector<std::pair<std::string, std::vector<std::string>>> by_spu;
    std::unordered_map<std::string, std::size_t> position;  // a linear search per row is quadratic
    for (const auto& m : matched) {
      if (m.spu.empty() || m.path.empty()) continue;
      const auto [at, added] = position.emplace(m.spu, by_spu.size());
      if (added) by_spu.push_back({m.spu, {}});
      auto& paths = by_spu[at->second].second;
      if (std::find(paths.begin(), paths.end(), m.path) == paths.end()) paths.push_back(m.path);
    }
    Json matches = Json::object();
    for (const auto& [spu, paths] : by_spu) matches[spu] = paths.size() == 1 ? Json(paths.front()) : Json(paths);
    matches_callback(matches);
  }
  if (proofs_callback) {
    // A style matched through several rows shows the proof of its first photo, the one it uses.
    Json proofs = Json::object();
    for (const auto& m : matched) {
      if (!m.spu.empty() && !m.path.empty() && !proofs.contains(m.spu)) proofs[m.spu] = m.proof;
    }
    proofs_callback(proofs);
  }
  return std::vector<std::string>(spus.begin(), spus.end());
}

}  // namespace kelmar_sorter
