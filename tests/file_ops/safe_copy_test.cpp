/*
 * Exercises copying files into a review folder against real temporary files: one file at a time
 * through _safe_copy, several through CopyBatch, and a whole list through copy_files_to_review. A
 * target with the same bytes counts as success, one with other bytes is refused, and a failed copy
 * leaves no partial file. The digest cache and its counter, like the batch's commit hook, are
 * shared state outside the fixture, so tests clear the cache, compare differences of the counter,
 * and reset the hook when done.
 */
#include "kelmar_sorter/file_ops/safe_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::names_in;
using kelmar_test::read_text;

class SafeCopyTest : public kelmar_test::TempDirTest {
 protected:
  // Works in whole nanoseconds, so a copy that kept just the seconds would be noticed.
  static std::int64_t mtime_ns(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
  }
};

TEST_F(SafeCopyTest, CopiesContentTimesAndModeThenReportsIdentical) {
  const auto source = write("photos/款式 A.jpg", "jpeg bytes");
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // utimensat takes the access time first and the modification time second, so 987654321 is the
  // fraction expected on the copy. The two differ so that swapping them fails.
  const struct timespec old_times[2] = {{1600000000, 123456789}, {1600000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), old_times, 0), 0);
  const auto target = dir() / "review/sub/款式 A.jpg";

  EXPECT_EQ(_safe_copy(source, target), "copied");
  EXPECT_EQ(read_text(target), "jpeg bytes");
  EXPECT_EQ(mtime_ns(target), 1600000000LL * 1000000000LL + 987654321);
  EXPECT_EQ(fs::status(target).permissions(), fs::status(source).permissions());
  // Listing the folder also shows that no temporary file remains beside the copy.
  EXPECT_EQ(names_in(dir() / "review/sub"), std::vector<std::string>{"款式 A.jpg"});

  // Moves the target's time away from the source's. If the next call copied again, the time would
  // return to 1600000000 seconds, so finding 1700000000 proves the target was left untouched.
  const struct timespec now[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), now, 0), 0);
  EXPECT_EQ(_safe_copy(source, target), "already_identical");
  EXPECT_EQ(mtime_ns(target), 1700000000LL * 1000000000LL);
}

TEST_F(SafeCopyTest, NeverReplacesADifferentFile) {
  const auto source = write("photos/A.jpg", "new");
  const auto target = write("review/A.jpg", "operator's file");
  try {
    _safe_copy(source, target);
    FAIL() << "expected FileExistsError";
  } catch (const FileExistsError& error) {
    EXPECT_EQ(std::string(error.what()), "目标已存在但内容不同: " + target.string());
  }
  EXPECT_EQ(read_text(target), "operator's file");
  EXPECT_EQ(names_in(dir() / "review"), std::vector<std::string>{"A.jpg"});
  // A folder under the target's name is no identical file either.
  fs::create_directories(dir() / "review/B.jpg");
  // The type of the target matters as well as its content: a directory gives the same exception as
  // a differing file.
  EXPECT_THROW(_safe_copy(source, dir() / "review/B.jpg"), FileExistsError);
}

TEST_F(SafeCopyTest, FailuresLeaveNothingBehind) {
  const auto source = write("photos/A.jpg", "data");
  write("blocker", "a file where a folder should be");
  // The path runs through a regular file, so the parent folders cannot be created. The failure
  // must surface as the project's Error.
  EXPECT_THROW(_safe_copy(source, dir() / "blocker/review/A.jpg"), Error);
  EXPECT_THROW(_safe_copy(dir() / "photos/vanished.jpg", dir() / "review/vanished.jpg"), FileNotFoundError);
  EXPECT_FALSE(fs::exists(dir() / "review/vanished.jpg"));
  // Whether the failed copy created the folder is left open; if it did, the folder must be empty.
  if (fs::exists(dir() / "review")) {
    EXPECT_TRUE(names_in(dir() / "review").empty());
  }
}

