// Match decisions on a generated recompression corpus: the same picture re-encoded, resized,
// converted or with extra white margin must be found; a near-duplicate garment must not be.
#include "kelmar_sorter/image_match/match.hpp"

#include "image_match/pillow_reference.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::run_python;

// Each test gets its own folder: photos/ holds the four candidates and table/ the pictures to look
// up. Five of the six table files derive from red, so red.jpg is the right answer for them;
// blue_only.jpg is the exception.
class MatchCorpus : public kelmar_test::TempDirTest {
 protected:
  // The fingerprint source goes in front of the script because it defines make_photo, and dir()
  // arrives as sys.argv[1]. The border of margin.jpg turns 1200x1800 into 1500x2200, so the
  // garment fills a smaller share of the frame than in red.jpg.
  void SetUp() override {
    TempDirTest::SetUp();
    run_python(std::string(kelmar_test::kPillowFingerprints) + R"PY(
import os, sys
from PIL import Image, ImageOps
d = sys.argv[1]
os.makedirs(f"{d}/photos"); os.makedirs(f"{d}/table")
garments = {
  "red": make_photo(1200, 1800, 1, (190, 40, 50)),
  "blue": make_photo(1200, 1800, 2, (40, 60, 190), 0, 0.1),   # same cut, other colour, its own shot
  "redspots": make_photo(1200, 1800, 1, (190, 40, 50), 1),     # same cut and colour, a pattern
  "green": make_photo(1200, 1800, 5, (40, 150, 60), 0, 0.15),
}
for name, im in garments.items():
    im.save(f"{d}/photos/{name}.jpg", quality=92)
red = garments["red"]
red.save(f"{d}/table/recompressed.jpg", quality=70)
red.resize((600, 900), Image.Resampling.LANCZOS).save(f"{d}/table/resized.jpg", quality=85)
red.save(f"{d}/table/converted.png")
red.save(f"{d}/table/converted.webp", quality=80)
ImageOps.expand(red, border=(150, 200), fill="white").save(f"{d}/table/margin.jpg", quality=88)
garments["blue"].save(f"{d}/table/blue_only.jpg", quality=75)
)PY",
               {path_text(dir())});
  }
  // Names are relative to photos/ and keep the order given, which the tests use to place the right
  // answer late.
  CandidateListPtr candidates(std::initializer_list<const char*> names) const {
    auto list = std::make_shared<CandidateList>();
    for (const char* n : names) list->push_back(dir() / "photos" / n);
    return list;
  }
};

TEST_F(MatchCorpus, SameImageMatchFindsReencodedCopiesAndRefusesNearDuplicates) {
  ImageFeatureCache cache(dir() / "cache.json");
  // The true photo stands last: a search that settled for the first similar candidate would return
  // blue or redspots.
  const auto all = candidates({"blue.jpg", "redspots.jpg", "green.jpg", "red.jpg"});
  for (const char* copy : {"recompressed.jpg", "resized.jpg", "converted.png", "converted.webp", "margin.jpg"}) {
    SCOPED_TRACE(copy);
    const MatchResult result = find_same_image_match(dir() / "table" / copy, all, cache);
    // This has to be an ASSERT, because the next line dereferences the path.
    ASSERT_TRUE(result.path) << result.proof.dump();
    EXPECT_EQ(*result.path, dir() / "photos" / "red.jpg");
    EXPECT_EQ(result.proof["method"], "sha256+phash+content_visual");
  }
  // Without the true photo, the red copies must not land on a near-duplicate.
  const auto decoys = candidates({"blue.jpg", "redspots.jpg", "green.jpg"});
  for (const char* copy : {"recompressed.jpg", "margin.jpg", "converted.webp"}) {
    SCOPED_TRACE(copy);
    const MatchResult result = find_same_image_match(dir() / "table" / copy, decoys, cache);
    EXPECT_FALSE(result.path) << result.proof.dump();
  }
  // Here the picture is itself a candidate, so equal bytes decide. Comparing the dumped text also
  // pins the key order and the number form: distance is 0.0 here but a plain 0 in the proof of
  // find_matching_front.
  const auto exact = find_same_image_match(dir() / "photos" / "red.jpg", all, cache);
  EXPECT_EQ(exact.proof.dump(), R"({"method":"sha256","distance":0.0,"correlation":1.0,"phash_distance":0})");
  EXPECT_EQ(
      find_same_image_match(dir() / "table" / "margin.jpg", std::make_shared<CandidateList>(), cache).proof["reason"],
      "no candidates");
  // A candidate that cannot be read gives a reason of its own, distinct from that of an empty
  // list, and no exception; a missing picture to look up does throw, as the last check shows.
  const auto unreadable = std::make_shared<CandidateList>(CandidateList{dir() / "nope.jpg"});
  EXPECT_EQ(find_same_image_match(dir() / "table" / "margin.jpg", unreadable, cache).proof["reason"],
            "no readable candidates");
  EXPECT_THROW(find_same_image_match(dir() / "missing.jpg", all, cache), FileNotFoundError);
}

