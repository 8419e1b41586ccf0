// Automatic matching for real: generated photos, style images behind a loopback server with
// signed URLs that expire, and a style identity cache that carries the proofs into the next run.
#include "kelmar_sorter/pipeline/auto_match.hpp"

#include <set>
#include <thread>

#include "kelmar_sorter/image_match/feature_cache.hpp"
#include "kelmar_sorter/image_match/feature_record.hpp"
#include "kelmar_sorter/image_match/style_reference.hpp"
#include "kelmar_sorter/pipeline/style_identity_cache.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "pipeline/pipeline_fixture.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::photo_bytes;
using kelmar_test::read_text;
using kelmar_test::table_row;
using kelmar_test::write_bytes;

struct RunResult {
  std::vector<std::string> spus;
  std::vector<Json> progress;
  Json stats;
  Json matches;
  Json proofs;
  int foreign_thread_calls = 0;
};

class AutoMatch : public kelmar_test::TempDirTest {
 protected:
  fs::path photos() const { return dir() / "photos"; }
  fs::path downloads() const { return dir() / "styles"; }
  fs::path identity_cache() const { return dir() / "audit" / "style-identity-cache.json"; }

  RunResult run(const Json& snapshot, bool include_completed = false, bool with_cache = true) {
    RunResult result;
    const auto caller = std::this_thread::get_id();
    auto on_caller = [&] {
      if (std::this_thread::get_id() != caller) ++result.foreign_thread_calls;
    };
    result.spus = _auto_match_spus(
        Json(snapshot), kelmar_test::pipeline_settings(dir() / "audit"), photos(), downloads(),
        [&](const Json& event) {
          on_caller();
          result.progress.push_back(event);
        },
        [&](const Json& matches) {
          on_caller();
          result.matches = matches;
        },
        [&](const Json& stats) {
          on_caller();
          result.stats = stats;
        },
        include_completed, with_cache ? std::optional<fs::path>(identity_cache()) : std::nullopt,
        [&](const Json& proofs) {
          on_caller();
          result.proofs = proofs;
        });
    return result;
  }

  static std::map<std::string, Json> reasons_by_spu(const Json& stats) {
    std::map<std::string, Json> out;
    for (const auto& reason : stats["unmatched_reasons"]) out[reason["spu"].get<std::string>()] = reason;
    return out;
  }
};

