// The image layer's operations against Pillow (bicubic and Lanczos resizing, thumbnail reduction,
// alpha compositing, grey conversion, JPEG and PNG encoding), and its refusals of damaged files.
#include "image_match/pillow_reference.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/encode.hpp"
#include "kelmar_sorter/support/images/exif.hpp"
#include "kelmar_sorter/support/images/resample.hpp"
#include "kelmar_sorter/support/images/transform.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter::images {
namespace {

using kelmar_test::run_python;

// Loads pictures by name from the test's folder and measures how far two of them differ.
// References written by Pillow go through the same decoder as our own inputs, so the scripts save
// them as PNG, which loses nothing.
class ImageLayer : public kelmar_test::TempDirTest {
 protected:
  Image load(const std::string& name) { return decode_upright(read_file_bytes(dir() / name)); }
  static int max_difference(const Image& a, const Image& b) {
    EXPECT_EQ(a.width(), b.width());
    EXPECT_EQ(a.height(), b.height());
    EXPECT_EQ(a.channels(), b.channels());
    // The loop below reads both buffers up to the size of the first, so unequal sizes must leave
    // here. 999 is more than two bytes can differ by and fails every limit used in these tests,
    // whether 0 or 1.
    if (a.byte_size() != b.byte_size()) return 999;
    int worst = 0;
    for (std::size_t i = 0; i < a.byte_size(); ++i)
      worst = std::max(worst, std::abs(int(a.data()[i]) - int(b.data()[i])));
    return worst;
  }
};

TEST_F(ImageLayer, OperationsAgreeWithPillow) {
  run_python(std::string(kelmar_test::kPillowFingerprints) + R"PY(
import sys
from PIL import Image
d = sys.argv[1]
front = make_photo(1500, 2000, 3)
front.save(f"{d}/front.png")
logo = make_photo(200, 120, 4, (30, 30, 30)).convert("RGBA")
a = Image.linear_gradient("L").resize((200, 120))
logo.putalpha(a)
logo.save(f"{d}/logo.png")
logo.resize((55, 33), Image.Resampling.LANCZOS).save(f"{d}/logo_lanczos.png")
t = front.copy(); t.thumbnail((960, 960)); t.save(f"{d}/thumb960.png")
t = front.copy(); t.thumbnail((240, 360)); t.save(f"{d}/thumb240.png")
base = front.convert("RGBA")
base.alpha_composite(logo, (585, 850))
base.save(f"{d}/composite.png")
front.convert("L").save(f"{d}/grey.png")
)PY",
             {path_text(dir())});
  const Image front = load("front.png");
  // The logo's alpha is a gradient, so resizing and compositing both meet partly transparent
  // pixels, not just clear and solid ones.
  const Image logo = load("logo.png");
  EXPECT_EQ(max_difference(resize(logo, 55, 33, Filter::lanczos), load("logo_lanczos.png")), 0);
  // The box is a limit, not the resulting size: 1500 × 2000 becomes 720 × 960 here and 240 × 320
  // in the next line. max_difference compares the dimensions too, so a different rounding of the
  // sides also fails.
  EXPECT_LE(max_difference(thumbnail(front, 960, 960), load("thumb960.png")), 1);
  EXPECT_LE(max_difference(thumbnail(front, 240, 360), load("thumb240.png")), 1);
  // The clone keeps front intact for the grey conversion and the JPEG files further down.
  Image base = to_rgba(front.clone());
  // This changes base in place, and base is later written as ours.png and compared with
  // composite.png, so it has to run before that encoding. The position must be the one in the
  // script.
  alpha_composite(base, logo, 585, 850);
  EXPECT_EQ(max_difference(base, load("composite.png")), 0);
  EXPECT_EQ(max_difference(to_grey(front.clone()), load("grey.png")), 0);