TEST_F(SafeCopyTest, BatchPlacesNothingBeforeItsFlushAndJudgesNamesTakenMeanwhile) {
  const auto a = write("photos/A.jpg", "a");
  const auto b = write("photos/B.jpg", "b");
  const auto c = write("photos/C.jpg", "c");
  const fs::path review = dir() / "review";
  std::vector<std::string> steps;
  // The hook is called at each commit step and records the step name with the number of entries in
  // the folder at that moment.
  _set_copy_commit_hook([&](std::string_view step) {
    // Until the flush is done no real name exists, only temporary ones.
    steps.push_back(std::string(step) + " " + std::to_string(names_in(review).size()));
  });
  std::vector<CopyEntry> copied;
  {
    CopyBatch batch;
    batch.add(a, review / "A.jpg", copied);
    batch.add(b, review / "B.jpg", copied);
    batch.add(c, review / "C.jpg", copied);
    batch.add(a, review / "A.jpg", copied);  // the same content twice: identical
    // A name staged earlier in the same batch already counts as taken, although no file of that
    // name exists yet. The refused entry is not added, so copied stays at four.
    EXPECT_THROW(batch.add(b, review / "A.jpg", copied), FileExistsError);
    ASSERT_EQ(copied.size(), 4u);
    EXPECT_EQ(copied[3].status, "already_identical");
    // Other writers take two of the names before the commit: one with the same content.
    write("review/B.jpg", "b");
    write("review/C.jpg", "theirs");
    EXPECT_THROW(batch.commit(), FileExistsError);
  }
  // The hook refers to the local variables steps and review, so it must be cleared before they go
  // out of scope.
  _set_copy_commit_hook(nullptr);
  // Three temporary files plus the two files written by others make 5 at the first two steps.
  // After renaming, the temporary files are gone and the three real names remain. The repeated
  // A.jpg needed no temporary file.
  EXPECT_EQ(steps, (std::vector<std::string>{"staged 5", "synced 5", "renamed 3"}));
  EXPECT_EQ(names_in(review), (std::vector<std::string>{"A.jpg", "B.jpg", "C.jpg"}));
  EXPECT_EQ(read_text(review / "A.jpg"), "a");
  EXPECT_EQ(read_text(review / "C.jpg"), "theirs");
  std::vector<std::string> statuses;
  for (const auto& entry : copied) statuses.push_back(entry.target.filename().string() + " " + entry.status);
  // commit() corrects the list given to add(), so that list must outlive the batch. B.jpg turns
  // into already_identical, C.jpg is removed because its name went to other content, and the
  // remaining entries keep their order.
  EXPECT_EQ(statuses, (std::vector<std::string>{"A.jpg copied", "B.jpg already_identical", "A.jpg already_identical"}));

  // A batch dropped without its commit leaves nothing.
  {
    CopyBatch batch;
    std::vector<CopyEntry> more;
    batch.add(a, dir() / "other/A.jpg", more);
  }
  EXPECT_TRUE(names_in(dir() / "other").empty());
}

TEST_F(SafeCopyTest, UnchangedFilesAreDigestedOncePerProcess) {
  clear_hash_cache();
  const auto source = write("photos/A.jpg", "abc");
  // The counter keeps running across tests in the process, so differences are compared and not
  // absolute values.
  const auto before = material_hash_count();
  EXPECT_EQ(_hash(source), sha256_hex("abc"));
  EXPECT_EQ(_hash(source), sha256_hex("abc"));
  EXPECT_EQ(material_hash_count() - before, 1u);
  // The copy's verification digest serves later lookups of the destination.
  const auto target = dir() / "review/A.jpg";
  _safe_copy(source, target);
  const auto after_copy = material_hash_count();
  EXPECT_EQ(_hash(target), sha256_hex("abc"));
  EXPECT_EQ(_safe_copy(source, target), "already_identical");
  // Neither the lookup of the target nor the second copy, which needs both digests, read a file
  // again.
  EXPECT_EQ(material_hash_count(), after_copy);
  // A change of size gives a new key.
  write("photos/A.jpg", "abcd");
  EXPECT_EQ(_hash(source), sha256_hex("abcd"));
}

TEST_F(SafeCopyTest, ConcurrentHashingAgrees) {
  clear_hash_cache();
  std::vector<fs::path> files;
  // Lengths run from 1000 to 1049, so every file has its own digest and an answer mixed up between
  // paths is noticed.
  for (int i = 0; i < 50; ++i) files.push_back(write("p/" + std::to_string(i) + ".jpg", std::string(1000 + i, 'x')));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Eight threads of 20 rounds over 50 files give 8000 lookups, with the first round racing to
  // fill the empty cache.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 50; ++i) {
          if (_hash(files[i]) != sha256_hex(std::string(1000 + i, 'x'))) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SafeCopyTest, CopyFilesToReviewRejectsNonImagesAndMissingPaths) {
  const auto a = write("in/a.JPG", "a");
  const auto text = write("in/readme.txt", "t");
  const auto b = write("in/b.png", "b");
  // The upper-case extension is accepted, and the "./" in the folder is dropped from the reported
  // paths. A missing file is listed as rejected, in input order, and does not stop the files after
  // it.
  const Json result = copy_files_to_review({a, text, dir() / "in/missing.jpg", b}, dir() / "out/./review");
  EXPECT_EQ(result.at("review_dir"), (dir() / "out/review").string());
  ASSERT_EQ(result.at("copied").size(), 2u);
  EXPECT_EQ(result.at("copied")[0].at("target"), (dir() / "out/review/a.JPG").string());
  EXPECT_EQ(result.at("copied")[0].at("status"), "copied");
  EXPECT_EQ(result.at("rejected"), Json::array({text.string(), (dir() / "in/missing.jpg").string()}));
}

}  // namespace
}  // namespace kelmar_sorter
