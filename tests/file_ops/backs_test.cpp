/*
 * Checks how back photos are picked for front photos, first by file number and folder order on
 * bare paths, then through the copy step on files in a temporary folder. The path tests pass the
 * same list as folder, photo list and grouping, so each expected result follows from the names and
 * their order. The copy test fills a ReverseRun with pointers to its own locals and calls the step
 * twice, so what the first call picks shapes what the second may offer.
 */
#include "kelmar_sorter/file_ops/backs.hpp"

#include <gtest/gtest.h>

#include "kelmar_sorter/file_ops/vision.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

// Keeps the order given. Cases without numbers depend on it, because position in the list then
// takes the place of the file number.
std::vector<fs::path> in_folder(const std::vector<std::string>& names) {
  std::vector<fs::path> out;
  for (const auto& name : names) out.push_back(fs::path("/photos/day1") / name);
  return out;
}

// Drops the folder to keep the expected lists short, so a right name from a wrong folder would
// still compare equal.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(path.filename().string());
  return out;
}

TEST(BackSelectionTest, FileNumbers) {
  EXPECT_EQ(_filename_number("IMG_0012.jpg"), 12);
  // The last group of digits counts, so the copy number 2 wins over 12. In "7.jpg-p.jpg" the only
  // group is 7, wherever it stands in the name.
  EXPECT_EQ(_filename_number("IMG_0012 (2).jpg"), 2);
  // No digits gives no value rather than 0, which would be a number to measure distances from.
  EXPECT_EQ(_filename_number("front.jpg"), std::nullopt);
  EXPECT_EQ(_filename_number("7.jpg-p.jpg"), 7);
}