  // Our JPEG and PNG files read back in Pillow.
  write_file_bytes(dir() / "ours.jpg", encode_jpeg(front, 95));
  // Picture and quality are the same as in the line above; only the last argument differs, so the
  // size comparison below measures that option alone.
  write_file_bytes(dir() / "ours_plain.jpg", encode_jpeg(front, 95, false));
  write_file_bytes(dir() / "ours.png", encode_png(base));
  EXPECT_LT(fs::file_size(dir() / "ours.jpg"), fs::file_size(dir() / "ours_plain.jpg"));  // optimised tables
  // JPEG loses detail, so the script allows a mean difference below 2 per channel.
  const std::string check = run_python(R"PY(
import sys
from PIL import Image, ImageChops, ImageStat
d = sys.argv[1]
j = Image.open(f"{d}/ours.jpg"); f = Image.open(f"{d}/front.png")
diff = ImageStat.Stat(ImageChops.difference(j.convert("RGB"), f)).mean
p = Image.open(f"{d}/ours.png"); c = Image.open(f"{d}/composite.png")
print(j.format, j.size, max(diff) < 2.0, p.mode, ImageChops.difference(p, c).getbbox())
)PY",
                                       {path_text(dir())});
  EXPECT_EQ(check, "JPEG (1500, 2000) True RGBA None\n");
}

// Bicubic resizes agree with Pillow to the last bit: the large reductions of the fingerprints
// (grey and colour), rows narrower than a window of the vectorised pass, and enlargements.
TEST_F(ImageLayer, BicubicResizesAgreeWithPillowExactly) {
  struct Case {
    // One letter per channel: the script takes len(mode) as the bytes per pixel when it makes the
    // random source, 1 for L and 3 for RGB.
    const char* mode;
    int from_w, from_h, to_w, to_h;
  };
  const std::vector<Case> cases = {
      {"L", 500, 750, 8, 8},     {"L", 500, 750, 32, 32}, {"RGB", 500, 750, 16, 16}, {"L", 463, 689, 32, 48},
      {"RGB", 375, 500, 16, 16}, {"L", 20, 300, 3, 5},    {"RGB", 9, 40, 2, 7},      {"L", 31, 17, 64, 40},
      {"RGB", 7, 5, 33, 21},     {"L", 640, 1, 17, 1},
  };
  // The fixed seed gives the same source pixels on every run, so a failure can be repeated.
  std::string script = R"PY(
import random, sys
from PIL import Image
d = sys.argv[1]
random.seed(11)
def case(i, mode, fw, fh, tw, th):
    src = Image.frombytes(mode, (fw, fh), bytes(random.randrange(256) for _ in range(fw * fh * len(mode))))
    src.save(f"{d}/from_{i}.png")
    src.resize((tw, th), Image.Resampling.BICUBIC).save(f"{d}/to_{i}.png")
)PY";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The first case adds the line case(0, 'L', 500, 750, 8, 8), which writes from_0.png and
    // to_0.png. The loop below finds the files by the same index, and one Python process serves
    // all cases.
    script += "case(" + std::to_string(i) + ", '" + c.mode + "', " + std::to_string(c.from_w) + ", " +
              std::to_string(c.from_h) + ", " + std::to_string(c.to_w) + ", " + std::to_string(c.to_h) + ")\n";
  }
  run_python(script, {path_text(dir())});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.from_w) + "x" + std::to_string(c.from_h) + " to " +
                 std::to_string(c.to_w) + "x" + std::to_string(c.to_h));
    // No filter is named, so this also checks that the default of resize is bicubic.
    const Image ours = resize(load("from_" + std::to_string(i) + ".png"), c.to_w, c.to_h);
    EXPECT_EQ(max_difference(ours, load("to_" + std::to_string(i) + ".png")), 0);
  }
}

