/*
 * Follows an update manifest from raw JSON to a decision. Normalising brings the old form (version
 * and url) and the strict form (schema 2) to one set of fields, and refuses what is incomplete or
 * malformed. The decision then weighs release generation, version text and version key against the
 * installed program. Separate tests cover the helpers below this: comparing version keys,
 * resolving a relative download address, and writing a manifest to disk.
 */
#include "kelmar_sorter/updater/update_manifest.hpp"

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/url.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

// Has the 64 hex digits a strict manifest needs. It is lower case because normalising must turn an
// upper-case digest into this form.
const std::string SHA(64, 'a');

// Builds a complete strict manifest, from which tests erase or overwrite single fields. The
// generation is a Json value so that a case can also pass text or a real number.
Json strict(const std::string& app_version, Json generation = 2) {
  return Json{{"schema_version", 2},        {"release_generation", generation},       {"channel_version", "2025.3"},
              {"app_version", app_version}, {"url", "https://updates.example/k.zip"}, {"sha256", SHA}};
}

TEST(UpdateManifest, DecisionRulesInOrder) {
  struct Case {
    const char* name;
    Json payload;
    // The generation of the installed program, not the one in the manifest.
    long long generation;
    bool available;
    const char* reason;
  };
  Json downgrade = strict("1.1.10");
  // The flag also works as the text "yes". Without it a lower version in the same generation is
  // blocked, as the 1.1.9 case shows.
  downgrade["allow_downgrade"] = "yes";
  // The installed version is 1.1.11 throughout. "01.1.11" has an equal key but a different text,
  // so it gets the "already latest" reason, not the "same version" one. 1.1.100 is higher because
  // 100 > 11, though it sorts lower as text. A generation of " +3 " is read as 3, while "two"
  // falls back to 1 and so still matches an installed generation of 1. The real number 2.0 is not
  // taken as 2: the manifest is ignored as older.
  const Case cases[] = {
      {"old manifest, old series", Json{{"version", "1.1.12"}, {"url", "k.zip"}}, 2, false,
       "已忽略旧版本序列的更新清单"},
      {"old manifest, its own series", Json{{"version", "1.1.12"}, {"url", "k.zip"}}, 1, true, "发现更高版本"},
      {"same text beats a newer series", strict("1.1.11", 3), 2, false, "当前版本与更新包版本相同"},
      {"newer series even when lower", strict("1.0.0", 3), 2, true, "发现新版本序列"},
      {"longer key is higher", strict("1.1.11.0"), 2, true, "发现更高版本"},
      {"leading zeros are the same key", strict("01.1.11"), 2, false, "当前已是最新版本"},
      {"numeric, not text order", strict("1.1.100"), 2, true, "发现更高版本"},
      {"downgrade allowed", downgrade, 2, true, "清单明确允许降级"},
      {"downgrade blocked", strict("1.1.9"), 2, false, "已阻止版本降级"},
      {"generation 0 counts as 1", strict("1.2.0", 0), 2, false, "已忽略旧版本序列的更新清单"},
      {"generation as text", strict("1.2.0", " +3 "), 2, true, "发现新版本序列"},
      {"generation not a number", strict("1.2.0", "two"), 1, true, "发现更高版本"},
      {"generation as a real", strict("1.2.0", 2.0), 2, false, "已忽略旧版本序列的更新清单"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument, the manifest's own address, is empty, so a relative "k.zip" has no base
    // here; the decision does not depend on one.
    const UpdateDecision decision = evaluate_update_manifest("1.1.11", c.payload, "", c.generation);
    EXPECT_EQ(decision.available, c.available);
    EXPECT_EQ(decision.reason, c.reason);
  }
}

TEST(UpdateManifest, NormalisationOfOldAndNewManifests) {
  // An old manifest has only one version, which is trimmed and fills all three version fields.
  // Keys the normaliser does not know, such as "extra", must survive.
  const Json old = normalize_update_manifest(Json{{"version", " 1.1.12 "}, {"url", "k.zip"}, {"extra", 1}},
                                             "https://host/kelmar-sorter/latest.json");
  EXPECT_EQ(old["extra"], 1);
  EXPECT_EQ(old["channel_version"], "1.1.12");
  EXPECT_EQ(old["app_version"], "1.1.12");
  EXPECT_EQ(old["version"], "1.1.12");
  EXPECT_EQ(old["sha256"], "");
  // Schema and generation both become 1 when absent, which is why an old manifest is ignored by a
  // program of generation 2.
  EXPECT_EQ(old["schema_version"], 1);
  EXPECT_EQ(old["release_generation"], 1);
  // The relative address replaces the last path segment of the manifest's address, here
  // latest.json.
  EXPECT_EQ(old["download_url"], "https://host/kelmar-sorter/k.zip");
  EXPECT_EQ(old["manifest_url"], "https://host/kelmar-sorter/latest.json");
  EXPECT_EQ(old["allow_downgrade"], false);

  Json payload = strict("1.2.0");
  payload["sha256"] = std::string(64, 'A');
  // With "url" gone, "download_url" has to supply the address, and it is trimmed as well.
  payload.erase("url");
  payload["download_url"] = " https://other/k.zip ";
  const Json strict_normal = normalize_update_manifest(payload);
  EXPECT_EQ(strict_normal["sha256"], SHA);
  EXPECT_EQ(strict_normal["download_url"], "https://other/k.zip");
  EXPECT_EQ(strict_normal["channel_version"], "2025.3");
  // Without a manifest address the field is still present, as an empty string.
  EXPECT_EQ(strict_normal["manifest_url"], "");

  // With its own channel label, `version` is the program version.
  const Json channel = normalize_update_manifest(Json{{"channel_version", "spring"}, {"version", "1.3"}, {"url", "u"}});
  EXPECT_EQ(channel["app_version"], "1.3");
  EXPECT_EQ(channel["channel_version"], "spring");
}

TEST(UpdateManifest, Refusals) {
  // An empty app_version is refused as if the field were missing.
  Json no_app = strict("");
  Json no_generation = strict("1.2");
  // The field must be present, even though an unreadable value such as "two" would be accepted and
  // counted as 1.
  no_generation.erase("release_generation");
  Json short_sha = strict("1.2");
  short_sha["sha256"] = std::string(63, 'a');
  Json bad_sha = strict("1.2");
  // The length is right at 64, but "g" is no hex digit, so length alone must not satisfy the
  // check.
  bad_sha["sha256"] = std::string(63, 'a') + "g";
  // The array covers input that is no JSON object. A url of blanks counts as missing because it is
  // empty once trimmed.
  const std::pair<Json, const char*> cases[] = {
      {Json::array(), "更新清单格式不正确"},
      {Json{{"url", "u"}}, "更新清单缺少 version 或 url"},
      {Json{{"version", "1"}, {"url", "  "}}, "更新清单缺少 version 或 url"},
      {no_app, "新版更新清单缺少 app_version"},
      {no_generation, "新版更新清单缺少 release_generation"},
      {short_sha, "新版更新清单缺少有效 sha256"},
      {bad_sha, "新版更新清单缺少有效 sha256"},
  };
  for (const auto& [payload, message] : cases) {
    SCOPED_TRACE(payload.dump());
    try {
      normalize_update_manifest(payload);
      ADD_FAILURE() << "accepted";
    } catch (const UpdateManifestError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

// The application version names the downloaded package, so only a version's shape is accepted:
// digit runs joined by dots, an optional leading "v" and one pre-release or build suffix.
TEST(UpdateManifest, VersionTextsOutsideTheVersionShapeAreRefused) {
  for (const char* good : {"1.1.12", "01.1.11", "v1.2", "V2", "1.2.0-beta3", "1.2.0-rc.1", "1.2.0+build.7"}) {
    SCOPED_TRACE(good);
    // The accepted text is kept as written, with its "v", leading zeros and suffix; only blanks
    // around it are removed, as the next check shows.
    EXPECT_EQ(normalize_update_manifest(strict(good))["app_version"], good);
    EXPECT_EQ(normalize_update_manifest(Json{{"version", std::string(" ") + good}, {"url", "k.zip"}})["version"], good);
  }
  // At 82 characters this has the right shape and is refused for its length alone.
  const std::string long_version = "1." + std::string(80, '1');
  // The explicit length 5 keeps the NUL inside the last short text. Without it the string would
  // end at "1.2", which is a good version.
  for (const std::string& bad :
       {std::string("1.1.12/../../../../victim/important"), std::string("..\\..\\x"), std::string("1.2/3"),
        std::string("1..2"), std::string(".1"), std::string("1."), std::string("1.2 beta"), std::string("1.2\n[x]"),
        std::string("1.2-"), std::string("-1.2"), std::string("release"), std::string("1.2\0x", 5), long_version}) {
    SCOPED_TRACE(bad);
    // The same rule must hold for app_version in the strict form and for version in the old one.
    for (const Json& payload : {strict(bad), Json{{"version", bad}, {"url", "k.zip"}}}) {
      try {
        normalize_update_manifest(payload);
        ADD_FAILURE() << "accepted";
      } catch (const UpdateManifestError& error) {
        EXPECT_EQ(std::string(error.what()), "更新清单的版本号格式不正确");
      }
    }
  }
}

TEST(UpdateManifest, VersionKeys) {
  // Digit runs are collected from the whole text, suffix included, so "beta3" adds a third number.
  // A text without digits gets the single number 0.
  EXPECT_EQ(version_key("v1.2-beta3").numbers, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(version_key("release").numbers, (std::vector<std::string>{"0"}));
  // When one key is the start of the other, the shorter one is lower.
  EXPECT_LT(version_key("1.1"), version_key("1.1.0"));
  EXPECT_EQ(version_key("01.1.11"), version_key("1.1.11"));
  // These parts exceed a 64-bit integer, so they are compared as digit strings and must not be
  // rounded or overflow.
  EXPECT_LT(version_key("1.99999999999999999999998"), version_key("1.99999999999999999999999"));
  // The longer run of digits wins, although "1" sorts before "9" as text.
  EXPECT_GT(version_key("1.100000000000000000000"), version_key("1.99999999999999999999"));
}

// The normal and abnormal examples of RFC 3986 section 5.4.
TEST(UpdateManifest, RelativeReferencesResolveAsRfc3986) {
  // The last segment "d;p" and the query are what a relative path replaces. For "../g" the segment
  // goes first, then ".." removes "c", leaving /b/g. Further ".." parts at the root have no
  // effect, and dots after "?" or "#" stay untouched.
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(resolve_url_reference(base, reference), expected);
  }
  // Without a base the reference is returned unchanged.
  EXPECT_EQ(resolve_url_reference("", "k.zip"), "k.zip");
  EXPECT_EQ(resolve_url_reference("https://h", "k.zip"), "https://h/k.zip");
}

// A suite of its own is needed because GoogleTest does not let TEST and TEST_F share one suite
// name.
class UpdateManifestFile : public kelmar_test::TempDirTest {};

TEST_F(UpdateManifestFile, WrittenAtomicallyWithOneTrailingNewline) {
  const Json manifest = {{"version", "1.2"}, {"说明", "新版"}};
  // Neither "a" nor "b" has been made by the test, so the writer has to create the parent folders.
  const fs::path target = dir() / "a" / "b" / "latest.json";
  EXPECT_EQ(write_manifest_atomic(target, manifest), target);
  EXPECT_EQ(kelmar_test::read_text(target), "{\n  \"version\": \"1.2\",\n  \"说明\": \"新版\"\n}\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target.parent_path()))
    names.push_back(path_text(entry.path().filename()));
  // Listing the folder shows that no temporary file is left beside the finished manifest.
  EXPECT_EQ(names, std::vector<std::string>{"latest.json"});
}

}  // namespace
}  // namespace kelmar_sorter
