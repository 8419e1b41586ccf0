/*
 * Checks the creation, naming and later removal of marked images, which are front photos with a
 * brand label pasted on. Plain coloured pictures let the tests measure where the label landed, and
 * Pillow confirms two of the written formats. The cleanup tests follow the manifest in the review
 * folder: _remember_generated_marked records a file's name and digest, and
 * _cleanup_generated_marked later compares that digest with the file to decide whether it may be
 * deleted.
 */
#include "kelmar_sorter/file_ops/marked_images.hpp"

#include <gtest/gtest.h>

#include "file_ops/photo_fixture.hpp"
#include "kelmar_sorter/file_ops/safe_copy.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/transform.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::read_text;

class MarkedImagesTest : public kelmar_test::TempDirTest {
 protected:
  static images::Image solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    images::Image image(w, h, 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        image.at(x, y)[0] = r;
        image.at(x, y)[1] = g;
        image.at(x, y)[2] = b;
      }
    }
    return image;
  }
  // Box of the red label in a blue front.
  static std::array<int, 4> label_box(const fs::path& path) {
    const images::Image image = images::to_rgb(images::read_image_file(path));
    images::Image mask(image.width(), image.height(), 1);
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) mask.at(x, y)[0] = image.at(x, y)[0] > 128 ? 255 : 0;
    }
    return *images::bounding_box(mask);
  }
};

TEST_F(MarkedImagesTest, LabelIsScaledAndPlacedByTheFrontsSize) {
  struct Case {
    int front_w, front_h, logo_w, logo_h;
    std::array<int, 4> box;
  };
  // In these cases the label's right edge lies at 64% of the front's width and its bottom at 88%
  // of the height. For 1000 × 1000 that is (640, 880); a width of 5.5% gives 55, and 55 × 109 /
  // 200 rounds to a height of 30, so the box starts at (585, 850). For 300 × 200 the corner is
  // (192, 176), and the 24 × 12 label starts at (168, 164).
  const Case cases[] = {
      {1000, 1000, 200, 109, {585, 850, 640, 880}},  // 55 × 30 at (585, 850)
      {300, 200, 200, 100, {168, 164, 192, 176}},    // 16.5 rounds to 16: the 24-pixel minimum
      {1000, 1000, 20, 10, {620, 870, 640, 880}},    // a narrow label is never enlarged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.front_w);
    // Each case needs its own folder (10200, 3200 and 10020), because an output that already
    // exists is returned untouched: the third case would otherwise measure the label of the first.
    const auto folder = dir() / std::to_string(c.front_w * 10 + c.logo_w);
    kelmar_test::write_image(folder / "Photo.PNG", solid(c.front_w, c.front_h, 0, 0, 200));
    kelmar_test::write_image(folder / "logo.png", solid(c.logo_w, c.logo_h, 250, 0, 0));
    const fs::path out = create_simple_marked_image(folder / "Photo.PNG", folder / "logo.png");
    EXPECT_EQ(out, folder / "Photo-p.PNG");
    EXPECT_EQ(label_box(out), c.box);
  }
}

TEST_F(MarkedImagesTest, JpegByExtensionAndExistingOutputUntouched) {
  kelmar_test::write_photo(dir() / "F.jpg", 1, 200, 300);
  kelmar_test::write_image(dir() / "logo.png", solid(40, 20, 250, 0, 0));
  const fs::path out = create_simple_marked_image(dir() / "F.jpg", dir() / "logo.png", dir() / "review/F-p.jpg");
  EXPECT_EQ(images::decode_image(read_text(out)).format, "JPEG");
  const auto existing = write("review/G-p.jpg", "hand made");
  // The existing file is not even an image; its path comes back and its content stays.
  EXPECT_EQ(create_simple_marked_image(dir() / "F.jpg", dir() / "logo.png", existing), existing);
  EXPECT_EQ(read_text(existing), "hand made");
  EXPECT_EQ(marked_name_for("/a/Photo.JPG"), "Photo-p.JPG");
  // Other formats are written in the format their name says; Pillow reads them back.
  for (const char* name : {"W-p.webp", "B-p.BMP"}) {
    const fs::path path = create_simple_marked_image(dir() / "F.jpg", dir() / "logo.png", dir() / "review" / name);
    // The size must still be that of the front, 200 × 300, after the label is pasted.
    EXPECT_EQ(kelmar_test::run_python(
                  "import sys\nfrom PIL import Image\nim=Image.open(sys.argv[1])\nprint(im.format, im.size)",
                  {path_text(path)}),
              std::string(name[0] == 'W' ? "WEBP" : "BMP") + " (200, 300)\n");
  }
  // An extension that cannot be written is refused without leaving a file behind.
  EXPECT_THROW(create_simple_marked_image(dir() / "F.jpg", dir() / "logo.png", dir() / "review/T-p.tif"),
               InvalidValueError);
  EXPECT_FALSE(fs::exists(dir() / "review/T-p.tif"));
}

