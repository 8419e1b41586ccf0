// Feeds arbitrary bytes as a writeback manifest file to the commit, against an in-memory table.
// Each input is committed twice: as it is (digest as given), and signed again (digest recomputed
// over the content, so the fuzzer reaches the checks behind the digest). A commit that goes
// through must have loaded a manifest whose digest matches, that was PENDING and not expired, and
// must leave a manifest whose own digest matches.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_files.hpp"
#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/clock.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/time_text.hpp"
#include "kelmar_sorter/writeback/commit.hpp"
#include "kelmar_sorter/writeback/manifest.hpp"

namespace {
using namespace kelmar_sorter;

// A table of rows that answer with style number AB12 and an empty path; ids containing "gone"
// are never returned, ids containing "slow" fail with a retryable error.
class FakeTable : public DingTalkGateway {
 public:
  Json read_record(const std::string& id) override { return row(id); }
  std::map<std::string, Json> read_records(const std::vector<std::string>& ids) override {
    std::map<std::string, Json> out;
    for (const auto& id : ids) {
      if (id.find("gone") == std::string::npos) out[id] = row(id);
    }
    return out;
  }
  void update_record(const std::string& id, const Json& fields) override {
    if (id.find("slow") != std::string::npos) throw RuntimeError("HTTP 503 temporarily unavailable");
    Json& stored = rows_[id];
    if (stored.is_null()) stored = row(id);
    for (auto it = fields.begin(); it != fields.end(); ++it) stored[it.key()] = it.value();
  }
  void update_records(const std::vector<RecordChange>& changes) override {
    for (const auto& change : changes) update_record(change.record_id, change.fields);
  }
  Json read_unfinished_snapshot(const std::string&, const std::string&, const std::string&,
                                const std::vector<std::string>&) override {
    return Json::object();
  }

 private:
  Json row(const std::string& id) const {
    const auto found = rows_.find(id);
    if (found != rows_.end()) return found->second;
    return Json{{"款号", "AB12"}, {"平铺图路径", ""}};
  }
  std::map<std::string, Json> rows_;
};

const SystemTime kNow = *parse_iso_time("2025-06-01T08:00:00Z");

bool digest_matches(const Json& manifest) {
  return manifest.is_object() && manifest.contains("digest") &&
         json_as_text(manifest.at("digest")) == payload_digest(manifest_without_digest(manifest));
}

void commit_once(const std::filesystem::path& path, const std::string& text) {
  kelmar_fuzz::write_scratch(path, text);
  Json parsed;
  try {
    parsed = parse_json_text(text, "manifest");
  } catch (const Error&) {
  }
  static const AppSettings settings = [] {
    AppSettings s;
    s.writeback_enabled = true;
    s.writeback_allowed_fields = {"平铺图路径", "路径"};
    s.writeback_path_field_candidates = {"路径"};
    return s;
  }();
  FakeTable table;
  try {
    (void)commit_writeback(path, settings, table, confirmation_text(parsed), [](double) {});
  } catch (const Error&) {
    return;
  }
  if (!digest_matches(parsed) || parsed.value("state", Json()) != "PENDING") __builtin_trap();
  const auto expires = parse_iso_time(json_as_text(parsed.at("expires_at")));
  if (!expires || *expires < kNow) __builtin_trap();
  if (!digest_matches(read_json_file(path))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool clock_set = [] {
    set_test_clock([] { return kNow; }, [](double) {});
    return true;
  }();
  (void)clock_set;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto path = kelmar_fuzz::scratch_dir("fuzz-writeback-manifest") / "writeback.json";
  commit_once(path, text);
  Json resigned;
  try {
    resigned = parse_json_text(text, "manifest");
  } catch (const Error&) {
    return 0;
  }
  if (!resigned.is_object()) return 0;
  resigned["digest"] = payload_digest(manifest_without_digest(resigned));
  commit_once(path, json_dumps(resigned));
  return 0;
}
