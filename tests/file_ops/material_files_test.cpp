/*
 * Checks how photo file names are classified, ordered, indexed and paired with their marked twins.
 * The name checks work on bare strings and paths that need not exist, while the fixture tests
 * write tiny text files into a temporary directory, because names count there and picture content
 * does not. In the pairing test the ordered listing feeds the name index, and each lookup then
 * runs once with that index and once without it, so both routes must give the same answer.
 */
#include "kelmar_sorter/file_ops/material_files.hpp"

#include <gtest/gtest.h>

#include "kelmar_sorter/support/files.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::TempDirTest;

TEST(MaterialFilesTest, ClassifiesNamesInEveryForm) {
  struct Case {
    const char* name;
    bool image, logo, marked, plain;
    const char* base;
  };
  // In every row plain holds exactly when image does and neither logo nor marked does; trvo-p.jpg
  // shows that logo and marked can hold together. The base is lower case and drops the marker, and
  // F.JPG-P.JPG loses its inner extension too, so it meets F.jpg at f. A bare .jpg has nothing
  // before its dot, so it is no image and keeps its whole name as base.
  const Case cases[] = {
      {"F.jpg", true, false, false, true, "f"},
      {"F-p.jpg", true, false, true, false, "f"},
      {"F_P.PNG", true, false, true, false, "f"},
      {"F p.webp", true, false, true, false, "f"},
      {"F.JPG-P.JPG", true, false, true, false, "f"},
      {"shirt_p.jpg", true, false, true, false, "shirt"},  // a stem ending in _p is marked, never plain
      {"TRVO0003-15mm35mm.png", true, true, false, false, "trvo0003-15mm35mm"},
      {"trvo-p.jpg", true, true, true, false, "trvo"},
      {"notes.txt", false, false, false, false, "notes"},
      {".jpg", false, false, false, false, ".jpg"},
      {"款式 图.JPEG", true, false, false, true, "款式 图"},
      {"photo.tiff", true, false, false, true, "photo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path name = path_from_text(c.name);
    EXPECT_EQ(_is_image_name(name), c.image);
    EXPECT_EQ(_is_logo_file(name), c.logo);
    EXPECT_EQ(_is_marked_image(name), c.marked);
    EXPECT_EQ(_is_plain_image(name), c.plain);
    EXPECT_EQ(_base_stem(name), c.base);
  }
}

TEST(MaterialFilesTest, NaturalOrderPutsNumbersByValueAndCaseTwinsTogether) {
  std::vector<std::string> names = {"IMG_10.jpg", "img_2.jpg", "IMG_2.jpg", "IMG_1.jpg", "a.jpg", "IMG_0002x.jpg"};
  // 0002 counts as 2, so IMG_0002x.jpg ties with IMG_2.jpg up to the number and then loses because
  // x sorts after the dot. The stable sort keeps input order wherever two keys compare equal.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return compare_natural_keys(_natural_key(a), _natural_key(b)) < 0;
  });
  EXPECT_EQ(names,
            (std::vector<std::string>{"a.jpg", "IMG_1.jpg", "img_2.jpg", "IMG_2.jpg", "IMG_0002x.jpg", "IMG_10.jpg"}));
}

// ASCII names take a shortcut past the Unicode tables; a non-ASCII letter at the end sends the
// same name the long way, which must give the same parts but for that letter.
TEST(MaterialFilesTest, NaturalKeysOfAsciiNamesMatchTheUnicodeWay) {
  for (const std::string name : {"", "a", "1", "a1", "007", "0", "x00y", "A10b2", "IMG_0001-P.JPG", "DSC 12 (3).jpg"}) {
    SCOPED_TRACE(name);
    const NaturalKey shortcut = _natural_key(name);
    NaturalKey long_way = _natural_key(name + "é");
    // Fatal checks are used here because back() on an empty key is undefined, and the loop below
    // indexes both keys by one size.
    ASSERT_FALSE(long_way.empty());
    ASSERT_TRUE(long_way.back().text.ends_with("é"));
    // Cutting the bytes of é leaves the last part with empty text for a name such as a1, so the
    // size check also demands that the shortcut end in such a part.
    long_way.back().text.resize(long_way.back().text.size() - std::string("é").size());
    ASSERT_EQ(shortcut.size(), long_way.size());
    for (std::size_t i = 0; i < shortcut.size(); ++i) {
      EXPECT_EQ(shortcut[i].number, long_way[i].number) << i;
      EXPECT_EQ(shortcut[i].text, long_way[i].text) << i;
    }
  }
}

