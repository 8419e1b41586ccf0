/*
 * Checks how the front photos of a folder task are chosen and then copied, against a small photo
 * tree on disk. The tree holds one A.jpg and two different B.jpg, so a name can be either unique
 * or ambiguous. The selection tests go through resolve(), which passes the task, the photo folder
 * and a style folder to _resolve_front_sources and collects its warnings. The last test calls
 * _copy_front_and_marked directly and follows one copied list over three calls.
 */
#include "kelmar_sorter/file_ops/fronts.hpp"

#include <gtest/gtest.h>

#include "file_ops/photo_fixture.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

class FrontsTest : public kelmar_test::TempDirTest {
 protected:
  // The seeds 1 to 4 give four different pictures. The two B.jpg share a name but not their
  // content, and style_ is a copy of none of the three photos.
  void SetUp() override {
    TempDirTest::SetUp();
    a_ = kelmar_test::write_photo(dir() / "photos/a/A.jpg", 1);
    b_ = kelmar_test::write_photo(dir() / "photos/b/B.jpg", 2);
    kelmar_test::write_photo(dir() / "photos/c/B.jpg", 3);
    style_ = kelmar_test::write_photo(dir() / "table/style-b.jpg", 4);
  }
  FolderTask task(std::vector<std::string> names, std::vector<std::string> urls) {
    FolderTask t;
    t.spu = "S1";
    t.image_name = names.empty() ? "" : names.front();
    for (auto& n : names) t.image_names.push_back(n);
    for (auto& u : urls) t.style_image_urls.push_back(u);
    return t;
  }
  // The options take the address of the Json, so it must outlive the call; null stands for no
  // matches supplied. The warnings vector is not cleared here, so a test that resolves twice must
  // know what it already holds.
  std::vector<fs::path> resolve(const FolderTask& t, std::vector<std::string>& warnings, bool by_name,
                                const Json* matched, bool with_styles = true) {
    FrontResolveOptions o;
    o.allow_filename_front_match = by_name;
    o.matched_front_images = matched;
    return _resolve_front_sources(t, dir() / "photos",
                                  with_styles ? std::optional<fs::path>(dir() / "styles") : std::nullopt, warnings, o);
  }
  fs::path a_, b_, style_;
};

TEST_F(FrontsTest, MatchedFrontsComeFirstAndSuppressTheRestInTheDesktopFlow) {
  std::vector<std::string> warnings;
  // The blank entry is dropped and the listed order is kept: B comes before A although the task
  // names A.jpg.
  const Json matched = {{"S1", Json::array({path_text(b_), " ", path_text(a_)})}};
  EXPECT_EQ(resolve(task({"A.jpg"}, {path_text(style_)}), warnings, false, &matched), (std::vector<fs::path>{b_, a_}));
  EXPECT_TRUE(warnings.empty());
  EXPECT_FALSE(fs::exists(dir() / "styles"));  // no download happened

  // A single path may stand as a plain string instead of an array. Its file does not exist, and
  // the result stays empty rather than falling back to the A.jpg named by the task.
  const Json gone = {{"S1", path_text(dir() / "photos/gone.jpg")}};
  EXPECT_TRUE(resolve(task({"A.jpg"}, {}), warnings, false, &gone).empty());
  EXPECT_TRUE(warnings.empty());
}

