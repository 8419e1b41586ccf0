// Fingerprints against Pillow on a generated set of photos, plus the pure helpers.
#include "kelmar_sorter/image_match/fingerprints.hpp"

#include <cmath>

#include "image_match/pillow_reference.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::run_python;

// The fixture adds nothing of its own to TempDirTest. The Python script writes its photos into
// this folder, and the C++ side then opens the same files by name, so both sides must be given the
// same dir().
class FingerprintOracle : public kelmar_test::TempDirTest {};

// Every accepted format and the layouts photo folders hold.
const char* const kMakeSet = R"PY(
import io, json, sys
from PIL import Image
out = sys.argv[1]
names = []
def exif_bytes(orientation):
    e = Image.Exif()
    e[0x0112] = orientation
    return e.tobytes()
def save(name, im, **kw):
    im.save(f"{out}/{name}", **kw)
    names.append(name)
for (w, h), q in [((1600, 1200), 92), ((1024, 1536), 90), ((300, 450), 85), ((100, 150), 80), ((2001, 1333), 95),
                  ((640, 959), 75)]:
    save(f"photo_{w}x{h}.jpg", make_photo(w, h, w + h), quality=q)
for o in range(1, 9):
    save(f"orient_{o}.jpg", make_photo(1200, 900, 7, (40, 90, 170), 1), quality=90, exif=exif_bytes(o))
save("progressive.jpg", make_photo(1300, 1700, 3), quality=88, progressive=True)
save("grey.jpg", make_photo(1000, 1400, 4).convert("L"), quality=90)
save("cmyk.jpg", make_photo(800, 1000, 5).convert("CMYK"), quality=90)
save("subsampling444.jpg", make_photo(900, 1300, 6, (20, 160, 90)), quality=93, subsampling=0)
rgba = make_photo(500, 700, 8, (200, 120, 20)).convert("RGBA")
a = Image.new("L", rgba.size, 255)
a.paste(0, (0, 0, 250, 100))
a.paste(128, (250, 0, 500, 100))
rgba.putalpha(a)
save("alpha.png", rgba)
save("palette.png", make_photo(400, 600, 9, (90, 30, 160), 1).convert("P", palette=Image.Palette.ADAPTIVE, colors=64))
pal = make_photo(300, 300, 10).convert("P", palette=Image.Palette.ADAPTIVE, colors=16)
pal.info["transparency"] = 0
save("palette_trns.png", pal, transparency=0)
save("grey.png", make_photo(333, 517, 11).convert("L"))
save("orient_6.png", make_photo(480, 640, 12, (30, 30, 30), 1), exif=exif_bytes(6))
save("lossy.webp", make_photo(700, 1000, 13, (160, 20, 120)), quality=85)
save("lossless_alpha.webp", rgba, lossless=True)
save("orient_8.webp", make_photo(640, 480, 14), quality=90, exif=exif_bytes(8))
save("rgb_lzw.tif", make_photo(600, 800, 15), compression="tiff_lzw")
save("rgba.tiff", rgba)
save("grey.tif", make_photo(420, 300, 16).convert("L"))
save("jpeg_in.tif", make_photo(512, 384, 19), compression="jpeg")
t = make_photo(640, 480, 17)
t.save(f"{out}/orient_3.tif", tiffinfo={274: 3})
names.append("orient_3.tif")
# Debian's Pillow turns a TIFF twice (once on load, once in exif_transpose); the reference for
# this file is therefore the upright picture itself, turned once.
t.rotate(180).save(f"{out}/upright_3.tif")
save("photo.bmp", make_photo(501, 703, 18, (10, 200, 200)))
save("grey.bmp", make_photo(250, 180, 20).convert("L"))
result = {}
for n in names:
    p = f"{out}/{n}"
    if n == "orient_3.tif":
        p = f"{out}/upright_3.tif"
    b = pillow_bundle(p)
    b["ahash8"] = pillow_ahash(p)
    b["thumb16"] = pillow_thumb(p)
    result[n] = b
print(json.dumps(result))
)PY";

// The two figures catch different errors. One value off by 30 among 768 gives a mean of only about
// 0.04 and shows in max alone, while a small shift of every value shows in mean.
struct Agreement {
  double mean = 0;
  int max = 0;
};

// The loop runs over the indexes of ours, so theirs needs at least as many elements. For 10, 20,
// 30 against 10, 22, 29 the differences are 0, 2 and 1, which gives max 2 and mean 1.0.
template <class A, class B>
Agreement compare_values(const A& ours, const B& theirs) {
  Agreement a;
  long total = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const int d = std::abs(int(ours[i]) - theirs[i].template get<int>());
    total += d;
    a.max = std::max(a.max, d);
  }
  // The check for an empty list avoids 0 / 0, which would give NaN.
  a.mean = ours.empty() ? 0.0 : double(total) / double(ours.size());
  return a;
}