// Grey conversion gives the luma formula's value (checked against Pillow above) for every colour,
// whatever the width of the row that holds it.
TEST(ImageGrey, EveryColourGetsItsLuma) {
  // 4096 × 4096 is 2^24, one pixel for each 24-bit colour.
  Image colours(4096, 4096, 3);
  for (std::uint32_t i = 0; i < (1u << 24); ++i) {
    // The casts keep the low eight bits: i = 0x010203 gives red 1, green 2, blue 3.
    colours.data()[3 * i] = static_cast<std::uint8_t>(i >> 16);
    colours.data()[3 * i + 1] = static_cast<std::uint8_t>(i >> 8);
    colours.data()[3 * i + 2] = static_cast<std::uint8_t>(i);
  }
  const Image grey = grey_of(colours);
  // Mismatches are counted, so a wrong formula gives one failure with a number and not millions of
  // messages.
  std::uint32_t wrong = 0;
  for (std::uint32_t i = 0; i < (1u << 24); ++i)
    wrong += grey.data()[i] !=
             luma(static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
  EXPECT_EQ(wrong, 0u);
  for (int width = 1; width <= 24; ++width) {  // short rows end in the scalar tail
    // The box is one row high, from row 100 up to but not including 101. That row starts at colour
    // 100 * 4096 = 0x064000, so its pixels have red 6, green 64 and blue equal to x. The expected
    // greys come from the full conversion, already checked against luma.
    const Image row = crop(colours, {0, 100, width, 101});
    const Image row_grey = grey_of(row);
    for (int x = 0; x < width; ++x) EXPECT_EQ(row_grey.data()[x], grey.data()[100 * 4096 + x]) << width;
  }
}

TEST_F(ImageLayer, DamagedFilesFailWithOurErrorKinds) {
  run_python(std::string(kelmar_test::kPillowFingerprints) + R"PY(
import sys
d = sys.argv[1]
im = make_photo(64, 96, 1)
for ext, kw in [("jpg", {"quality": 90}), ("png", {}), ("webp", {"quality": 80}), ("tif", {}), ("bmp", {})]:
    im.save(f"{d}/ok.{ext}", **kw)
)PY",
             {path_text(dir())});
  auto bytes_of = [&](const char* name) { return read_file_bytes(dir() / name); };
  // Overwrites as many bytes as it is given, so the length and all later offsets stay the same.
  // Replacement bytes that contain zeros need a std::string with an explicit length, since a view
  // made from a plain literal ends at the first zero.
  auto patched = [](std::string s, std::size_t at, std::string_view with) { return s.replace(at, with.size(), with); };
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"text", "just some text, not a picture\n"},
      {"jpeg magic only", "\xFF\xD8\xFF"},
      {"truncated jpg", bytes_of("ok.jpg").substr(0, bytes_of("ok.jpg").size() / 2)},
      {"truncated png", bytes_of("ok.png").substr(0, bytes_of("ok.png").size() - 40)},
      {"truncated webp", bytes_of("ok.webp").substr(0, bytes_of("ok.webp").size() / 2)},
      {"truncated tif", bytes_of("ok.tif").substr(0, bytes_of("ok.tif").size() / 2)},
      {"truncated bmp", bytes_of("ok.bmp").substr(0, bytes_of("ok.bmp").size() / 2)},
      {"huge bmp", patched(bytes_of("ok.bmp"), 18, std::string("\xFF\xFF\x00\x00\xFF\xFF\x00\x00", 8))},
      {"huge jpg",
       [&] {
         std::string s = bytes_of("ok.jpg");
         const auto sof = s.find("\xFF\xC0");
         // Five bytes past the start of the marker, after its two bytes, the segment length and
         // the sample precision, come height and width. Both become 0xFFF0, or 65520, while the
         // picture data stays that of a 64 × 96 photo.
         return patched(s, sof + 5, "\xFF\xF0\xFF\xF0");
       }()},
      {"corrupt exif header", std::string("\xFF\xD8\xFF\xE1\x00\x10"
                                          "Exif\0\0XXXXXXXX",
                                          20) +
                                  bytes_of("ok.jpg").substr(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Either of the two error kinds will do. Any other exception, such as one from a failed
    // allocation, leaves the loop and fails the test.
    try {
      (void)decode_upright(c.bytes, {HintMode::rgb, 128, 192});
      ADD_FAILURE() << "decoded";
    } catch (const IoError&) {
    } catch (const InvalidValueError&) {
    }
  }
  // Orientation reader: both byte orders, a damaged directory, a list value.
  EXPECT_EQ(exif_orientation(std::string("Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 28)), 6);
  // Little-endian this time and without the Exif prefix, which the reader therefore does not
  // require. The explicit lengths matter, because the literals contain zero bytes.
  EXPECT_EQ(exif_orientation(std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x08\0\0\0", 22)), 8);
  // The directory announces five entries but the data ends inside the first, so the answer is 1,
  // as for no orientation.
  EXPECT_EQ(exif_orientation(std::string("II*\0\x08\0\0\0\x05\0\x12\x01", 12)), 1);
  // The entry holds two values, and the first, 8, is not taken.
  EXPECT_EQ(exif_orientation(std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x02\0\0\0\x08\0\x01\0", 22)), 1);
  EXPECT_EQ(exif_orientation(""), 1);
  // Empty data means no orientation, but data with no valid byte-order mark after the prefix is an
  // error.
  EXPECT_THROW(exif_orientation(std::string("Exif\0\0JUNKJUNK", 14)), InvalidValueError);
}

}  // namespace
}  // namespace kelmar_sorter::images