TEST_F(FrontsTest, NamesAndStyleImagesWithTheirWarnings) {
  struct Case {
    const char* title;
    FolderTask task;
    bool by_name;
    std::vector<fs::path> fronts;
    std::vector<std::string> warnings;
  };
  FolderTask two = task({"A.jpg", "B.jpg"}, {});
  // Names match without regard to case (a.JPG finds A.jpg). An ambiguous name yields no front
  // rather than an arbitrary one, but does not hold back the other names: A is still returned
  // beside the duplicated B. A style image that cannot be read leaves a warning, and the name
  // still decides.
  const Case cases[] = {
      {"empty fields", task({}, {}), true, {}, {"钉钉款式图字段为空"}},
      {"by name", task({"a.JPG"}, {}), true, {a_}, {}},
      {"duplicate name", task({"B.jpg"}, {}), true, {}, {"款式图文件重复: B.jpg，共 2 个"}},
      {"two references, second duplicated", two, true, {a_}, {"款式图文件重复: B.jpg，共 2 个"}},
      {"missing name", task({"Z.jpg"}, {}), true, {}, {"未找到款式图文件: Z.jpg"}},
      {"unreadable style image",
       task({"A.jpg"}, {path_text(dir() / "table/missing.jpg")}),
       true,
       {a_},
       {"钉钉款式图下载/比对失败："}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> warnings;
    EXPECT_EQ(resolve(c.task, warnings, c.by_name, nullptr), c.fronts);
    ASSERT_EQ(warnings.size(), c.warnings.size());
    // Compares beginnings only, because the style image warning goes on with details of the
    // failure.
    for (std::size_t i = 0; i < warnings.size(); ++i) EXPECT_EQ(warnings[i].rfind(c.warnings[i], 0), 0u) << warnings[i];
  }
}

TEST_F(FrontsTest, StyleImageProvesTheFrontAmongDuplicatesOfItsName) {
  // B.jpg exists twice by name; the style image is byte-identical to one of them.
  fs::copy_file(b_, dir() / "table/style-b2.jpg");
  std::vector<std::string> warnings;
  // Name matching is off, so the picture alone has to single out b_ from its namesake.
  EXPECT_EQ(resolve(task({"B.jpg"}, {path_text(dir() / "table/style-b2.jpg")}), warnings, false, nullptr),
            std::vector<fs::path>{b_});
  EXPECT_TRUE(warnings.empty());
  // A style image that matches nothing, with name matching off: both warnings, no front.
  const auto other = dir() / "table/other.png";
  kelmar_test::write_image(other, kelmar_test::pattern_image(64, 64, 40));
  auto fronts = resolve(task({"B.jpg"}, {path_text(other)}), warnings, false, nullptr);
  EXPECT_TRUE(fronts.empty());
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("钉钉款式图未能唯一匹配本地正面图：", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1], "未找到款式图文件: B.jpg");
}

TEST_F(FrontsTest, ADamagedPhotoAmongTheCandidatesIsSkippedAndNamedOnce) {
  const auto damaged = kelmar_test::write_photo(dir() / "photos/d/IMG_0999.jpg", 9);
  const std::string whole = read_file_bytes(damaged);
  // Half of the bytes keep the file in the folder under its name but make it undecodable.
  write_file_bytes(damaged, whole.substr(0, whole.size() / 2));
  // The same pictures as A.jpg and B.jpg in another format: matched visually, so every
  // candidate is decoded.
  const auto a_again = kelmar_test::write_photo(dir() / "table/a.png", 1);
  const auto b_again = kelmar_test::write_photo(dir() / "table/b.png", 2);
  std::vector<std::string> warnings;
  EXPECT_EQ(resolve(task({"A.jpg", "B.jpg"}, {path_text(a_again), path_text(b_again)}), warnings, false, nullptr),
            (std::vector<fs::path>{a_, b_}));
  // Two style images are compared with the candidates, yet the damaged file is reported once.
  EXPECT_EQ(warnings, std::vector<std::string>{"比对时跳过无法读取的本地图片 1 张: IMG_0999.jpg"});
}

TEST_F(FrontsTest, ExemptCategoryNeedsNoMarkedImage) {
  std::vector<CopyEntry> copied;
  std::vector<std::string> warnings;
  // The label path is never written to disk; the exempt category gets its one front copied and no
  // marked image.
  _copy_front_and_marked({a_}, dir() / "review", dir() / "photos", {dir() / "TRVO0003-15mm35mm.png"}, copied, warnings,
                         "羽绒服", true, nullptr);
  EXPECT_EQ(copied.size(), 1u);
  EXPECT_EQ(warnings, std::vector<std::string>{"羽绒服 不要求 P 图，已跳过贴标图检查"});
  warnings.clear();
  _copy_front_and_marked({a_}, dir() / "review", dir() / "photos", {}, copied, warnings, "卫衣", true, nullptr);
  _copy_front_and_marked({a_}, dir() / "review", dir() / "photos", {}, copied, warnings, "卫衣", false, nullptr);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"未生成 P 图：品牌标不唯一或不存在", "未启用自动贴标，缺少 P 图时需人工补充"}));
  // The first call already put A.jpg in the review folder, so a repeated copy finds the same
  // content there.
  EXPECT_EQ(copied.back().status, "already_identical");
}

}  // namespace
}  // namespace kelmar_sorter