TEST_F(AutoMatch, MatchesThenRemembersAcrossExpiredUrls) {
  const std::string p1 = photo_bytes(1), p6 = photo_bytes(6), p20 = photo_bytes(20), p30 = photo_bytes(30);
  write_bytes(photos() / "DSC01001.jpg", p1);
  write_bytes(photos() / "DSC01001-P.jpg", photo_bytes(101));
  write_bytes(photos() / "DSC01003.jpg", "not a picture at all");  // undecodable candidate
  write_bytes(photos() / "DSC01005.jpg", photo_bytes(5));
  write_bytes(photos() / "DSC01006.jpg", p6);
  write_bytes(photos() / "TRVO0001.jpg", p1);  // a label with the same bytes is never the match
  write_bytes(photos() / "sub" / "IMG_2000.jpg", p20);
  write_bytes(photos() / "abc.jpg-p2.jpg", p30);  // a candidate, but not a plain image name
  write_bytes(photos() / "abd.jpg", p30);

  kelmar_test::StyleServer server;
  server.put("a1.jpg", p1);
  server.put("a2.jpg", kelmar_test::recompressed(photos() / "DSC01005.jpg"));
  server.put("a3.jpg", photo_bytes(77));
  server.put("e1.jpg", p30);
  server.put("d1.jpg", p20);
  server.put("d2.jpg", p6);
  server.put("f1.jpg", photo_bytes(78));
  server.put("g1.jpg", std::string(300, 'g'));  // served as an image, but undecodable
  const long long past = kelmar_test::unix_now() - 60;

  auto snapshot = [&](long long expires) {
    Json rows = Json::array();
    rows.push_back(table_row("r1", "A1", "DSC01001.jpg", server.url("a1.jpg", expires)));
    rows.push_back(table_row("r2", "A2", "DSC01004.jpg", server.url("a2.jpg", expires)));  // numbered near 1005
    rows.push_back(table_row("r3", "A3", "new.jpg", server.url("a3.jpg", expires)));
    rows.push_back(table_row("r4", "A4", "DSC09000.jpg", server.url("a4.jpg", past)));
    rows.push_back(table_row("r5", "A5", "none.jpg", ""));
    rows.push_back(table_row("r6", "E1", "x.jpg", server.url("e1.jpg", expires)));
    rows.push_back(table_row("r7", "D1", "d1.jpg", server.url("d1.jpg", expires)));
    rows.push_back(table_row("r8", "D1", "d2.jpg", server.url("d2.jpg", expires)));
    Json two = table_row("r9", "F1", "f.jpg", server.url("gone.jpg", past));
    two["款式图"].push_back(Json{{"filename", "f.jpg"}, {"url", server.url("f1.jpg", expires)}});
    rows.push_back(two);
    rows.push_back(table_row("r10", "G1", "g.jpg", server.url("g1.jpg", expires)));
    Json no_id = table_row("", "H1", "DSC01001.jpg", server.url("a1.jpg", expires));
    no_id.erase("recordId");
    rows.push_back(no_id);
    rows.push_back(table_row("r12", "K1", "DSC01001.jpg", server.url("a1.jpg", expires), "D:/done/1-K1"));
    return Json{{"rows", rows}};
  };

  // First run: fresh downloads.
  RunResult first = run(snapshot(kelmar_test::unix_now() + 3600));
  EXPECT_EQ(first.spus, (std::vector<std::string>{"A1", "A2", "D1", "E1"}));
  EXPECT_EQ(first.foreign_thread_calls, 0);
  ASSERT_EQ(first.progress.size(), 10u);
  for (std::size_t i = 0; i < first.progress.size(); ++i) {
    EXPECT_EQ(first.progress[i]["stage"], "exact_match");
    EXPECT_EQ(first.progress[i]["index"], i + 1);
    EXPECT_EQ(first.progress[i]["total"], 10);
    EXPECT_EQ(first.progress[i]["folder_name"], "");
  }
  EXPECT_EQ(first.matches["A1"], path_text(photos() / "DSC01001.jpg"));
  EXPECT_EQ(first.matches["A2"], path_text(photos() / "DSC01005.jpg"));
  EXPECT_EQ(first.matches["E1"], path_text(photos() / "abd.jpg"));
  EXPECT_EQ(first.matches["D1"],
            Json::array({path_text(photos() / "sub" / "IMG_2000.jpg"), path_text(photos() / "DSC01006.jpg")}));
  const Json& s = first.stats;
  EXPECT_EQ(s["pending_count"], 10);
  EXPECT_EQ(s["matched_count"], 4);
  EXPECT_EQ(s["style_checked_count"], 8);
  EXPECT_EQ(s["download_error_count"], 3);
  EXPECT_EQ(s["visual_matched_count"], 1);
  // How each style was proved: the same bytes, or (A2, recompressed) the same picture.
  EXPECT_EQ(first.proofs["A1"], Json({{"method", "sha256"}}));
  EXPECT_EQ(first.proofs["D1"], Json({{"method", "sha256"}}));
  EXPECT_EQ(first.proofs["A2"]["method"], "visual");
  EXPECT_GT(first.proofs["A2"]["distance"].get<double>(), 0.0);
  EXPECT_EQ(s["cache_entry_count"], 0);
  EXPECT_EQ(s["visual_skipped_by_name_count"], 0);
  auto reasons = reasons_by_spu(s);
  ASSERT_EQ(reasons.size(), 4u) << s.dump();  // G1's undecodable reference leaves no reason
  EXPECT_EQ(reasons["A3"]["reason"], "款式图已检查，但本地目录没有同一张图");
  EXPECT_NE(reasons["A3"]["detail"], "");
  EXPECT_EQ(reasons["A4"]["reason"], "钉钉款式图下载失败或 URL 已过期");
  EXPECT_EQ(reasons["A5"]["reason"], "钉钉款式图没有可下载 URL");
  EXPECT_EQ(reasons["F1"]["reason"], "钉钉款式图下载失败或 URL 已过期");
  EXPECT_EQ(reasons["F1"]["detail"], "");
  EXPECT_EQ(reasons["A3"]["category"], "上衣");

  const Json cache = _load_style_identity_cache(identity_cache());
  EXPECT_EQ(cache["active"].size(), 8u);
  for (const auto& entry : cache["active"]) EXPECT_EQ(entry["sha256"].get<std::string>().size(), 64u);

  // A day later every URL is re-signed and already expired; A1's downloaded file is gone.
  const std::size_t requests_before = server.request_count();
  fs::remove(downloads() / safe_style_reference_name("A1", "DSC01001.jpg", server.url("a1.jpg", 1)));
  RunResult second = run(snapshot(past));
  EXPECT_EQ(second.spus, (std::vector<std::string>{"A1", "A2", "D1", "E1"}));
  EXPECT_EQ(second.stats["cache_matched_count"], 5);
  EXPECT_EQ(second.proofs, first.proofs);  // the remembered digests prove the same way
  EXPECT_EQ(second.stats["visual_matched_count"], 1);
  EXPECT_EQ(second.stats["style_checked_count"], 0);
  reasons = reasons_by_spu(second.stats);
  EXPECT_EQ(reasons["A3"]["reason"], "缓存款式图已检查，但本地目录没有同一张图");
  EXPECT_EQ(reasons["F1"]["reason"], "缓存款式图已检查，但本地目录没有同一张图");
  EXPECT_EQ(reasons["A4"]["reason"], "钉钉款式图下载失败或 URL 已过期");
  // The only request is A4's, which never downloaded.
  const auto requests = server.request_count() - requests_before;
  EXPECT_EQ(requests, 1u);
}

