/*
 * Carries out a prepared manifest: it refuses invalid ones, reads the rows, writes those still
 * pending one at a time and reads each back. The outcomes collect in one list with a slot per
 * change, where a null slot means the row is still undecided; the first pass fills slots for
 * changed SPUs and the second fills the rest. A failing row does not stop the others. At the end
 * the list is counted into a state, saved in a result file, and the manifest is rewritten so that
 * it can't be committed again.
 */
#include "kelmar_sorter/writeback/commit.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/planning/planning.hpp"
#include "kelmar_sorter/support/clock.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/writeback/manifest.hpp"

namespace kelmar_sorter {
namespace {

// Seconds to wait after the first and second failed attempt. The index is the attempt number minus
// one and the last attempt has no pause, so WRITEBACK_MAX_ATTEMPTS may be 3 at most unless entries
// are added.
const double kPauses[] = {0.6, 1.2};

// A JSON value that is not an object cannot carry a digest, so it gets the same error as a wrong
// one. Later code can then look up keys without testing the type.
Json load_manifest(const std::filesystem::path& path) {
  Json manifest = read_json_file(path);
  if (!manifest.is_object()) throw RuntimeError("writeback manifest digest mismatch");
  return manifest;
}

// Refusals that leave the table, the result file and the manifest untouched.
void check_manifest(const Json& manifest, const AppSettings& settings, const std::string& confirmation) {
  // The digest is compared first, so the state, expiry and changes read below are the ones it
  // covers. It is left out of its own calculation, since it cannot cover itself.
  const std::string digest = manifest.contains("digest") ? json_as_text(manifest.at("digest")) : "";
  if (payload_digest(manifest_without_digest(manifest)) != digest) {
    throw RuntimeError("writeback manifest digest mismatch");
  }
  if (!manifest.contains("changes") || !manifest.at("changes").is_array() || manifest.at("changes").empty()) {
    throw RuntimeError("writeback manifest has no changes");
  }
  const std::string state = manifest.contains("state") ? json_as_text(manifest.at("state")) : "";
  // A commit replaces PENDING with its final state, so this line stops a second commit of the same
  // manifest.
  if (state != "PENDING") throw RuntimeError("writeback manifest is not PENDING: " + state);
  const std::string expires_text = manifest.contains("expires_at") ? json_as_text(manifest.at("expires_at")) : "";
  const auto expires = parse_iso_time(expires_text);
  if (!expires) throw RuntimeError("writeback manifest has an invalid expires_at: " + expires_text);
  // The limit itself still passes: a manifest that expires at 10:00:00 is refused only after that
  // instant.
  if (clock_now() > *expires) throw RuntimeError("writeback manifest expired; prepare it again");
  const std::string required = confirmation_text(manifest);
  // The comparison is exact, with no trimming or case folding, and the sentence is derived from
  // this manifest, so one made for different contents does not fit unless the texts are equal.
  if (confirmation != required) {
    throw PermissionDeniedError("confirmation mismatch; exact text required: " + required);
  }
  const std::vector<std::string> path_columns = writeback_path_columns(settings);
  std::set<std::string> seen;
  for (const auto& change : manifest.at("changes")) {
    if (!change.is_object()) throw RuntimeError("writeback manifest contains empty recordId");
    const std::string id = change.contains("record_id") ? trim(json_as_text(change.at("record_id"))) : "";
    if (id.empty()) throw RuntimeError("writeback manifest contains empty recordId");
    // Ids are compared after trimming, the same form that commit_writeback() sends, so "rec1" and
    // " rec1" count as duplicates. Without this, two changes could write to one row and the later
    // would replace the earlier.
    if (!seen.insert(id).second) throw RuntimeError("writeback manifest contains duplicate recordId: " + id);
    const Json* updates = change.contains("updates") ? &change.at("updates") : nullptr;
    if (!updates || !updates->is_object() || updates->size() != 1) {
      throw RuntimeError("each DingTalk row may write exactly one path field");
    }
    std::vector<std::string> bad;
    for (auto it = updates->begin(); it != updates->end(); ++it) {
      const bool path_column = std::find(path_columns.begin(), path_columns.end(), it.key()) != path_columns.end();
      const bool allowed = std::find(settings.writeback_allowed_fields.begin(), settings.writeback_allowed_fields.end(),
                                     it.key()) != settings.writeback_allowed_fields.end();
      // The field must pass both tests: it is one of the path columns from the settings and it is
      // on the allowed list. Being in only one of them is not enough.
      if (!path_column || !allowed) bad.push_back(it.key());
    }
    if (!bad.empty()) {
      std::sort(bad.begin(), bad.end());
      throw RuntimeError("manifest contains unauthorized fields: " + join(bad, ", "));
    }
  }
}

// success and verified are separate answers: a write that was accepted but could not be read back
// has success true and verified false. index is the position in the manifest's changes.
Json row_result(std::size_t index, const std::string& record_id, const Json& spu, bool success, const char* status,
                const char* stage, bool verified, const std::string& error, Json after) {
  Json result = Json::object();
  result["change_index"] = index;
  result["record_id"] = record_id;
  result["spu"] = spu;
  result["success"] = success;
  result["status"] = status;
  result["stage"] = stage;
  result["verified"] = verified;
  result["error"] = error;
  result["after"] = std::move(after);
  return result;
}

// Reports just the columns the change touches; a column absent from the row becomes null.
Json values_after(const Json& updates, const Json& row) {
  Json after = Json::object();
  for (auto it = updates.begin(); it != updates.end(); ++it) {
    after[it.key()] = row.contains(it.key()) ? row.at(it.key()) : Json();
  }
  return after;
}

bool already_applied(const Json& updates, const Json& row) {
  for (auto it = updates.begin(); it != updates.end(); ++it) {
    // The types are compared as well because JSON numbers of different kinds can be equal: 1 and
    // 1.0 match by value but not by type. A missing column counts as not applied.
    if (!row.contains(it.key()) || row.at(it.key()) != it.value() || row.at(it.key()).type() != it.value().type()) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Looks for fixed fragments in the lower-cased text, so "HTTP 503 Service Unavailable" is
// retryable and "HTTP 400" is not. The gateway's wording decides the outcome, so a changed message
// can turn retrying off.
bool is_retryable_write_error(const std::string& message) {
  const std::string lower = to_lower(message);
  for (const char* marker : {"timed out", "timeout", "temporary failure", "temporarily unavailable", "bad gateway",
                             "gateway timeout", "http 502", "http 503", "http 504", "too many requests", "http 429"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Puts ".result" before the extension in the same folder: out/batch.json gives
// out/batch.result.json.
std::filesystem::path writeback_result_path(const std::filesystem::path& manifest_path) {
  return manifest_path.parent_path() /
         (path_text(manifest_path.stem()) + ".result" + path_text(manifest_path.extension()));
}

Json commit_writeback(const std::filesystem::path& manifest_path, const AppSettings& settings, DingTalkGateway& gateway,
                      const std::string& confirmation, const SleepFunction& sleep) {
  // This switch is tested before the manifest is even read.
  if (!settings.writeback_enabled) {
    throw PermissionDeniedError("DingTalk writeback is disabled; enable writeback before committing");
  }
  // The path is resolved once, so the manifest that is read, the result file beside it and the
  // final rewrite all refer to the same place.
  const std::filesystem::path path = resolve_path(expand_user(manifest_path));
  const Json manifest = load_manifest(path);
  check_manifest(manifest, settings, confirmation);
  const Json& changes = manifest.at("changes");
  const auto pause = [&](double seconds) {
    if (sleep)
      sleep(seconds);
    else
      pause_for(seconds);
  };

  // Pre-check: read every row again, in chunks of the batch size in force now.
  std::vector<std::string> ids;
  // ids[i] belongs to changes[i] throughout; both passes rely on these equal positions.
  for (const auto& change : changes) ids.push_back(trim(json_as_text(change.at("record_id"))));
  std::map<std::string, Json> rows;
  std::string preflight_error;
  try {
    rows = read_rows_in_chunks(gateway, ids, writeback_batch_size(settings));
  } catch (const std::exception& error) {
    rows.clear();
    preflight_error = error.what();
  }

  // The whole commit ends within the manifest's lifetime: a table service that answers slowly
  // (each call may take the gateway's full timeout, and a row takes up to four calls) must not
  // hold the operator for an hour. Rows not reached fail as retryable; the already written ones
  // read as already applied on the next commit.
  const int limit_minutes = std::max(1, settings.writeback_ttl_minutes);
  // With a lifetime of 30 minutes and a pre-check that ends at 10:00, writing may start until
  // 10:30; a lifetime of 0 or less is raised to 1 minute. The deadline is tested between calls, so
  // a call already running is not cut short.
  const SystemTime deadline = clock_now() + std::chrono::minutes(limit_minutes);
  const std::string time_limit_error = "DingTalk writeback timed out: the commit time limit of " +
                                       std::to_string(limit_minutes) +
                                       " minutes was reached; prepare and commit again to finish the remaining rows";
  // Once true it stays true, and the remaining undecided rows fail without another look at the
  // clock.
  bool out_of_time = false;

  // A default Json is null, which the second pass takes as "not decided yet".
  std::vector<Json> results(changes.size());
  std::vector<bool> applied(changes.size(), false);
  std::string first_spu_error;
  if (preflight_error.empty()) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const Json& change = changes[i];
      const Json& row = rows.at(ids[i]);
      // The field name stored with the change wins; the current setting is used only when it is
      // absent or empty.
      std::string spu_field = change.contains("spu_field") ? json_as_text(change.at("spu_field")) : "";
      if (spu_field.empty()) spu_field = settings.spu_field;
      // Both sides go through the same normalisation, so differences it removes do not count as a
      // changed SPU. A missing value is compared as null.
      const std::string actual = _normalize_spu(row.contains(spu_field) ? row.at(spu_field) : Json());
      const std::string expected = _normalize_spu(change.contains("spu") ? change.at("spu") : Json());
      if (actual != expected) {
        const std::string error = "DingTalk record " + ids[i] +
                                  " SPU changed: actual=" + (actual.empty() ? "(empty)" : actual) +
                                  ", expected=" + expected;
        // Only the first mismatch is kept for the summary; each row still has its own message in
        // its result.
        if (first_spu_error.empty()) first_spu_error = error;
        results[i] = row_result(i, ids[i], change.value("spu", Json()), false, "failed", "spu_check", false, error,
                                Json::object());
      } else if (already_applied(change.at("updates"), row)) {
        // Reached only after the SPU matched, so a row holding the wanted path under a different
        // SPU is reported as failed, not as applied.
        applied[i] = true;
      }
    }
  }

  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Rows that failed the SPU check already have a result and must not be written.
    if (!results[i].is_null()) continue;
    const Json& change = changes[i];
    const Json& updates = change.at("updates");
    const Json spu = change.value("spu", Json());
    // This comes before the time check because it needs no gateway call: such rows count as
    // successful even when time has run out.
    if (applied[i]) {
      results[i] = row_result(i, ids[i], spu, true, "already_applied", "preflight", true, "",
                              values_after(updates, rows.at(ids[i])));
      continue;
    }
    if (!out_of_time && clock_now() >= deadline) out_of_time = true;
    if (out_of_time) {
      results[i] = row_result(i, ids[i], spu, false, "failed", "time_limit", false, time_limit_error, Json::object());
      continue;
    }
    int attempts = 0;
    std::string write_error;
    // The body always breaks on the last attempt, so attempts never passes the maximum and
    // afterwards holds the number of the attempt that ended the loop.
    for (attempts = 1; attempts <= WRITEBACK_MAX_ATTEMPTS; ++attempts) {
      // The first attempt was covered by the check before the loop; later ones test again because
      // the failed call and the pause have used up time.
      if (attempts > 1 && clock_now() >= deadline) {
        out_of_time = true;
        write_error = time_limit_error;
        // The attempt about to start is not made, so it is taken back: if time runs out before the
        // third, 2 is recorded.
        --attempts;
        break;
      }
      try {
        gateway.update_record(ids[i], updates);
        // Removes the error of an earlier attempt; otherwise a row written on the second try would
        // be reported as failed.
        write_error.clear();
        break;
      } catch (const std::exception& error) {
        write_error = error.what();
        // An error that is not retryable ends the loop at once, and the last attempt ends it
        // without a pause.
        if (attempts == WRITEBACK_MAX_ATTEMPTS || !is_retryable_write_error(write_error)) break;
        pause(kPauses[attempts - 1]);
      }
    }
    if (!write_error.empty()) {
      // out_of_time can be true here only if the deadline passed between this row's attempts,
      // because rows reached after it were skipped above.
      results[i] = row_result(i, ids[i], spu, false, "failed", out_of_time ? "time_limit" : "write", false, write_error,
                              Json::object());
      results[i]["attempts"] = out_of_time ? attempts : WRITEBACK_MAX_ATTEMPTS;
      continue;
    }
    Json row;
    try {
      // The row is read again because an accepted update does not prove what the table now holds.
      // A reply without the row is treated like a failed read.
      auto read = gateway.read_records({ids[i]});
      const auto found = read.find(ids[i]);
      if (found == read.end()) throw RuntimeError("钉钉未返回记录: " + ids[i]);
      row = found->second;
    } catch (const std::exception& error) {
      std::string message = std::string("DingTalk write submitted, but readback verification failed: ") + error.what();
      if (!preflight_error.empty()) message += "; preflight read also failed: " + preflight_error;
      // The update was accepted, so the row counts as a success, but verified stays false and the
      // summary counts it as unverified. Calling it failed would suggest that nothing was written.
      results[i] = row_result(i, ids[i], spu, true, "written_unverified", "write", false, message, Json::object());
      results[i]["attempts"] = attempts;
      continue;
    }
    Json mismatches = Json::object();
    for (auto it = updates.begin(); it != updates.end(); ++it) {
      const Json actual = row.contains(it.key()) ? row.at(it.key()) : Json();
      // The same strict rule as in already_applied(): value and type must both match, and a
      // missing column is compared as null.
      if (actual != it.value() || actual.type() != it.value().type()) {
        mismatches[it.key()] = Json::object({{"actual", actual}, {"wanted", it.value()}});
      }
    }
    if (!mismatches.empty()) {
      results[i] = row_result(i, ids[i], spu, false, "failed", "readback", false,
                              "DingTalk record " + ids[i] + " readback mismatch: " + canonical_json(mismatches),
                              values_after(updates, row));
    } else {
      results[i] = row_result(i, ids[i], spu, true, "verified", "readback", true, "", values_after(updates, row));
    }
    results[i]["attempts"] = attempts;
  }

  std::size_t count = 0, failed = 0, unverified = 0;
  // SPU errors take precedence over row order: if row 0 fails to write and row 2 has a changed
  // SPU, the summary shows the error of row 2.
  std::string first_error = first_spu_error;
  Json all = Json::array(), verified = Json::array();
  for (const auto& result : results) {
    const bool success = result.at("success").get<bool>();
    // Rows already applied and rows written but unverified are included, so count can exceed the
    // number of verified results.
    if (success) ++count;
    if (success && !result.at("verified").get<bool>()) ++unverified;
    if (result.at("status") == "failed") {
      ++failed;
      if (first_error.empty()) first_error = result.at("error").get<std::string>();
    }
    all.push_back(result);
    if (result.at("verified").get<bool>()) verified.push_back(result);
  }
  // Two successes and one failure give FAILED_PARTIAL, and no success with at least one failure
  // gives FAILED. Unverified rows are not failures, so they alone still give COMPLETED.
  const std::string state = failed == 0 ? "COMPLETED" : (count > 0 ? "FAILED_PARTIAL" : "FAILED");

  const std::filesystem::path result_path = writeback_result_path(path);
  Json result_file = Json::object();
  result_file["schema_version"] = WRITEBACK_SCHEMA_VERSION;
  result_file["manifest_id"] = manifest.value("manifest_id", Json(""));
  result_file["manifest_digest"] = manifest.at("digest");
  result_file["finished_at"] = utc_now_text();
  result_file["state"] = state;
  result_file["count"] = count;
  result_file["failed_count"] = failed;
  result_file["skipped_count"] = 0;
  result_file["unverified_count"] = unverified;
  result_file["results"] = all;
  result_file["verified_results"] = verified;
  result_file["error"] = first_error;
  // The result file is written before the manifest changes: if the second write fails, the outcome
  // of each row is already on disk.
  write_json_file(result_path, result_file);

  Json committed = manifest;
  committed["state"] = state;
  committed["committed_at"] = utc_now_text();
  // The digest must be computed after the new state and time are set. The manifest then still
  // matches its digest, and a repeated commit is refused for its state, not as a damaged file.
  committed["digest"] = payload_digest(manifest_without_digest(committed));
  write_json_file(path, committed);

  Json summary = Json::object();
  summary["state"] = state;
  summary["count"] = count;
  summary["failed_count"] = failed;
  summary["skipped_count"] = 0;
  summary["unverified_count"] = unverified;
  // The list is moved only now, because the result file above needed its own copy.
  summary["results"] = std::move(all);
  summary["manifest"] = path_text(path);
  summary["result"] = path_text(result_path);
  summary["error"] = first_error;
  return summary;
}

}  // namespace kelmar_sorter