TEST_F(MarkedImagesTest, CleanupDeletesOnlyUnchangedGeneratedFiles) {
  const auto review = dir() / "review";
  const auto unchanged = write("review/A-p.jpg", "generated a");
  const auto edited = write("review/B-p.jpg", "generated b");
  const auto deleted = write("review/C-p.jpg", "generated c");
  // The digests are taken here, so the edit and the removal below must come after this loop.
  for (const auto& path : {unchanged, edited, deleted}) _remember_generated_marked(review, path);
  write("review/B-p.jpg", "edited by hand");
  fs::remove(deleted);
  std::vector<std::string> warnings;
  _cleanup_generated_marked(review, warnings);
  EXPECT_FALSE(fs::exists(unchanged));
  EXPECT_EQ(read_text(edited), "edited by hand");
  // C-p.jpg is already gone: its entry is dropped from the manifest without a warning.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"已清理上次自动生成的贴标图: A-p.jpg", "保留疑似人工修改过的贴标图: B-p.jpg"}));
  const Json manifest = parse_json_text(read_text(review / GENERATED_MANIFEST));
  EXPECT_EQ(manifest.at("generated").size(), 1u);
  EXPECT_EQ(manifest.at("generated")[0].at("name"), "B-p.jpg");
  // The kept entry still has the digest of the generated content, not of the edit. That is why
  // restoring the old bytes below makes the file deletable again.
  EXPECT_EQ(manifest.at("generated")[0].at("sha256"), sha256_hex("generated b"));

  // Removing the last entry removes the manifest.
  write("review/B-p.jpg", "generated b");
  warnings.clear();
  _cleanup_generated_marked(review, warnings);
  EXPECT_FALSE(fs::exists(review / GENERATED_MANIFEST));
  EXPECT_FALSE(fs::exists(edited));
}

TEST_F(MarkedImagesTest, DamagedOrForeignManifestsAreHarmless) {
  const auto review = dir() / "review";
  const auto keep = write("review/A-p.jpg", "a");
  // Here "generated" is an object where a list is expected. The manifest must stay byte for byte
  // as it was, and the file it names must stay too.
  const std::string odd = R"({"schema_version": 1, "generated": {"name": "A-p.jpg"}})";
  write(std::string("review/") + GENERATED_MANIFEST, odd);
  std::vector<std::string> warnings;
  _cleanup_generated_marked(review, warnings);
  EXPECT_EQ(read_text(review / GENERATED_MANIFEST), odd);
  EXPECT_TRUE(fs::exists(keep));

  // Names with a folder part never reach outside the review folder.
  const auto outside = write("outside.jpg", "x");
  // The digest is the right one for outside.jpg, so the folder part of the name is what has to
  // prevent the deletion. The bare 5 checks that an entry which is not an object is passed over.
  write(std::string("review/") + GENERATED_MANIFEST,
        R"({"generated": [{"name": "../outside.jpg", "sha256": ")" + sha256_hex("x") + R"("}, 5]})");
  _cleanup_generated_marked(review, warnings);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(warnings.empty());

  write(std::string("review/") + GENERATED_MANIFEST, "{broken");
  // Text that does not parse reads as an empty manifest instead of raising an error.
  EXPECT_EQ(_load_generated_manifest(review), (Json{{"schema_version", 1}, {"generated", Json::array()}}));
}

}  // namespace
}  // namespace kelmar_sorter