TEST_F(AutoMatch, CompletedStylesUseTheirReviewFolders) {
  const std::string p1 = photo_bytes(1);
  write_bytes(photos() / "DSC01001.jpg", p1);
  write_bytes(photos() / "DSC01002.jpg", photo_bytes(2));
  const fs::path review = dir() / "out" / "1-K2" / "送审图";
  write_bytes(review / "front-p.jpg", p1);  // marked files are skipped
  write_bytes(review / "other.jpg", photo_bytes(40));
  write_bytes(review / "front.jpg", p1);
  const fs::path empty_review = dir() / "out" / "2-K3" / "送审图";
  write_bytes(empty_review / "back.jpg", photo_bytes(41));

  kelmar_test::StyleServer server;
  server.put("k.jpg", p1);
  const long long later = kelmar_test::unix_now() + 3600;
  const Json snapshot{{"rows", Json::array({
                                   table_row("r1", "K1", "k.jpg", server.url("k.jpg", later), "某个表格文本"),
                                   table_row("r2", "K2", "k.jpg", server.url("k.jpg", later), path_text(review)),
                                   table_row("r3", "K3", "k.jpg", server.url("k.jpg", later), path_text(empty_review)),
                               })}};
  // Without test mode completed rows are not pending.
  RunResult normal = run(snapshot);
  EXPECT_TRUE(normal.spus.empty());
  EXPECT_TRUE(normal.progress.empty());

  RunResult test_mode = run(snapshot, true);
  EXPECT_EQ(test_mode.spus, (std::vector<std::string>{"K2"}));
  EXPECT_EQ(test_mode.matches["K2"], path_text(photos() / "DSC01001.jpg"));
  EXPECT_EQ(test_mode.stats["review_path_unavailable_count"], 1);
  EXPECT_EQ(test_mode.stats["review_path_checked_count"], 2);
  EXPECT_EQ(test_mode.stats["review_path_matched_count"], 1);
  auto reasons = reasons_by_spu(test_mode.stats);
  EXPECT_EQ(reasons["K1"]["reason"], "已完成款历史路径不可用或未命中");
  EXPECT_EQ(reasons["K3"]["reason"], "已完成款历史路径不可用或未命中");
  EXPECT_EQ(server.request_count(), 0u);  // completed rows are never downloaded
}

