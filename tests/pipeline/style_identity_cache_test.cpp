// The style identity cache file: keys that survive re-signed URLs, load of damaged and older
// files, merge without needless rewrites, replace with history and return from it.
#include "kelmar_sorter/pipeline/style_identity_cache.hpp"

#include "kelmar_sorter/image_match/style_reference.hpp"
#include "kelmar_sorter/support/time_text.hpp"
#include "pipeline/pipeline_fixture.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::read_text;
using kelmar_test::table_row;

// The cache sits in the same audit folder that settings() names, so the path derived from the
// settings and cache_path() have to agree.
class StyleIdentityCache : public kelmar_test::TempDirTest {
 protected:
  fs::path cache_path() const { return dir() / "audit" / "style-identity-cache.json"; }
  Json snapshot(const std::vector<Json>& rows) const { return Json{{"rows", Json(rows)}}; }
  AppSettings settings() const { return kelmar_test::pipeline_settings(dir() / "audit"); }
  // The entries alone, as a run reads them, are the loaded cache's active list (then its history).
  void expect_same_entries(const Json& cache) const {
    // The history goes behind the active entries, so the order is compared too. Both ways of
    // loading must also bring entries into the same canonical form, or the lists would differ.
    Json both = cache["active"];
    for (const auto& entry : cache["history"]) both.push_back(entry);
    EXPECT_EQ(Json(_load_style_identity_entries(cache_path(), false)), cache["active"]);
    EXPECT_EQ(Json(_load_style_identity_entries(cache_path(), true)), both);
  }
};

TEST_F(StyleIdentityCache, KeysIgnoreSignaturesAndComeFromIdOrRecordId) {
  const std::string a = "https://h/x/a.jpg?Expires=100&OSSAccessKeyId=k&Signature=one";
  const std::string b = "https://h/x/a.jpg?Expires=200&OSSAccessKeyId=k&Signature=two";
  const Json row{{"id", " r1 "}, {"spu", " ab1 "}, {"image", " a.jpg "}};
  // Id, style number and image are trimmed, the style number is also upper-cased, and the URL
  // loses everything from the question mark on: " ab1 " becomes AB1, while a.jpg keeps its case.
  EXPECT_EQ(_style_identity_key(row, a), "r1|AB1|a.jpg|https://h/x/a.jpg");
  EXPECT_EQ(_style_identity_key(row, a), _style_identity_key(row, b));
  // An empty id counts as missing and record_id takes its place. A missing image and URL leave
  // empty parts, hence the two bars at the end.
  EXPECT_EQ(_style_identity_key(Json{{"id", ""}, {"record_id", "r2"}, {"spu", "A"}}), "r2|A||");
  EXPECT_EQ(_style_identity_cache_path(settings()), dir() / "audit" / "style-identity-cache.json");

  // The stored key is not believed: it is worked out again from the other fields, so an edited or
  // outdated key cannot split one style into two entries.
  const Json entry{{"key", "edited by hand"}, {"record_id", "r1"}, {"spu", "AB1"}, {"image", "a.jpg"}, {"url", b}};
  const Json canonical = _canonical_style_identity_entry(entry);
  EXPECT_EQ(canonical["key"], "r1|AB1|a.jpg|https://h/x/a.jpg");
  EXPECT_EQ(canonical.begin().key(), "key");  // kept in its place
}

