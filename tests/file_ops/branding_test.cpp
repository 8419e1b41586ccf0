/*
 * Checks how a brand label is chosen, from a garment category to a label code and file, and from a
 * marked picture back to a code. The rule tests work on strings and paths alone. The detection
 * tests paint white shapes on a copy of a generated front, save both as a pair named X and X-p,
 * and compare the code, confidence and reason found. Inference then runs over several such pairs
 * and falls back to the category rule when none is clear.
 */
#include "kelmar_sorter/file_ops/branding.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "file_ops/photo_fixture.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::pattern_image;
using kelmar_test::write_image;

// The denim jacket 牛仔外套 shares its first word with the jeans 牛仔裤 but takes the label for tops, so
// that word alone must not select TRVO0001F. An empty category also gets TRVO0003, the default.
TEST(LogoRulesTest, CategoriesPickTheirLabel) {
  const std::pair<const char*, const char*> cases[] = {
      {"牛仔裤", "TRVO0001F"}, {"短裤", "TRVO0006"}, {"半身裙", "TRVO0006"},  {"休闲长裤", "TRVO0006"},
      {"卫衣", "TRVO0003"},    {"", "TRVO0003"},     {"牛仔外套", "TRVO0003"}};
  for (const auto& [category, code] : cases) {
    SCOPED_TRACE(category);
    EXPECT_EQ(_expected_logo_rule(category).code, code);
  }
  for (const char* category : {"羽绒服", "羽绒马甲", "皮衣夹克"})
    EXPECT_FALSE(_requires_marked_image(category)) << category;
  for (const char* category : {"", "卫衣", "牛仔裤"}) EXPECT_TRUE(_requires_marked_image(category)) << category;
  EXPECT_EQ(_logo_rule_from_code("trvo0006")->label, "下半身圆银标");
  EXPECT_FALSE(_logo_rule_from_code("TRVO0009"));
  // The code is found in the middle of a name and returned in upper case with its trailing F. A
  // name without a code gives an empty string.
  EXPECT_EQ(_logo_code_from_name("old-trvo0001f-80mm40mm.png"), "TRVO0001F");
  EXPECT_EQ(_logo_code_from_name("label.png"), "");
}

// None of these paths exists on disk: the choice rests on file names, so no picture has to be
// written.
TEST(LogoRulesTest, ChoosesTheCategoryRuleFileWithTheRightWarnings) {
  const fs::path square = "/l/TRVO0003-15mm35mm.png";
  const fs::path square_without_size = "/l/TRVO0003.png";
  // Lower-case code, a space instead of a dash and upper-case MM: the name must still match
  // TRVO0006 with 2.4mm11.9mm.
  const fs::path round = "/l/trvo0006 2.4MM11.9mm.png";
  const fs::path jeans = "/l/TRVO0001F-80mm40mm.png";

  auto choice = _choose_logo({}, "卫衣");
  EXPECT_FALSE(choice.file);
  EXPECT_EQ(choice.warning, "未找到 TRVO 品牌标");

  choice = _choose_logo({square}, "卫衣");
  EXPECT_EQ(choice.file, square);
  EXPECT_EQ(choice.warning, "");

  // With several labels on offer the right one is still found, but the choice is reported so that
  // a person can check it. The single matching label above gives no warning.
  choice = _choose_logo({jeans, square_without_size, square}, "卫衣");
  EXPECT_EQ(choice.file, square);
  EXPECT_EQ(choice.warning, "按品类规则使用 上衣小方白标 商标: TRVO0003-15mm35mm.png");

  // The code alone is not enough. Without 15mm35mm in the name the file is refused, even though it
  // is the only one.
  choice = _choose_logo({square_without_size}, "卫衣");
  EXPECT_FALSE(choice.file);
  EXPECT_EQ(choice.warning, "未找到 上衣小方白标 商标：需要 TRVO0003 且文件名包含 15mm35mm");

  // Two files fit the rule, so none is chosen rather than the first. The count of 2 also shows
  // that the differently spelled name was recognised.
  choice = _choose_logo({round, "/m/TRVO0006-2.4mm11.9mm.jpg"}, "短裤");
  EXPECT_FALSE(choice.file);
  EXPECT_EQ(choice.warning, "下半身圆银标 商标不唯一：TRVO0006 2.4mm11.9mm 共 2 个");

  // The picture suggests TRVO0006 but the category asks for TRVO0003. The category wins, and the
  // contradiction, with the detection's reason, goes into the warning.
  choice = _choose_logo({square}, "上衣", "TRVO0006", "原图/P 图差分识别为圆牌标，角落密度 0.20");
  EXPECT_EQ(choice.file, square);
  EXPECT_EQ(choice.warning,
            "P 图差分疑似贴了 下半身圆银标，但品类规则要求 上衣小方白标；原图/P 图差分识别为圆牌标，角落密度 0.20");
}

class LogoDetectionTest : public kelmar_test::TempDirTest {
 protected:
  // A 200 × 300 front and its marked twin with `paint` applied.
  std::pair<fs::path, fs::path> pair_with(const std::string& name, const std::function<void(images::Image&)>& paint) {
    // The twin starts as an exact clone and both are saved as PNG, which is lossless, so the two
    // files differ only where `paint` drew.
    auto front = pattern_image(200, 300, 7);
    auto marked = front.clone();
    paint(marked);
    write_image(dir() / (name + ".png"), front);
    write_image(dir() / (name + "-p.png"), marked);
    return {dir() / (name + ".png"), dir() / (name + "-p.png")};
  }
  // Nothing is clipped, so the rectangle must lie inside the image. The disc takes its radius from
  // w alone and therefore needs w equal to h. At 30 × 30 the centre is 14.5 and the radius 15, so
  // the corner pixel, about 20.5 away, stays unpainted.
  static void fill(images::Image& image, int x0, int y0, int w, int h, bool disc = false) {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        const double dx = x - x0 - (w - 1) / 2.0, dy = y - y0 - (h - 1) / 2.0;
        if (disc && std::hypot(dx, dy) > w / 2.0) continue;
        std::uint8_t* p = image.at(x, y);
        p[0] = p[1] = p[2] = 255;
      }
    }
  }
};