TEST_F(AutoMatch, EarlyEndsDamagedCacheAndReasonLimit) {
  const Json one{{"rows", Json::array({table_row("r1", "A1", "a.jpg", "")})}};
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"missing photo folder", [] {}},
      {"only marked and label images",
       [&] {
         write_bytes(photos() / "a-p.jpg", photo_bytes(1));
         write_bytes(photos() / "trvo1.jpg", photo_bytes(2));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    RunResult result = run(one);
    EXPECT_TRUE(result.spus.empty());
    EXPECT_TRUE(result.progress.empty());
    EXPECT_TRUE(result.stats.is_null());
    EXPECT_TRUE(result.matches.is_null());
  }
  write_bytes(photos() / "DSC00001.jpg", photo_bytes(3));
  EXPECT_TRUE(run(Json{{"rows", Json::array()}}).stats.is_null());
  EXPECT_THROW(run(Json{{"rows", "bad"}}), InvalidValueError);

  // 501 rows without URL: 500 reasons listed, every row counted; a damaged identity cache is
  // read as empty and nothing is written since nothing was recorded.
  write("audit/style-identity-cache.json", "{ damaged");
  Json rows = Json::array();
  for (int i = 0; i < 501; ++i)
    rows.push_back(table_row("r" + std::to_string(i), "S" + std::to_string(i), "s.jpg", ""));
  RunResult many = run(Json{{"rows", rows}});
  EXPECT_TRUE(many.spus.empty());
  EXPECT_EQ(many.progress.size(), 501u);
  EXPECT_EQ(many.stats["unmatched_reasons"].size(), 500u);
  EXPECT_EQ(many.stats["download_error_count"], 501);
  EXPECT_EQ(many.matches, Json::object());
  EXPECT_EQ(read_text(identity_cache()), "{ damaged");

  // A match replaces the damaged file with a whole one.
  kelmar_test::StyleServer server;
  server.put("a.jpg", photo_bytes(3));
  RunResult matched = run(
      Json{{"rows", Json::array({table_row("r1", "A1", "a.jpg", server.url("a.jpg", kelmar_test::unix_now() + 60))})}});
  EXPECT_EQ(matched.spus, (std::vector<std::string>{"A1"}));
  EXPECT_EQ(parse_json_text(read_text(identity_cache()))["active"].size(), 1u);
}