TEST_F(StyleIdentityCache, DamagedMissingAndOlderFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t active;
    std::size_t history;
  };
  // The key "x" is wrong on purpose; each loaded active entry must come out with r1|A1|a.jpg|
  // instead.
  const std::string entry = R"({"key": "x", "record_id": "r1", "spu": "A1", "image": "a.jpg", "url": ""})";
  // The two numbers are the expected sizes of active and history. In the older layout 5 and "x"
  // are dropped as they are not objects, which leaves 1. An active list that is present but empty
  // still hides entries, which gives 0 and not 1.
  const Case cases[] = {
      {"not json", "{\"active\": [", 0, 0},
      {"not utf-8", "\xff\xfe{}", 0, 0},
      {"a list", "[1, 2]", 0, 0},
      {"active not a list", R"({"active": {"a": 1}, "history": 3})", 0, 0},
      {"older layout", R"({"entries": [)" + entry + R"(, 5, "x"]})", 1, 0},
      {"active wins over entries", R"({"active": [], "entries": [)" + entry + "]}", 0, 0},
      {"history only", R"({"history": [)" + entry + "]}", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("audit/style-identity-cache.json", c.text);
    const Json cache = _load_style_identity_cache(cache_path());
    // Whatever the file holds, the loaded cache has the same shape, so callers can index it
    // without checks. None of the texts has an update time, hence the empty one.
    EXPECT_EQ(cache["schema_version"], 2);
    EXPECT_EQ(cache["updated_at"], "");
    EXPECT_EQ(cache["active"].size(), c.active);
    EXPECT_EQ(cache["history"].size(), c.history);
    // entries mirrors active in the loaded cache only; the saved file has no such key.
    EXPECT_EQ(cache["entries"], cache["active"]);
    for (const auto& e : cache["active"]) EXPECT_EQ(e["key"], "r1|A1|a.jpg|");
    expect_same_entries(cache);
  }
  // A missing file loads like a damaged one, as an empty cache and without an exception.
  fs::remove(cache_path());
  EXPECT_EQ(_load_style_identity_cache(cache_path())["active"], Json::array());

  // The next save replaces a damaged file with a whole one.
  write("audit/style-identity-cache.json", "{{{ damaged");
  _merge_style_identity_entries(cache_path(), {Json{{"record_id", "r1"}, {"spu", "A1"}, {"sha256", "ab"}}});
  const Json saved = parse_json_text(read_text(cache_path()));
  EXPECT_EQ(saved["schema_version"], 2);
  EXPECT_EQ(saved["active"][0]["sha256"], "ab");
  EXPECT_TRUE(parse_iso_time(saved["updated_at"].get<std::string>(), false).has_value());
  std::vector<std::string> keys;
  for (const auto& item : saved.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "updated_at", "active", "history"}));
  // Writing the parsed file out again gives the same bytes, so the saved text is exactly what
  // json_dumps makes, with nothing before or after it.
  EXPECT_EQ(read_text(cache_path()), json_dumps(saved));
}

TEST_F(StyleIdentityCache, MergeRewritesOnlyOnChange) {
  const Json first{{"key", "?"},
                   {"record_id", "r2"},
                   {"spu", "B1"},
                   {"image", "b.jpg"},
                   {"url", "https://h/b.jpg?Expires=1"},
                   {"sha256", "11"},
                   {"cached_at", "2024-01-01T00:00:00"}};
  const Json second{{"record_id", "r1"}, {"spu", "A1"}, {"image", "a.jpg"}, {"url", ""}, {"sha256", "22"}};
  // The entries go in as B1, A1 and have to come out sorted, so the file does not depend on the
  // order in which a run finds them.
  Json merged = _merge_style_identity_entries(cache_path(), {first, second});
  ASSERT_EQ(merged["active"].size(), 2u);
  EXPECT_EQ(merged["active"][0]["spu"], "A1");  // sorted by spu, image, url
  EXPECT_EQ(merged["entries"], merged["active"]);
  const auto written = fs::last_write_time(cache_path());
  const std::string text = read_text(cache_path());

  // The same entries again: nothing changes, nothing is written.
  fs::last_write_time(cache_path(), written - std::chrono::seconds(10));
  // The order is swapped as well: a different order of the same entries is not a change.
  _merge_style_identity_entries(cache_path(), {second, first});
  EXPECT_EQ(fs::last_write_time(cache_path()), written - std::chrono::seconds(10));
  EXPECT_EQ(read_text(cache_path()), text);

  // A newer value wins; fields of the older entry stay.
  merged = _merge_style_identity_entries(
      cache_path(),
      {Json{{"record_id", "r1"}, {"spu", "A1"}, {"image", "a.jpg"}, {"sha256", "33"}, {"reference_path", "/x"}}});
  const Json& a1 = merged["active"][0];
  // The new entry has no URL, and a missing URL gives the same key as an empty one, r1|A1|a.jpg|.
  // It therefore lands on the stored entry: 22 becomes 33, url stays and reference_path is added.
  EXPECT_EQ(a1["sha256"], "33");
  EXPECT_EQ(a1["url"], "");
  EXPECT_EQ(a1["reference_path"], "/x");
  EXPECT_EQ(parse_json_text(read_text(cache_path()))["active"][0]["sha256"], "33");
}

