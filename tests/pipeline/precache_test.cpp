// Style image precache against a loopback server: first and second passes, a lost identity
// cache, failures beyond the listed 30, and the matching run that follows without the network.
#include "kelmar_sorter/pipeline/precache.hpp"

#include <thread>

#include "kelmar_sorter/pipeline/auto_match.hpp"
#include "kelmar_sorter/pipeline/style_identity_cache.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "pipeline/pipeline_fixture.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::photo_bytes;
using kelmar_test::read_text;
using kelmar_test::table_row;

// Both paths hang off dir(), with the style images and the identity cache in separate folders, so
// a test can delete or damage the cache and leave the images as they are.
class Precache : public kelmar_test::TempDirTest {
 protected:
  fs::path downloads() const { return dir() / "styles"; }
  fs::path identity_cache() const { return dir() / "audit" / "style-identity-cache.json"; }
  AppSettings settings() const { return kelmar_test::pipeline_settings(dir() / "audit"); }

  // The callback compares its own thread with the one that called run(), so a pass that reported
  // progress from a download thread would fail here. It is also why `events` can be filled without
  // a lock.
  Json run(const Json& snapshot, std::vector<Json>* events = nullptr, bool with_cache = true) {
    const auto caller = std::this_thread::get_id();
    return _precache_style_references(snapshot, settings(), downloads(), false,
                                      with_cache ? std::optional<fs::path>(identity_cache()) : std::nullopt,
                                      [&](const Json& event) {
                                        EXPECT_EQ(std::this_thread::get_id(), caller);
                                        if (events) events->push_back(event);
                                      });
  }
};

TEST_F(Precache, DownloadsOnceThenKnowsEveryStyle) {
  kelmar_test::StyleServer server;
  server.put("a.jpg", photo_bytes(1));
  server.put("b.jpg", photo_bytes(2));
  const long long later = kelmar_test::unix_now() + 3600;
  // Builds the same five rows for each pass, with nothing but the expiry changed, so a difference
  // between two passes cannot come from the rows themselves.
  auto snapshot = [&](long long expires) {
    Json rows = Json::array();
    rows.push_back(table_row("r1", "A1", "a.jpg", server.url("a.jpg", expires)));
    rows.push_back(table_row("r2", "A1", "a.jpg", server.url("a.jpg", expires)));  // same target file
    rows.push_back(table_row("r3", "B1", "b.jpg", server.url("b.jpg", expires)));
    rows.push_back(table_row("r4", "C1", "c.jpg", ""));                                       // no job
    rows.push_back(table_row("r5", "D1", "d.jpg", server.url("b.jpg", expires), "D:/done"));  // finished
    return Json{{"rows", rows}};
  };

  std::vector<Json> events;
  const Json first = run(snapshot(later), &events);
  // r5 already has a target folder and drops out, which leaves 4 rows. Of these r4 has no URL, so
  // r1, r2 and r3 make up the 3 jobs.
  EXPECT_EQ(first["row_count"], 4);
  EXPECT_EQ(first["url_count"], 3);
  // r1 and r2 share one target file, so the second of them may be downloaded again or found on
  // disk. The sum is therefore fixed at 3, while the downloads alone are only known to be at least
  // 2, one for each distinct file.
  EXPECT_EQ(first["downloaded_count"].get<int>() + first["already_cached_count"].get<int>(), 3);
  EXPECT_GE(first["downloaded_count"].get<int>(), 2);
  EXPECT_EQ(first["failed_count"], 0);
  // Entries are counted per record and not per file: two images on disk give three entries.
  EXPECT_EQ(first["cache_updated_count"], 3);
  EXPECT_EQ(first["active_cache_count"], 3);
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  // Json keeps its keys in insertion order, so this pins the order of the statistics as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"row_count", "url_count", "already_cached_count", "downloaded_count",
                                            "failed_count", "cache_updated_count", "errors", "active_cache_count"}));
  ASSERT_EQ(events.size(), 3u);
  // Which job reports last is left open, so the style number is taken from the event itself; index
  // 3 of 3 must still come last.
  EXPECT_EQ(
      events.back(),
      (Json{
          {"stage", "预缓存款式图"}, {"index", 3}, {"total", 3}, {"spu", events.back()["spu"]}, {"folder_name", ""}}));
  const Json cache = _load_style_identity_cache(identity_cache());
  ASSERT_EQ(cache["active"].size(), 3u);
  EXPECT_NE(cache["active"][0]["key"], cache["active"][1]["key"]);  // r1 and r2 differ in the record id
  EXPECT_EQ(cache["active"][0]["reference_path"], cache["active"][1]["reference_path"]);
  EXPECT_TRUE(cache["active"][0].contains("cached_at"));

  // Second pass over re-signed, already expired URLs: nothing downloaded, nothing rewritten.
  const std::size_t requests = server.request_count();
  // The whole text is kept for the comparison below, since the counters alone would not show a
  // file that was written again with other contents.
  const std::string cache_text = read_text(identity_cache());
  const Json second = run(snapshot(kelmar_test::unix_now() - 10));
  EXPECT_EQ(second["already_cached_count"], 3);
  EXPECT_EQ(second["downloaded_count"], 0);
  EXPECT_EQ(second["cache_updated_count"], 0);
  EXPECT_EQ(second["active_cache_count"], 3);
  EXPECT_EQ(server.request_count(), requests);
  EXPECT_EQ(read_text(identity_cache()), cache_text);

  // The identity cache is lost; the reference files on disk still count as cached and are
  // recorded again without the network.
  fs::remove(identity_cache());
  // The two counts are independent: already_cached_count looks at the image files,
  // cache_updated_count at the entries, so both are 3 here.
  const Json third = run(snapshot(kelmar_test::unix_now() - 10));
  EXPECT_EQ(third["already_cached_count"], 3);
  EXPECT_EQ(third["cache_updated_count"], 3);
  EXPECT_EQ(server.request_count(), requests);

  // Matching then proves A1 from the remembered digest with expired URLs.
  const fs::path photos = dir() / "photos";
  // The photo has the same bytes as the image served as a.jpg, so its digest equals the remembered
  // one. No photo carries photo_bytes(2), which keeps B1 out of the result.
  kelmar_test::write_bytes(photos / "DSC00001.jpg", photo_bytes(1));
  const auto matched = _auto_match_spus(snapshot(kelmar_test::unix_now() - 10), settings(), photos, downloads(), {}, {},
                                        {}, false, identity_cache());
  // r1 and r2 both carry A1, yet the style number is returned once.
  EXPECT_EQ(matched, (std::vector<std::string>{"A1"}));
  EXPECT_EQ(server.request_count(), requests);
}