// Only a photo of a style image's size can be its copy, so only those are hashed. Each case
// here fails when the size shortcut goes wrong: a photo of the right size but other bytes is no
// copy; a remembered digest whose kept style image has since been replaced by other bytes still
// finds its photo; photos of no style image's size are never read for a digest.
TEST_F(AutoMatch, HashesOnlyPhotosOfAStyleImagesSize) {
  const std::string p1 = photo_bytes(1), p5 = photo_bytes(5);
  std::string decoy = p1;  // same size, other bytes: a flipped byte inside the picture data
  decoy[decoy.size() - 10] = static_cast<char>(decoy[decoy.size() - 10] ^ 0x55);
  write_bytes(photos() / "DSC00999.jpg", decoy);  // sorts before the copy
  write_bytes(photos() / "day2" / "DSC01001.jpg", p1);
  write_bytes(photos() / "DSC05005.jpg", p5);
  std::vector<fs::path> other_sizes;
  for (int seed = 10; other_sizes.size() < 3; ++seed) {
    const std::string bytes = photo_bytes(seed);
    if (bytes.size() == p1.size() || bytes.size() == p5.size()) continue;
    other_sizes.push_back(photos() / ("IMG_" + std::to_string(seed) + ".jpg"));
    write_bytes(other_sizes.back(), bytes);
  }
  kelmar_test::StyleServer server;
  server.put("a.jpg", p1);
  server.put("b.jpg", p5);
  auto snapshot = [&](long long expires) {
    return Json{{"rows", Json::array({table_row("r1", "A1", "a.jpg", server.url("a.jpg", expires)),
                                      table_row("r2", "B1", "b.jpg", server.url("b.jpg", expires))})}};
  };

  RunResult first = run(snapshot(kelmar_test::unix_now() + 3600));
  EXPECT_EQ(first.matches["A1"], path_text(photos() / "day2" / "DSC01001.jpg"));
  EXPECT_EQ(first.matches["B1"], path_text(photos() / "DSC05005.jpg"));
  std::set<std::string> hashed;
  const fs::path feature_cache = downloads() / IMAGE_FEATURE_CACHE_NAME;
  for (const auto& [key, record] : parse_feature_cache_text(read_text(feature_cache))) {
    if (record->has_digest()) hashed.insert(fs::path(key.substr(0, key.find('|'))).filename().string());
  }
  for (const auto& path : other_sizes) EXPECT_FALSE(hashed.count(path.filename().string())) << path;
  EXPECT_TRUE(hashed.count("DSC00999.jpg") && hashed.count("DSC01001.jpg") && hashed.count("DSC05005.jpg"));

  // B1's kept style image is replaced by a picture of another size; its remembered digest is
  // still that of DSC05005.jpg, and the expired links leave only the cache to prove it.
  const fs::path b_reference = downloads() / safe_style_reference_name("B1", "b.jpg", server.url("b.jpg", 1));
  ASSERT_TRUE(fs::is_regular_file(b_reference));
  const std::string replacement = photo_bytes(77);
  ASSERT_NE(replacement.size(), p5.size());
  write_bytes(b_reference, replacement);
  RunResult second = run(snapshot(kelmar_test::unix_now() - 60));
  EXPECT_EQ(second.matches["B1"], path_text(photos() / "DSC05005.jpg"));
  EXPECT_EQ(second.stats["cache_matched_count"], 2);
}

// A style image that names no photo is compared with the whole folder. While the folder and the
// image stay the same, the next run takes that verdict without the folder's features; a photo
// added to the folder makes it compare again, and find the new photo.
// A comparison's verdict is kept while the folder stays the same: for the whole folder (X1's
// image names no photo) and for the photos named like a style image (X2 and X3 share one style
// image, named like different photos: each keeps its own verdict).
TEST_F(AutoMatch, VisualVerdictsLastAsLongAsTheFolder) {
  for (int i = 1; i <= 4; ++i) write_bytes(photos() / ("DSC0100" + std::to_string(i) + ".jpg"), photo_bytes(i));
  const std::string shot = photo_bytes(50);
  write_bytes(photos() / "DSC01005.jpg", shot);
  kelmar_test::StyleServer server;
  server.put("x.jpg", kelmar_test::recompressed(write_bytes(dir() / "shot.jpg", photo_bytes(60))));
  server.put("y.jpg", kelmar_test::recompressed(write_bytes(dir() / "shot.jpg", shot)));
  auto snapshot = [&](long long expires) {
    return Json{{"rows", Json::array({table_row("r1", "X1", "款式.jpg", server.url("x.jpg", expires)),
                                      table_row("r2", "X2", "DSC01002.jpg", server.url("y.jpg", expires)),
                                      table_row("r3", "X3", "DSC01005.jpg", server.url("y.jpg", expires))})}};
  };
  const fs::path feature_cache = downloads() / IMAGE_FEATURE_CACHE_NAME;
  auto decoded = [&] {
    int count = 0;
    if (!fs::exists(feature_cache)) return count;
    for (const auto& [key, record] : parse_feature_cache_text(read_text(feature_cache))) count += record->complete();
    return count;
  };
  const Json matched{{"X3", path_text(photos() / "DSC01005.jpg")}};

  RunResult first = run(snapshot(kelmar_test::unix_now() + 3600));
  EXPECT_EQ(first.matches, matched);
  EXPECT_EQ(decoded(), 8);  // the three style images downloaded and every photo
  const Json reasons = reasons_by_spu(first.stats);

  fs::remove(feature_cache);
  RunResult second = run(snapshot(kelmar_test::unix_now() - 60));
  EXPECT_EQ(second.matches, matched);
  for (const char* spu : {"X1", "X2"}) EXPECT_EQ(reasons_by_spu(second.stats)[spu]["detail"], reasons[spu]["detail"]);
  EXPECT_EQ(decoded(), 0);  // no photo's features were needed

  write_bytes(photos() / "new" / "IMG_7777.jpg", photo_bytes(60));
  RunResult third = run(snapshot(kelmar_test::unix_now() - 60));
  EXPECT_EQ(third.matches["X1"], path_text(photos() / "new" / "IMG_7777.jpg"));
  EXPECT_EQ(third.matches["X3"], matched["X3"]);
}