TEST_F(StyleIdentityCache, ReplaceMovesLeaversToHistoryAndBack) {
  const fs::path downloads = dir() / "styles";
  auto url = [](int expires) { return "https://h/s/a.jpg?Expires=" + std::to_string(expires) + "&Signature=x"; };
  const Json row_a = table_row("r1", "A1", "a.jpg", url(100));
  Json row_two_urls = table_row("r2", "B1", "b.jpg", "https://h/s/b1.jpg");
  // A second image in the same row must give an entry of its own, so this one row yields two.
  row_two_urls["款式图"].push_back(Json{{"filename", "b2.jpg"}, {"url", "https://h/s/b2.jpg"}});
  const Json row_no_url = table_row("r3", "C1", "c.jpg", "");
  Json row_no_id = table_row("", "D1", "d.jpg", "https://h/s/d.jpg");
  row_no_id.erase("recordId");

  const auto metadata = _style_identity_metadata_from_snapshot(snapshot({row_a, row_two_urls, row_no_url, row_no_id}),
                                                               settings(), downloads);
  ASSERT_EQ(metadata.size(), 4u);  // C1, B1 twice, A1 (catalog order); D1 has no record id
  // A row without a URL is still tracked, but has no reference file to point to.
  EXPECT_EQ(metadata[0]["url"], "");
  EXPECT_EQ(metadata[0]["reference_path"], "");
  // Both entries share the record id and the style number; image and URL tell them apart.
  EXPECT_NE(metadata[1]["key"], metadata[2]["key"]);
  EXPECT_EQ(metadata[3]["reference_path"], path_text(downloads / safe_style_reference_name("A1", "a.jpg", url(100))));
  std::vector<std::string> keys;
  for (const auto& item : metadata[3].items()) keys.push_back(item.key());
  // Entries built from a snapshot have no sha256 and no cached_at. Both have to survive from the
  // stored entry when the active list is replaced.
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "record_id", "spu", "image", "category", "url", "reference_path",
                                            "path_filled", "writeback_path"}));

  _replace_active_style_identity_entries(cache_path(), metadata);
  // Matching recorded a digest for A1.
  Json recorded = metadata[3];
  recorded["sha256"] = std::string(64, 'a');
  recorded["cached_at"] = "2024-06-01T08:30:05";
  // Merging adds the digest to A1 and leaves the other three active, whereas replacing would move
  // them to the history.
  _merge_style_identity_entries(cache_path(), {recorded});

  // A day later: re-signed URLs, same keys, digest kept.
  const auto later = _style_identity_metadata_from_snapshot(snapshot({table_row("r1", "A1", "a.jpg", url(200))}),
                                                            settings(), downloads);
  // url(200) and url(100) give the same key, so A1 is recognised: it takes the new URL and keeps
  // the digest that `later` lacks. The other 3 of the 4 active entries leave.
  Json cache = _replace_active_style_identity_entries(cache_path(), later);
  ASSERT_EQ(cache["active"].size(), 1u);
  EXPECT_EQ(cache["active"][0]["sha256"], std::string(64, 'a'));
  EXPECT_EQ(cache["active"][0]["url"], url(200));
  ASSERT_EQ(cache["history"].size(), 3u);  // B1 twice and C1 left
  for (const auto& entry : cache["history"]) EXPECT_TRUE(entry.contains("inactive_at"));

  // A1 leaves, then comes back with its digest and cached_at.
  _replace_active_style_identity_entries(cache_path(), {});
  cache = _load_style_identity_cache(cache_path());
  EXPECT_TRUE(cache["active"].empty());
  EXPECT_EQ(cache["history"].size(), 4u);
  cache = _replace_active_style_identity_entries(cache_path(), later);
  ASSERT_EQ(cache["active"].size(), 1u);
  // `later` has no digest, so this one can only come from the history entry with the same key.
  EXPECT_EQ(cache["active"][0]["sha256"], std::string(64, 'a'));
  EXPECT_EQ(cache["active"][0]["cached_at"], "2024-06-01T08:30:05");
  // The mark stays after the return, so inactive_at does not tell whether an entry is active; the
  // list it is in does.
  EXPECT_TRUE(cache["active"][0].contains("inactive_at"));
  // A1 is now in both lists, so a key may occur once in active and again in history.
  EXPECT_EQ(cache["history"].size(), 4u);  // history entries are never removed
  expect_same_entries(_load_style_identity_cache(cache_path()));

  // Grouping by style number for the rows of a run.
  const auto grouped = _cache_entries_by_spu_for_rows(
      std::vector<Json>{cache["active"][0], "junk", Json{{"spu", "zz"}}, Json{{"spu", ""}}},
      Json::array({Json{{"spu", "a1"}}, Json{{"spu", "ZZ"}}, Json::object()}));
  // Style numbers are compared in upper case, so a1 finds A1 and zz finds ZZ. The string "junk",
  // the entry with an empty style number and the row without one form no group.
  ASSERT_EQ(grouped.size(), 2u);
  EXPECT_EQ(grouped.at("A1").size(), 1u);
  EXPECT_EQ(grouped.at("ZZ").size(), 1u);
}

}  // namespace
}  // namespace kelmar_sorter