TEST_F(FingerprintOracle, AgreesWithPillowOnEveryFormatAndOrientation) {
  // kPillowFingerprints has to come first, because kMakeSet calls make_photo and the pillow_
  // functions without defining them. The whole output is parsed as one JSON text, so the script
  // may print nothing else.
  const std::string out = run_python(std::string(kelmar_test::kPillowFingerprints) + kMakeSet, {path_text(dir())});
  const Json reference = parse_json_text(out);
  // Without a floor an empty set would pass: the loop would do nothing, and 0 exact files would
  // equal 0 entries.
  ASSERT_GE(reference.size(), 30u);
  int exact_files = 0;
  for (const auto& [name, theirs] : reference.items()) {
    SCOPED_TRACE(name);
    const auto path = dir() / name;
    const FeatureBundle ours = _visual_feature_bundle(path);
    const Agreement pixels = compare_values(ours.pixels, theirs["pixels"]);
    const Agreement content = compare_values(ours.content_gray, theirs["content_gray"]);
    // These limits are wider than the count after the loop. A file with a single value off by 1
    // passes here, but is left out of exact_files and so fails the last check.
    EXPECT_LE(pixels.mean, 1.0);
    EXPECT_LE(pixels.max, 3);
    EXPECT_LE(content.mean, 1.0);
    EXPECT_LE(content.max, 3);
    // Hashes are compared by the number of differing bits, because their numeric distance says
    // nothing: two hashes that differ in the top bit alone are one step apart.
    EXPECT_LE(_hamming(ours.ahash, theirs["ahash"].get<std::uint64_t>()), 2);
    EXPECT_LE(_hamming(ours.phash, theirs["phash"].get<std::uint64_t>()), 2);
    EXPECT_LE(_hamming(_average_hash(path), theirs["ahash8"].get<std::uint64_t>()), 2);
    const std::vector<int> thumb = _thumbnail_rgb(path);
    ASSERT_EQ(thumb.size(), 768u);
    const Agreement t = compare_values(thumb, theirs["thumb16"]);
    EXPECT_LE(t.mean, 1.0);
    EXPECT_LE(t.max, 3);
    // The 8 × 8 average hash is not part of this condition, so it is held only to its limit of two
    // bits above.
    if (pixels.max == 0 && content.max == 0 && t.max == 0 && ours.ahash == theirs["ahash"].get<std::uint64_t>() &&
        ours.phash == theirs["phash"].get<std::uint64_t>()) {
      ++exact_files;
    } else {
      // The final check reports only a count; this line tells which files fell short and by how
      // much.
      std::cerr << name << ": pixels mean " << pixels.mean << " max " << pixels.max << ", content mean " << content.mean
                << " max " << content.max << ", thumb max " << t.max << "\n";
    }
  }
  // The same libraries and the same arithmetic: nearly every file agrees to the last value.
  EXPECT_EQ(exact_files, static_cast<int>(reference.size()));
}

TEST(Fingerprints, PerceptualHashAndDistances) {
  // One value short of 32 × 32: a wrong length is answered with hash 0, not with an exception.
  std::vector<std::uint8_t> wrong(1023, 9);
  EXPECT_EQ(_perceptual_hash_from_gray_pixels(wrong), 0u);
  std::vector<std::uint8_t> ramp(1024);
  for (int i = 0; i < 1024; ++i) ramp[i] = static_cast<std::uint8_t>((i % 32) * 8);
  const std::uint64_t h = _perceptual_hash_from_gray_pixels(ramp);
  EXPECT_EQ(h & 1u, 1u);  // the DC coefficient beats the median for any image that is not black
  // Equal addresses from two calls show that the table is kept and shared, not built anew for each
  // call.
  EXPECT_EQ(_dct_basis(32, 8).get(), _dct_basis(32, 8).get());

  EXPECT_EQ(_hamming(0, ~std::uint64_t{0}), 64);
  EXPECT_EQ(_hamming(h, h), 0);
  const std::vector<std::uint8_t> a = {0, 10, 20}, b = {3, 10, 26}, c = {1, 2};
  // The differences are 3, 0 and 6, so the mean is 9 / 3 = 3.
  EXPECT_DOUBLE_EQ(_mean_absolute_rgb_distance(a, b), 3.0);
  // Lists of unequal length, like two empty ones below, give 255, the largest distance two bytes
  // can have, so they cannot pass for similar.
  EXPECT_DOUBLE_EQ(_mean_absolute_rgb_distance(a, c), 255.0);
  EXPECT_DOUBLE_EQ(_mean_absolute_gray_distance({}, {}), 255.0);
  EXPECT_NEAR(_gray_correlation(a, a), 1.0, 1e-12);
  // A flat list has no variance, so the usual quotient would be 0 / 0; the answer is fixed at 0.0.
  EXPECT_DOUBLE_EQ(_gray_correlation(a, std::vector<std::uint8_t>{7, 7, 7}), 0.0);
  EXPECT_DOUBLE_EQ(_gray_correlation(a, c), 0.0);
  const std::vector<std::uint8_t> inverse = {20, 10, 0};
  EXPECT_NEAR(_gray_correlation(a, inverse), -1.0, 1e-12);
}

}  // namespace
}  // namespace kelmar_sorter