TEST(AutoMatchHelpers, NumbersPathsAndDetails) {
  struct NumberCase {
    const char* value;
    std::optional<long long> number;
  };
  const NumberCase numbers[] = {{"DSC01482.JPG", 1482},  {"DSC00001", 1},     {"IMG_20240101_153012.jpg", 153012},
                                {"1234567890", 7890},    {"image.png", {}},   {"12", {}},
                                {"dsc0000123.jpg", 123}, {"a image0042x", 42}};
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(_image_number_key(c.value), c.number);
  }
  EXPECT_TRUE(_looks_like_filesystem_path(" D:\\out "));
  EXPECT_TRUE(_looks_like_filesystem_path("a/b"));
  EXPECT_FALSE(_looks_like_filesystem_path("  某个文本 "));
  EXPECT_FALSE(_looks_like_filesystem_path("   "));
  EXPECT_EQ(_first_matched_local_image(Json::array({" /a.jpg ", "/b.jpg"})), "/a.jpg");
  EXPECT_EQ(_first_matched_local_image(Json::array()), "");
  EXPECT_EQ(_first_matched_local_image(Json()), "");
  EXPECT_EQ(_first_matched_local_image(Json(" /c.jpg")), "/c.jpg");

  EXPECT_EQ(_visual_proof_detail(Json{{"best", " DSC1.jpg "},
                                      {"distance", 12.0},
                                      {"correlation", 0.9712},
                                      {"hamming", 3},
                                      {"reason", " no match "}}),
            "最接近本地图 DSC1.jpg；距离 12.0；相关度 0.9712；哈希差 3；no match");
  EXPECT_EQ(_visual_proof_detail(Json()), "");

  const Json items = Json::array({
      Json{{"spu", "a1"}, {"category", " "}, {"image", "b.jpg"}},
      Json{{"spu", "A1"}, {"category", "上衣"}, {"image", "a.jpg"}},
      Json{{"spu", "A 1"}, {"category", "裤子"}, {"image", " b.jpg "}},
      Json{{"spu", ""}, {"image", "x.jpg"}},
  });
  const Json details =
      _auto_match_details(items, Json{{"A1", Json::array({"/p/DSC1.jpg", "/p/DSC2.jpg"})}}, {"b2", "a1", "A1", " "});
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0], (Json{{"spu", "A1"},
                              {"category", "上衣"},
                              {"row_count", 3},
                              {"style_images", Json::array({"a.jpg", "b.jpg"})},
                              {"local_image_path", "/p/DSC1.jpg"},
                              {"local_image_name", "DSC1.jpg"},
                              {"status", "已匹配"}}));
  EXPECT_EQ(details[1]["spu"], "B2");
  EXPECT_EQ(details[1]["row_count"], 0);
  EXPECT_EQ(details[1]["status"], "已选中但缺少本地图片路径");
}

}  // namespace
}  // namespace kelmar_sorter