TEST_F(MatchCorpus, MatchingFrontTakesExactCopiesFirstAndNeedsAClearWinner) {
  const std::vector<fs::path> fronts = {dir() / "photos" / "redspots.jpg", dir() / "photos" / "green.jpg",
                                        dir() / "photos" / "red.jpg"};
  // A byte copy of a later candidate wins over a visually close earlier one.
  fs::copy_file(dir() / "photos" / "red.jpg", dir() / "table" / "copy.jpg");
  // redspots.jpg, the same cut and colour as red, comes first in the list, so the byte comparison
  // has to cover the whole list before any visual match is accepted.
  const MatchResult exact = find_matching_front(dir() / "table" / "copy.jpg", fronts);
  EXPECT_EQ(exact.path, fronts[2]);
  EXPECT_EQ(exact.proof.dump(), R"({"method":"sha256","distance":0})");

  // redspots is left out, so red has just green as a rival and wins clearly.
  const MatchResult visual = find_matching_front(dir() / "table" / "recompressed.jpg", {fronts[1], fronts[2]});
  ASSERT_TRUE(visual.path) << visual.proof.dump();
  EXPECT_EQ(*visual.path, fronts[2]);
  EXPECT_EQ(visual.proof["method"], "perceptual_hash+pixel_distance");
  EXPECT_FALSE(visual.proof.contains("reason"));

  // Being the sole candidate is not enough to win. The proof still names the closest one, by file
  // name without its folder.
  const MatchResult none = find_matching_front(dir() / "table" / "blue_only.jpg", {fronts[1]});
  EXPECT_FALSE(none.path);
  EXPECT_EQ(none.proof["reason"], "没有足够明确的一致图片");
  EXPECT_EQ(none.proof["best"], "green.jpg");
  EXPECT_EQ(find_matching_front(dir() / "table" / "copy.jpg", {}).proof.dump(),
            R"({"method":"none","reason":"没有候选图"})");
  // Candidates that cannot be read take no part; the style image itself must be readable.
  const MatchResult gone = find_matching_front(dir() / "table" / "recompressed.jpg", {dir() / "nope.jpg", fronts[2]});
  EXPECT_EQ(gone.path, fronts[2]);
  EXPECT_EQ(gone.unreadable, std::vector<fs::path>{dir() / "nope.jpg"});
  // When no candidate can be read, the proof is the same as for an empty list.
  EXPECT_EQ(find_matching_front(dir() / "table" / "copy.jpg", {dir() / "nope.jpg"}).proof.dump(),
            R"({"method":"none","reason":"没有候选图"})");
  EXPECT_THROW(find_matching_front(dir() / "nope.jpg", {fronts[2]}), FileNotFoundError);
}

// Exact equality is intended: the result must be the same double as the literal, not merely a near
// one.
TEST(MatchRounding, RoundsLikePython) {
  EXPECT_EQ(round_digits(2.675, 2), 2.67);  // the binary value is below 2.675
  EXPECT_EQ(round_digits(0.125, 2), 0.12);  // exact half: to even
  // Rounding up carries through all four nines into the integer part.
  EXPECT_EQ(round_digits(0.99995, 4), 1.0);
}

}  // namespace
}  // namespace kelmar_sorter