TEST(MaterialFilesTest, MarkedNameVariantsInOrder) {
  // The folder is dropped. Each separator gives two names, marker before the extension and marker
  // after the whole name with a lower-case extension; the three short forms in lower case follow,
  // which makes 3 x 2 + 3 = 9.
  EXPECT_EQ(_marked_name_variants("/x/F.JPG"),
            (std::vector<std::string>{"F-p.JPG", "F.jpg-p.jpg", "F_p.JPG", "F.jpg_p.jpg", "F p.JPG", "F.jpg p.jpg",
                                      "F-p.jpg", "F_p.jpg", "F p.jpg"}));
}

class MaterialFolderTest : public TempDirTest {};

TEST_F(MaterialFolderTest, OrdersImagesByFolderThenNaturalName) {
  write("b/IMG_10.jpg", "1");
  write("b/IMG_2.jpg", "2");
  write("a/z.png", "3");
  write("a/notes.txt", "4");
  write("A2/x.jpg", "5");
  const auto files = _ordered_image_files(dir());
  std::vector<std::string> rel;
  for (const auto& f : files) rel.push_back(fs::relative(f, dir()).generic_string());
  // Byte order would put A2 before a, so folders are compared without regard to case.
  EXPECT_EQ(rel, (std::vector<std::string>{"a/z.png", "A2/x.jpg", "b/IMG_2.jpg", "b/IMG_10.jpg"}));
  EXPECT_TRUE(_ordered_image_files(dir() / "missing").empty());
}

TEST_F(MaterialFolderTest, FindsMarkedImageInOwnFolderFirstAndRefusesAmbiguousNames) {
  const auto front = write("s1/F.jpg", "front");
  const auto own = write("s1/F-p.jpg", "own");
  write("s2/F-p.jpg", "elsewhere");
  const auto lone = write("s3/G.JPG", "g");
  write("s4/G-p.JPG", "g marked 1");
  write("s5/G-p.JPG", "g marked 2");
  const auto h = write("s6/H.JPG", "h");
  const auto h_full = write("s7/H.JPG-P.JPG", "h full");
  const auto index = _build_exact_name_index(_ordered_image_files(dir()));
  // F has a twin beside it, so the one in s2 does not count. G has none beside it and two
  // elsewhere, so nothing is returned; H has exactly one elsewhere and gets it. The cast gives
  // both list elements one type, which the braced list needs.
  for (const ExactNameIndex* idx : {static_cast<const ExactNameIndex*>(nullptr), &index}) {
    SCOPED_TRACE(idx ? "indexed" : "walking");
    EXPECT_EQ(_find_marked_for_front(dir(), front, idx), own);
    EXPECT_EQ(_find_marked_for_front(dir(), lone, idx), std::nullopt);
    EXPECT_EQ(_find_marked_for_front(dir(), h, idx), h_full);
  }
  // The exact lookup ignores case and does not choose: it returns the twins from both s1 and s2.
  EXPECT_EQ(_find_exact_indexed(dir(), "f-P.JPG", &index).size(), 2u);
  EXPECT_EQ(_find_exact_indexed(dir(), "f-P.JPG", nullptr).size(), 2u);
}

TEST(MaterialFilesTest, AppendUniquePathComparesLikeWindows) {
  std::vector<fs::path> paths;
  _append_unique_path(paths, "/Photos/A.jpg");
  _append_unique_path(paths, "/photos/a.JPG");
  _append_unique_path(paths, "/photos/b.jpg");
  EXPECT_EQ(paths.size(), 2u);
  // The identity is lower case with . and X/.. resolved, without the path having to exist.
  EXPECT_EQ(_path_identity("/Photos/./X/../A.JPG"), "/photos/a.jpg");
}

}  // namespace
}  // namespace kelmar_sorter