TEST(BackSelectionTest, SequentialCandidatesRespectOtherFrontsAndTheGap) {
  struct Case {
    const char* title;
    std::vector<std::string> folder;
    std::vector<std::string> fronts;
    std::string front;
    std::vector<std::string> expected;
  };
  // With fronts 01 and 03, photo 02 belongs to 01, while 04 lies beyond the next front and goes to
  // 03. A distance of 13 (10 to 23) is too far, while 2 (10 to 12) is accepted. Without numbers
  // the list order decides: next.jpg stands between front.jpg and other.jpg. A front whose folder
  // has no group gets nothing.
  const Case cases[] = {
      {"A between",
       {"IMG_01.jpg", "IMG_02.jpg", "IMG_03.jpg", "IMG_04.jpg"},
       {"IMG_01.jpg", "IMG_03.jpg"},
       "IMG_01.jpg",
       {"IMG_02.jpg"}},
      {"B after",
       {"IMG_01.jpg", "IMG_02.jpg", "IMG_03.jpg", "IMG_04.jpg"},
       {"IMG_01.jpg", "IMG_03.jpg"},
       "IMG_03.jpg",
       {"IMG_04.jpg"}},
      {"nearest first",
       {"IMG_10.jpg", "IMG_11.jpg", "IMG_12.jpg"},
       {"IMG_10.jpg"},
       "IMG_10.jpg",
       {"IMG_11.jpg", "IMG_12.jpg"}},
      {"gap 13", {"IMG_10.jpg", "IMG_23.jpg"}, {"IMG_10.jpg"}, "IMG_10.jpg", {}},
      {"before", {"IMG_08.jpg", "IMG_10.jpg"}, {"IMG_10.jpg"}, "IMG_10.jpg", {"IMG_08.jpg"}},
      {"no number",
       {"front.jpg", "next.jpg", "other.jpg", "last.jpg"},
       {"front.jpg", "other.jpg"},
       "front.jpg",
       {"next.jpg"}},
      {"outside", {"IMG_01.jpg", "IMG_02.jpg"}, {}, "/elsewhere/IMG_01.jpg", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto folder = in_folder(c.folder);
    auto fronts = in_folder(c.fronts);
    const fs::path front = c.front.front() == '/' ? fs::path(c.front) : fs::path("/photos/day1") / c.front;
    // In most cases the front is already listed, so it now appears twice. The selection has to
    // cope with its own front, even repeated, among the fronts that bound it.
    fronts.push_back(front);
    const auto groups = _group_by_folder(folder);
    EXPECT_EQ(names(_sequential_reverse_candidates(front, folder, folder, fronts, groups)), c.expected);
  }
}

TEST(BackSelectionTest, NearestPrefersPhotosAfterTheFront) {
  // IMG_09 is 1 away and IMG_14 is 4 away, yet the later photo wins: direction is weighed before
  // distance.
  EXPECT_EQ(_nearest_by_filename_number("/p/IMG_10.jpg", in_folder({"IMG_09.jpg", "IMG_14.jpg"})).filename(),
            "IMG_14.jpg");
  EXPECT_EQ(_nearest_by_filename_number("/p/IMG_10.jpg", in_folder({"x.jpg", "IMG_05.jpg"})).filename(), "IMG_05.jpg");
  // A front without a number gives no distances, so the first path in the list is taken, not the
  // alphabetically first.
  EXPECT_EQ(_nearest_by_filename_number("/p/front.jpg", in_folder({"b.jpg", "a.jpg"})).filename(), "b.jpg");
}

class BackCopyTest : public kelmar_test::TempDirTest {};

// A classifier that answers from a script and records what it was asked.
class ScriptedClassifier : public ReverseImageClassifier {
 public:
  // Set this before the model is used: calling an empty std::function throws
  // std::bad_function_call.
  std::function<ReverseChoice(const std::vector<fs::path>&)> answer;
  std::vector<std::vector<fs::path>> asked;
  ReverseChoice choose_reverse(const fs::path&, const std::vector<fs::path>& candidates, const std::string&,
                               const std::string&) override {
    // Recorded before answering, so a script that throws still leaves its question behind to be
    // checked.
    asked.push_back(candidates);
    return answer(candidates);
  }
};

TEST_F(BackCopyTest, ExcludesMarkedLogosAndTakenBacksAndTurnsModelErrorsIntoWarnings) {
  const auto p = dir() / "photos";
  for (const char* name :
       {"IMG_01.jpg", "IMG_01-p.jpg", "IMG_02.jpg", "IMG_03.jpg", "TRVO0003-15mm35mm.jpg", "IMG_40.jpg"}) {
    write(std::string("photos/") + name, name);
  }
  // IMG_40 is 39 numbers past the front, too far for the sequential rule. Only the wider list
  // given to a model can contain it.
  const std::vector<fs::path> ordered = {p / "IMG_01.jpg", p / "IMG_02.jpg", p / "IMG_03.jpg", p / "IMG_40.jpg"};
  const auto groups = _group_by_folder(ordered);
  const std::vector<fs::path> logos = {p / "TRVO0003-15mm35mm.jpg"};
  std::unordered_set<std::string> selected{_path_identity(p / "IMG_02.jpg")};
  std::vector<fs::path> fronts = {p / "IMG_01.jpg"};
  FolderTask task;
  task.spu = "AB1";
  task.category = "卫衣";
  ReverseRun run;
  run.task = &task;
  run.all_front_sources = &fronts;
  run.global_selected_reverse_names = &selected;
  run.ordered_plain_images = &ordered;
  run.plain_images_by_folder = &groups;
  std::vector<CopyEntry> copied;
  std::vector<std::string> warnings;
  // IMG_02 is taken by an earlier task: IMG_03 is the only sequential candidate.
  _copy_reverse_for_fronts(fronts, dir() / "review", p, logos, copied, warnings, run);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].target, dir() / "review/IMG_03.jpg");
  EXPECT_TRUE(warnings.empty());

  // With a model: every remaining plain photo is offered; a failing model is a warning.
  ScriptedClassifier model;
  model.answer = [](const std::vector<fs::path>&) -> ReverseChoice { throw std::runtime_error("timed out"); };
  run.reverse_classifier = &model;
  copied.clear();
  // The same `selected` set serves both calls, so IMG_03, picked by the first, is no longer
  // offered. With 01 as the front and 02 taken from the start, IMG_40 is all that remains.
  _copy_reverse_for_fronts(fronts, dir() / "review2", p, logos, copied, warnings, run);
  ASSERT_EQ(model.asked.size(), 1u);
  EXPECT_EQ(names(model.asked[0]), std::vector<std::string>{"IMG_40.jpg"});
  EXPECT_EQ(warnings, std::vector<std::string>{"模型识别背面图失败 IMG_01.jpg: timed out"});
  EXPECT_TRUE(copied.empty());
}

}  // namespace
}  // namespace kelmar_sorter
