/*
 * Checks how validate_review_dir judges a review folder from its file names, the optional category
 * and whether each photo decodes. Every folder is filled with small generated photos, label files
 * included, so it is the name that makes a file a label, a front, its "-p" partner or a back. The
 * result is a JSON report whose errors list decides readiness, and the exact messages, key order
 * and label check are held fixed here.
 */
#include "kelmar_sorter/file_ops/validation.hpp"

#include <gtest/gtest.h>

#include "file_ops/photo_fixture.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

class ValidationTest : public kelmar_test::TempDirTest {
 protected:
  // Gives each file a new seed, starting at 1, so no two photos in a folder share their content.
  // Returns the folder, ready to be validated.
  fs::path folder_with(const std::string& name, const std::vector<std::string>& files) {
    int seed = 0;
    for (const auto& file : files) kelmar_test::write_photo(dir() / name / file, ++seed);
    return dir() / name;
  }
  static std::vector<std::string> texts(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.get<std::string>());
    return out;
  }
};

TEST_F(ValidationTest, FolderContentsDecideReadiness) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string category;
    std::vector<std::string> fronts;
    std::vector<std::string> backs;
    std::vector<std::string> errors;
  };
  const std::string logo = "TRVO0003-15mm35mm.png";
  // A front needs exactly one unmarked photo for its "-p" partner. With two pairs both originals
  // are fronts and nothing is left as a back; with F.jpg and F.png both matching F-p.jpg no pair
  // is formed and both become back candidates. The down jacket category accepts a front without a
  // partner. A marked photo without an original, X-p.jpg, serves as a back.
  const Case cases[] = {
      {"ready", {"F.jpg", "F-p.jpg", "B.jpg", logo}, "", {"F.jpg"}, {"B.jpg"}, {}},
      {"two pairs", {"F.jpg", "F-p.jpg", "B.jpg", "B-p.jpg", logo}, "", {"B.jpg", "F.jpg"}, {}, {"缺少反面图"}},
      {"two partners", {"F.jpg", "F.png", "F-p.jpg", logo}, "", {}, {"F.jpg", "F.png"}, {"缺少可配对的正面原图/P 图"}},
      {"down jacket", {"A.jpg", logo}, "羽绒服", {"A.jpg"}, {}, {"缺少反面图"}},
      {"no label", {"F.jpg", "F-p.jpg", "B.jpg"}, "", {"F.jpg"}, {"B.jpg"}, {"品牌标必须唯一，当前 0 个"}},
      {"lone marked", {"F.jpg", "F-p.jpg", "X-p.jpg", logo}, "", {"F.jpg"}, {"X-p.jpg"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = validate_review_dir(folder_with(c.name, c.files), c.category);
    auto fronts = texts(result.at("fronts"));
    auto backs = texts(result.at("reverse_candidates"));
    // Sorted because the order within these two lists is not part of what is checked; the errors
    // below are compared in order.
    std::sort(fronts.begin(), fronts.end());
    std::sort(backs.begin(), backs.end());
    EXPECT_EQ(fronts, c.fronts);
    EXPECT_EQ(backs, c.backs);
    EXPECT_EQ(texts(result.at("errors")), c.errors);
    EXPECT_EQ(result.at("ready"), c.errors.empty());
  }
}

TEST_F(ValidationTest, APhotoCutShortIsNotAReviewImage) {
  const auto folder = folder_with("cut", {"F.jpg", "F-p.jpg", "B.jpg", "TRVO0003-15mm35mm.png"});
  // Establishes that the folder is ready beforehand, so the later refusal can come from nothing
  // but the shortened file.
  ASSERT_TRUE(validate_review_dir(folder).at("ready").get<bool>());
  const std::string whole = read_file_bytes(folder / "B.jpg");
  // Keeps the first nine tenths of the bytes: the start of the JPEG is intact and the damage shows
  // when the picture data is decoded.
  write_file_bytes(folder / "B.jpg", whole.substr(0, whole.size() * 9 / 10));
  const Json result = validate_review_dir(folder);
  EXPECT_EQ(result.at("ready"), false);
  const auto errors = texts(result.at("errors"));
  // One error in total: the damaged back is not reported a second time as a missing back.
  ASSERT_EQ(errors.size(), 1u);
  // Compares the beginning of the message and leaves the decoder's own wording after "JPEG " open.
  EXPECT_EQ(errors[0].rfind("图片无法完整解码: B.jpg: JPEG ", 0), 0u) << errors[0];
}

TEST_F(ValidationTest, MissingFolderAndKeyOrder) {
  // A folder that does not exist is reported like an empty one and does not throw. The doubled and
  // trailing slashes disappear from the reported path.
  const Json result = validate_review_dir(dir() / "missing//送审图/");
  EXPECT_EQ(result.at("path"), (dir() / "missing/送审图").string());
  EXPECT_EQ(texts(result.at("errors")),
            (std::vector<std::string>{"品牌标必须唯一，当前 0 个", "缺少可配对的正面原图/P 图", "缺少反面图"}));
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  // The order is not alphabetical, so the report has to keep its keys in the order they were
  // inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "ready", "files", "logo", "fronts", "pairs", "marked_required",
                                            "marked_optional_reason", "reverse_candidates", "logo_check", "errors"}));
  // The key is present even when there is nothing to compare, so readers need not test for it.
  EXPECT_EQ(result.at("logo_check"), Json::object());
}

TEST_F(ValidationTest, LabelOfAnotherCodeNeedsTheOperator) {
  const auto folder = folder_with("jeans", {"F.jpg", "F-p.jpg", "B.jpg", "TRVO0006-2.4mm11.9mm.png"});
  const Json result = validate_review_dir(folder, "牛仔裤");
  // The category sets the expected code, and the actual one is the part of the label's name before
  // the first hyphen.
  EXPECT_EQ(texts(result.at("errors")), std::vector<std::string>{"品牌标不匹配：应 TRVO0001F，实际 TRVO0006"});
  const Json& check = result.at("logo_check");
  EXPECT_EQ(check.at("actual_code"), "TRVO0006");
  EXPECT_EQ(check.at("ok"), false);
  EXPECT_EQ(check.at("message"), "商标需人工确认");
  ASSERT_EQ(check.at("detections").size(), 1u);
  // The mismatch is pinned to the marked front, not to the label file.
  EXPECT_EQ(check.at("detections")[0].at("file"), "F-p.jpg");

  const auto two =
      folder_with("two labels", {"F.jpg", "F-p.jpg", "B.jpg", "TRVO0003-15mm35mm.png", "trvo0003-15mm35mm.jpg"});
  // The lower-case name with a .jpg extension counts as a label too, making two. Without a single
  // label there is no actual code to report.
  const Json result2 = validate_review_dir(two, "卫衣");
  EXPECT_EQ(texts(result2.at("errors")), std::vector<std::string>{"品牌标必须唯一，当前 2 个"});
  EXPECT_EQ(result2.at("logo_check").at("actual_code"), "");

  const Json ok =
      validate_review_dir(folder_with("top", {"F.jpg", "F-p.jpg", "B.jpg", "TRVO0003-15mm35mm.png"}), "卫衣");
  EXPECT_EQ(ok.at("ready"), true);
  EXPECT_EQ(ok.at("logo_check").at("message"), "商标一致");
  EXPECT_TRUE(ok.at("logo_check").at("detections").empty());
}

}  // namespace
}  // namespace kelmar_sorter