TEST_F(LogoDetectionTest, PairDifferenceShapesGiveTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(images::Image&)> paint;
    const char* code;
    double confidence;
    const char* reason;
  };
  // Disc and square have the same 30 × 30 box, so only the density of the corners (0.27 against
  // 1.00) tells them apart, while 40 × 20 is recognised by its 2:1 shape. The last four cases give
  // no code and confidence 0: no difference, a difference over the whole picture, a side of only 4
  // pixels, and a box ten times as tall as wide.
  const Case cases[] = {
      {"rect", [](images::Image& m) { fill(m, 100, 200, 40, 20); }, "TRVO0001F", 0.72,
       "原图/P 图差分识别为长方形标 40x20"},
      {"disc", [](images::Image& m) { fill(m, 100, 200, 30, 30, true); }, "TRVO0006", 0.7,
       "原图/P 图差分识别为圆牌标，角落密度 0.27"},
      {"square", [](images::Image& m) { fill(m, 100, 200, 30, 30); }, "TRVO0003", 0.7,
       "原图/P 图差分识别为方形布标，角落密度 1.00"},
      {"same", [](images::Image&) {}, "", 0.0, "P 图与原图未检测到差异"},
      {"huge", [](images::Image& m) { fill(m, 0, 0, 200, 300); }, "", 0.0, "P 图差异区域过大，疑似不是同一张原图"},
      {"thin", [](images::Image& m) { fill(m, 10, 10, 100, 4); }, "", 0.0, "P 图差异区域尺寸异常"},
      {"tall", [](images::Image& m) { fill(m, 10, 10, 10, 100); }, "", 0.0, "P 图差异区域比例异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [front, marked] = pair_with(c.name, c.paint);
    const LogoDetection detection = _detect_logo_from_marked_pair(front, marked);
    EXPECT_EQ(detection.code, c.code);
    EXPECT_DOUBLE_EQ(detection.confidence, c.confidence);
    EXPECT_EQ(detection.reason, c.reason);
  }
}

TEST_F(LogoDetectionTest, UnreadableImagesBecomeResultsWithoutCode) {
  const auto bad = write("bad.jpg", "not an image");
  const auto [front, marked] = pair_with("ok", [](images::Image& m) { fill(m, 100, 200, 40, 20); });
  LogoDetection detection = _detect_logo_from_marked_pair(front, bad);
  EXPECT_EQ(detection.code, "");
  // rfind with position 0 is a starts-with test. The decoder's own text follows the prefix and is
  // left out of the comparison.
  EXPECT_EQ(detection.reason.rfind("P 图差分检测失败：", 0), 0u) << detection.reason;
  detection = _detect_logo_from_marked_image(bad);
  EXPECT_EQ(detection.reason.rfind("P 图商标识别失败: ", 0), 0u) << detection.reason;
}

TEST_F(LogoDetectionTest, MarkedImageAloneIsJudgedByItsNonWhiteBox) {
  images::Image white(300, 400, 3);
  std::fill(white.data(), white.data() + white.byte_size(), 255);
  auto rect = white.clone();
  // The dark box spans x 50 to 109 and y 100 to 129, so it is 60 × 30 and the reason reports 2.00.
  // There is no original to compare with here, and the confidence is 0.66 where a pair gives 0.72
  // for the same code.
  for (int y = 100; y < 130; ++y) {
    for (int x = 50; x < 110; ++x) rect.at(x, y)[0] = rect.at(x, y)[1] = rect.at(x, y)[2] = 20;
  }
  write_image(dir() / "white-p.png", white);
  write_image(dir() / "rect-p.png", rect);
  EXPECT_EQ(_detect_logo_from_marked_image(dir() / "white-p.png").reason, "P 图未识别到明显商标区域");
  const LogoDetection detection = _detect_logo_from_marked_image(dir() / "rect-p.png");
  EXPECT_EQ(detection.code, "TRVO0001F");
  EXPECT_DOUBLE_EQ(detection.confidence, 0.66);
  EXPECT_EQ(detection.reason, "疑似长方形商标，宽高比 2.00");
}

TEST_F(LogoDetectionTest, InferenceTakesTheFirstConfidentPair) {
  const auto [front_a, marked_a] = pair_with("A", [](images::Image&) {});
  const auto [front_b, marked_b] = pair_with("B", [](images::Image& m) { fill(m, 100, 200, 30, 30, true); });
  std::vector<std::string> warnings;
  // Only the fronts are passed; their -p twins are looked up in dir(). Pair A shows no difference
  // and is passed over without a warning because B, a disc, settles the code.
  auto [code, reason] = _infer_logo_from_marked_pairs({front_a, front_b}, dir(), warnings, nullptr);
  EXPECT_EQ(code, "TRVO0006");
  EXPECT_TRUE(warnings.empty());
  std::tie(code, reason) = _infer_logo_from_marked_pairs({front_a}, dir(), warnings, nullptr);
  EXPECT_EQ(code, "");
  EXPECT_EQ(warnings, std::vector<std::string>{"P 图商标差分不够明确，已回退到品类规则"});
}

}  // namespace
}  // namespace kelmar_sorter