TEST_F(Precache, FailuresAreCountedAndTheFirst30Listed) {
  kelmar_test::StyleServer server;
  Json rows = Json::array();
  const long long past = kelmar_test::unix_now() - 10;
  // 31 rows are one more than the error list holds, the smallest number that shows the limit.
  for (int i = 0; i < 31; ++i) {
    rows.push_back(table_row("r" + std::to_string(i), "S" + std::to_string(i), "s.jpg", server.url("s.jpg", past)));
  }
  const Json stats = run(Json{{"rows", rows}});
  EXPECT_EQ(stats["url_count"], 31);
  EXPECT_EQ(stats["failed_count"], 31);
  // The list stops at 30 while failed_count goes on to 31, so the number of failures must be read
  // from the count.
  ASSERT_EQ(stats["errors"].size(), 30u);
  EXPECT_EQ(stats["errors"][0]["image"], "s.jpg");
  EXPECT_NE(stats["errors"][0]["error"].get<std::string>().find("403"), std::string::npos);
  // The message has to name the status but must not repeat the signed part of the URL.
  EXPECT_EQ(stats["errors"][0]["error"].get<std::string>().find("Signature"), std::string::npos);
  EXPECT_EQ(stats["cache_updated_count"], 0);
  EXPECT_EQ(stats["active_cache_count"], 0);
  // A pass without a single success does not even create the cache file.
  EXPECT_FALSE(fs::exists(identity_cache()));

  // No pending row: no jobs and no active count; a damaged cache file is left for the next save.
  write("audit/style-identity-cache.json", "[broken");
  const Json empty = run(Json{{"rows", Json::array({table_row("r1", "A1", "a.jpg", "", "D:/done")})}});
  EXPECT_EQ(empty["row_count"], 0);
  EXPECT_EQ(empty["url_count"], 0);
  // The key is absent rather than 0, so a reader of the statistics has to test for it first.
  EXPECT_FALSE(empty.contains("active_cache_count"));
  // Rows of the wrong type are an error, unlike an empty or fully finished table, which gives zero
  // counts.
  EXPECT_THROW(run(Json{{"rows", 5}}), InvalidValueError);
}

}  // namespace
}  // namespace kelmar_sorter
