/*
 * Turns a snapshot's processable catalog rows into one job per non-empty style image URL and runs
 * the jobs on a worker pool. A job looks for its key among the identity entries loaded beforehand;
 * failing that, it downloads the reference image, hashes it through the feature cache and records
 * an entry. Workers share the stats and the recorded list, each under its own mutex, while the
 * calling thread reports progress. What was recorded is merged into the identity cache in one step
 * once the pool has run dry.
 */
#include "kelmar_sorter/pipeline/precache.hpp"

#include <mutex>
#include <unordered_map>

#include "kelmar_sorter/image_match/feature_cache.hpp"
#include "kelmar_sorter/image_match/style_reference.hpp"
#include "kelmar_sorter/pipeline/catalog_rows.hpp"
#include "kelmar_sorter/pipeline/style_identity_cache.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/progress.hpp"
#include "kelmar_sorter/support/time_text.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/worker_pool.hpp"

namespace kelmar_sorter {
namespace fs = std::filesystem;
namespace {

bool non_empty_file(const fs::path& path) {
  const auto status = file_status(path);
  return status && status->regular && status->size > 0;
}

// `row` points into the caller's `rows`, which must be complete before the first job is made: a
// later push_back could move the rows and leave the pointers dangling.
struct Job {
  const Json* row;
  std::string url;
};

}  // namespace

Json _precache_style_references(const Json& snapshot, const AppSettings& settings, const fs::path& style_download_root,
                                bool include_completed, const std::optional<fs::path>& style_identity_cache_path,
                                const PipelineCallback& progress_callback, const std::function<bool()>& should_stop) {
  std::vector<Json> rows;
  for (Json& row : _catalog_rows(snapshot, settings, include_completed)) {
    if (!row["processable"].get<bool>()) continue;
    if (!include_completed && row["path_filled"].get<bool>()) continue;
    rows.push_back(std::move(row));
  }
  const fs::path root = _resolved_folder_path(style_download_root);
  create_folders(root);

  // Filled before the workers start and only read by them, so it needs no lock. History entries
  // are not consulted; among equal keys the last active entry wins.
  std::unordered_map<std::string, Json> known;
  std::size_t loaded_active = 0;
  if (style_identity_cache_path) {
    const Json cache = _load_style_identity_cache(*style_identity_cache_path);
    loaded_active = cache["active"].size();
    for (const auto& entry : cache["active"]) {
      const std::string key = trim(text_of(entry, "key"));
      if (!key.empty()) known[key] = entry;
    }
  }

  std::vector<Job> jobs;
  for (const Json& row : rows) {
    const auto urls = row.find("style_image_urls");
    if (urls == row.end() || !urls->is_array()) continue;
    for (const auto& url : *urls) {
      const std::string trimmed = url.is_string() ? trim(url.get<std::string>()) : "";
      if (!trimmed.empty()) jobs.push_back({&row, trimmed});
    }
  }
  Json stats{{"row_count", rows.size()}, {"url_count", jobs.size()}, {"already_cached_count", 0},
             {"downloaded_count", 0},    {"failed_count", 0},        {"cache_updated_count", 0},
             {"errors", Json::array()}};
  if (jobs.empty()) return stats;

  const auto cache = ImageFeatureCache::in_root(root);
  std::mutex stats_mutex;     // guards stats
  std::mutex recorded_mutex;  // guards recorded
  std::vector<Json> recorded;
  // Takes stats_mutex itself, and std::mutex is not recursive, so it must not be called with that
  // lock held; hence the failure branch counts by hand.
  const auto add = [&](const char* counter) {
    std::lock_guard lock(stats_mutex);
    stats[counter] = stats[counter].get<int>() + 1;
  };

  const auto run_job = [&](std::size_t i) -> std::string {
    const Json& row = *jobs[i].row;
    const std::string& url = jobs[i].url;
    const std::string spu = text_of(row, "spu");
    const std::string image = text_of(row, "image");
    if (should_stop && should_stop()) return spu;
    const std::string key = _style_identity_key(row, url);
    const auto found = known.find(key);
    // A hit needs both a digest and the reference file still on disk; with either gone the job
    // goes on to the download. Hits add nothing to `recorded`.
    if (found != known.end() && !trim(text_of(found->second, "sha256")).empty()) {
      const std::string reference = text_of(found->second, "reference_path");
      std::error_code file_ec;
      if (!reference.empty() && fs::is_regular_file(path_from_text(reference), file_ec)) {
        add("already_cached_count");
        return spu;
      }
    }
    try {
      const fs::path target = root / path_from_text(safe_style_reference_name(spu, image, url));
      // Must be read before the download, after which the file would exist either way; it only
      // picks the counter.
      const bool existed = non_empty_file(target);
      const fs::path reference = download_style_reference(url, spu, image, root);
      const std::string digest = cache->sha256(reference);
      Json entry = Json::object();
      entry["key"] = key;
      // The row's `id` is stored as `record_id`, which _style_identity_key falls back to, so the
      // merge can recompute the key from the entry alone.
      entry["record_id"] = text_of(row, "id");
      entry["spu"] = spu;
      entry["image"] = image;
      entry["category"] = text_of(row, "category");
      entry["url"] = url;
      entry["sha256"] = digest;
      entry["reference_path"] = path_text(reference);
      entry["path_filled"] = row.value("path_filled", false);
      entry["writeback_path"] = text_of(row, "writeback_path");
      entry["cached_at"] = local_now_text();
      {
        std::lock_guard lock(recorded_mutex);
        recorded.push_back(std::move(entry));
      }
      add(existed ? "already_cached_count" : "downloaded_count");
    } catch (const std::exception& e) {
      std::lock_guard lock(stats_mutex);
      stats["failed_count"] = stats["failed_count"].get<int>() + 1;
      // The count runs on when the list is full: 45 failures give failed_count 45 and 30 errors.
      if (stats["errors"].size() < MAX_PRECACHE_ERRORS) {
        stats["errors"].push_back(Json{{"spu", spu}, {"image", image}, {"error", e.what()}});
      }
    }
    return spu;
  };

  {
    CompletionPool<std::string> pool(io_pool_size(8, jobs.size()), jobs.size(), run_job);
    std::size_t finished = 0;
    // Runs until every job is handed back, after which `recorded` and `stats` can be read without
    // their locks.
    while (auto done = pool.next()) {
      ++finished;
      const std::string spu = done->error ? text_of(*jobs[done->index].row, "spu") : done->value;
      if (progress_callback) {
        progress_callback(progress_event("预缓存款式图", finished, jobs.size(), spu));
      }
    }
  }
  try {
    cache->save();
  } catch (const std::exception&) {
    // Only costs rehashing the reference files next time.
  }
  if (style_identity_cache_path && !recorded.empty()) {
    const Json merged = _merge_style_identity_entries(*style_identity_cache_path, recorded);
    // Counts recorded entries, not changed keys: three entries of which two share a key give 3,
    // while the active list grows by at most 2.
    stats["cache_updated_count"] = recorded.size();
    stats["active_cache_count"] = merged["active"].size();
  } else {
    stats["active_cache_count"] = loaded_active;
  }
  return stats;
}

}  // namespace kelmar_sorter
