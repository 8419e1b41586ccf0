// ImageFeatureCache: file format (checked against Python's json), completeness, keys, candidate
// memo and unreadable candidates.
#include "kelmar_sorter/image_match/feature_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "image_match/pillow_reference.hpp"
#include "kelmar_sorter/image_match/feature_index.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::run_python;

class FeatureCacheTest : public kelmar_test::TempDirTest {
 protected:
  // Small photos made by Pillow: a.jpg, b.png, c.webp.
  void make_photos() {
    run_python(std::string(kelmar_test::kPillowFingerprints) + R"PY(
import sys
d = sys.argv[1]
make_photo(300, 450, 1).save(f"{d}/a.jpg", quality=90)
make_photo(200, 300, 2, (20, 90, 200)).save(f"{d}/b.png")
make_photo(240, 360, 3, (200, 200, 20), 1).save(f"{d}/c.webp", quality=80)
)PY",
               {dir().string()});
  }
  void set_mtime(const fs::path& path, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(FeatureCacheTest, FileFormatMatchesPythonJsonAndKeepsForeignValues) {
  make_photos();
  const auto cache_file = dir() / "cache" / IMAGE_FEATURE_CACHE_NAME;
  // A foreign record: huge hashes, an extra key, a short pixel list (incomplete), non-ASCII key.
  write(std::string("cache/") + IMAGE_FEATURE_CACHE_NAME,
        R"({"schema_version": 1, "entries": {"/x/款.jpg|1|2": {"sha256": "ab", "ahash": 18446744073709551615,)"
        R"( "phash": 9007199254740993, "pixels": [1,2], "note": {"a": [1, 2.5, null]}}, "skip": 3}, "other": true})");
  ImageFeatureCache cache(cache_file);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.sha256(dir() / "a.jpg").size(), 64u);
  const FeatureRecordPtr b = cache.features(dir() / "b.png");
  EXPECT_TRUE(b->complete());
  cache.save();
  const std::string text = kelmar_test::read_text(cache_file);
  const std::string check = run_python(R"PY(
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
doc = json.loads(text)
again = json.dumps(doc, ensure_ascii=False, separators=(", ", ": "))
e = doc["entries"]
keys = list(e)
print(again == text, keys[0], e[keys[0]]["ahash"], e[keys[0]]["phash"], e[keys[0]]["note"], e[keys[0]]["pixels"],
      sorted(e[keys[1]]), sorted(e[keys[2]]), len(e[keys[2]]["content_gray"]))
)PY",
                                       {cache_file.string()});
  EXPECT_EQ(check,
            "True /x/款.jpg|1|2 18446744073709551615 9007199254740993 {'a': [1, 2.5, None]} [1, 2] ['sha256'] "
            "['ahash', 'content_gray', 'phash', 'pixels', 'sha256'] 1536\n");

  // Reloaded: the records read back exactly, and an unchanged cache is not written again.
  ImageFeatureCache again(cache_file);
  EXPECT_EQ(again.size(), 3u);
  const FeatureRecordPtr b2 = again.features(dir() / "b.png");
  EXPECT_EQ(b2->ahash, b->ahash);
  EXPECT_EQ(b2->content_gray, b->content_gray);
  fs::remove(cache_file);
  again.save();
  EXPECT_FALSE(fs::exists(cache_file));
}

// The simdjson reader takes files of our own shape and leaves everything else to the full reader;
// wherever it answers, both give the same records (compared as the text they save to).
TEST_F(FeatureCacheTest, FastAndFullReadersAgreeOnOddInputs) {
  const auto values = [](std::size_t n, int step) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + std::to_string((i * step) % 256);
    return out + "]";
  };
  const std::string ours = R"("sha256": "ab12", "ahash": 18446744073709551615, "phash": 0, "pixels": )" +
                           values(768, 7) + R"(, "content_gray": )" + values(1536, 3);
  const auto doc = [](const std::string& entries) { return R"({"schema_version": 1, "entries": {)" + entries + "}}"; };
  struct Case {
    const char* name;
    std::string text;
    bool fast;  // whether the fast reader answers
  };
  const std::vector<Case> cases = {
      {"complete record", doc(R"("/p/a.jpg|1|2": {)" + ours + "}"), true},
      {"fields missing", doc(R"("/p/a.jpg|1|2": {"sha256": "ab"}, "/p/b.jpg|1|2": {})"), true},
      {"unicode and escaped keys", doc(R"("/照片/款 A.jpg|1|2": {"sha256": "x"}, "/\u7167\u7247/\"b\".jpg|1|2": {})"),
       true},
      {"repeated entry key", doc(R"("k": {"sha256": "a"}, "j": {}, "k": {"ahash": 5})"), true},
      {"pretty printed",
       "{\n  \"schema_version\": 1,\n  \"entries\": {\n    \"k\": {\n      \"ahash\": 1\n    }\n  }\n}\n", true},
      {"extra field", doc(R"("k": {"sha256": "a", "note": [1, 2.5, null]})"), false},
      {"hash as text", doc(R"("k": {"ahash": "12", "phash": 3})"), false},
      {"hash negative or fractional", doc(R"("k": {"ahash": -1, "phash": 1.5})"), false},
      {"hash beyond 64 bits", doc(R"("k": {"ahash": 18446744073709551616})"), false},
      {"short pixel list", doc(R"("k": {"pixels": [1, 2]})"), false},
      {"pixel above 255", doc(R"("k": {"pixels": )" + values(767, 1).substr(0, values(767, 1).size() - 1) + ", 256]}"),
       false},
      {"nested object value", doc(R"("k": {"content_gray": {"a": 1}, "sha256": "s"})"), false},
      {"brace inside a string", doc(R"("k": {"sha256": "a}b", "ahash": 1})"), false},
      {"key twice in a record", doc(R"("k": {"sha256": "a", "sha256": "b"})"), false},
      {"entry not an object", doc(R"("k": 5, "j": {"ahash": 1})"), false},
      {"other top-level keys", R"({"entries": {"k": {}}, "schema_version": 1, "x": 2})", false},
      {"entries not an object", R"({"schema_version": 1, "entries": []})", false},
      {"truncated", doc(R"("k": {"sha256": "a"})").substr(0, 50), false},
      {"invalid UTF-8 in a value", doc("\"k\": {\"sha256\": \"\xff\"}"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string full;
    try {
      full = write_feature_cache_text(_parse_feature_cache_text_full(c.text));
    } catch (const InvalidValueError&) {
      full = "InvalidValueError";
    }
    const auto fast = _parse_feature_cache_text_fast(c.text);
    EXPECT_EQ(fast.has_value(), c.fast);
    if (fast) {
      EXPECT_EQ(write_feature_cache_text(*fast), full);
    }
    std::string chosen;
    try {
      chosen = write_feature_cache_text(parse_feature_cache_text(c.text));
    } catch (const InvalidValueError&) {
      chosen = "InvalidValueError";
    }
    EXPECT_EQ(chosen, full);
  }
  // Our own text reads back and saves to the same bytes.
  const std::string own = doc(R"("/p/a.jpg|1|2": {)" + ours + R"(}, "/p/b.jpg|3|4": {"sha256": "cd"})");
  const auto read = _parse_feature_cache_text_fast(own);
  ASSERT_TRUE(read);
  EXPECT_EQ(write_feature_cache_text(*read), own);
}

// A cache larger than the save's 1 MiB pieces is written whole and in order: the saved file is the
// loaded text with the new record appended.
TEST_F(FeatureCacheTest, LargeCacheSavesInPiecesAsOneText) {
  make_photos();
  auto record = std::make_shared<FeatureRecord>();
  record->set_sha256(std::string(64, 'a'));
  for (std::size_t i = 0; i < record->pixels.size(); ++i) record->pixels[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < record->content_gray.size(); ++i) record->content_gray[i] = static_cast<std::uint8_t>(i);
  record->ahash = 18446744073709551615u;
  record->phash = 1;
  record->has_ahash = record->has_phash = record->has_pixels = record->has_content_gray = true;
  FeatureEntries entries;
  for (int i = 0; i < 300; ++i) entries.emplace_back("/p/DSC" + std::to_string(i) + ".JPG|1|2", record);
  const std::string before = write_feature_cache_text(entries);
  int pieces = 0;
  std::string joined;
  write_feature_cache_text(entries, [&](std::string_view piece) {
    ++pieces;
    joined += piece;
  });
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(joined, before);

  const auto cache_file = dir() / IMAGE_FEATURE_CACHE_NAME;
  atomic_write_file(cache_file, before);
  ImageFeatureCache cache(cache_file);
  const std::string digest = cache.sha256(dir() / "a.jpg");
  cache.save();
  FeatureEntries saved = parse_feature_cache_text(read_file_bytes(cache_file));
  ASSERT_EQ(saved.size(), 301u);
  EXPECT_EQ(saved.back().second->sha256, digest);
  saved.pop_back();
  EXPECT_EQ(write_feature_cache_text(saved), before);
}

TEST_F(FeatureCacheTest, DigestFirstThenFeaturesChangedFilesAndIncompleteRecords) {
  make_photos();
  const auto photo = dir() / "a.jpg";
  ImageFeatureCache cache(dir() / "c.json");
  const std::string digest = cache.sha256(photo);
  const std::string key = cache.key_of(photo);
  cache.save();
  EXPECT_NE(kelmar_test::read_text(dir() / "c.json").find("\"sha256\": \"" + digest + "\"}"), std::string::npos);
  const FeatureRecordPtr full = cache.features(photo);
  EXPECT_EQ(full->sha256, digest);
  EXPECT_TRUE(full->complete());
  EXPECT_EQ(cache.features(photo).get(), full.get());  // served from the entries

  // A changed modification time is a new key in a new instance; the old entry stays.
  set_mtime(photo, 1500000000);
  EXPECT_EQ(cache.key_of(photo), key);  // the instance keeps its first key
  cache.save();
  ImageFeatureCache later(dir() / "c.json");
  EXPECT_NE(later.key_of(photo), key);
  EXPECT_EQ(later.features(photo)->sha256, digest);
  EXPECT_EQ(later.size(), 2u);

  // A record whose thumbnail has 767 values is recomputed.
  std::string text = "{\"schema_version\": 1, \"entries\": {\"" + later.key_of(photo) + "\": {\"sha256\": \"" + digest +
                     "\", \"ahash\": 1, \"phash\": 2, \"pixels\": [";
  for (int i = 0; i < 767; ++i) text += i ? ", 0" : "0";
  text += "], \"content_gray\": [";
  for (int i = 0; i < 1536; ++i) text += i ? ", 0" : "0";
  text += "]}}}";
  write("d.json", text);
  ImageFeatureCache damaged(dir() / "d.json");
  const FeatureRecordPtr redone = damaged.features(photo);
  EXPECT_EQ(redone->ahash, full->ahash);
  EXPECT_EQ(redone->pixels, full->pixels);

  for (const char* bad : {"[1, 2]", "{not json", "{\"entries\": [1]}", ""}) {
    SCOPED_TRACE(bad);
    write("bad.json", bad);
    ImageFeatureCache empty(dir() / "bad.json");
    EXPECT_EQ(empty.size(), 0u);
    empty.save();
    EXPECT_EQ(kelmar_test::read_text(dir() / "bad.json"), bad);
  }
}

// Keys name the file by its resolved path. Folders are resolved once per instance; a file that is
// itself a link, in a folder resolved before, still resolves to its target.
TEST_F(FeatureCacheTest, KeysResolveLinkedFoldersAndFiles) {
  write("real/a.jpg", "a");
  write("other/b.jpg", "bb");
  fs::create_directory_symlink(dir() / "real", dir() / "linked");
  fs::create_symlink(dir() / "other" / "b.jpg", dir() / "real" / "link.jpg");
  ImageFeatureCache cache(dir() / "c.json");
  for (const fs::path& path : {dir() / "real" / "a.jpg", dir() / "real" / "link.jpg", dir() / "linked" / "a.jpg",
                               dir() / "linked" / "link.jpg", dir() / "real" / ".." / "other" / "b.jpg"}) {
    SCOPED_TRACE(path_text(path));
    const std::string key = cache.key_of(path);
    EXPECT_EQ(key.substr(0, key.find('|')), path_text(fs::canonical(path)));
  }
}

// A file of our own shape is indexed and its records read on demand. What they answer and what
// a save writes must be what an eager read gave: every record, unread ones included; a digest
// named twice answers its last value; a damaged record alone is dropped.
TEST_F(FeatureCacheTest, RecordsReadOnDemandAnswerAndSaveAsReadWhole) {
  make_photos();
  const fs::path file = dir() / "c.json";
  FeatureRecordPtr a;
  std::string b_digest;
  {
    ImageFeatureCache cache(file);
    a = cache.features(dir() / "a.jpg");
    b_digest = cache.sha256(dir() / "b.png");
    cache.save();
  }
  const std::string first_digest(64, 'a'), later_digest(64, 'b');
  const std::string c_key = ImageFeatureCache(dir() / "probe.json").key_of(dir() / "c.webp");
  std::string text = kelmar_test::read_text(file);
  ASSERT_TRUE(text.ends_with("}}"));
  text.resize(text.size() - 2);
  text += ", \"" + c_key + "\": {\"sha256\": \"" + first_digest + "\", \"sha256\": \"" + later_digest + "\"}";
  text += ", \"damaged|1|2\": {\"ahash\": [1, 2}}}";
  write("c.json", text);  // the index the save wrote names the file as it was

  ImageFeatureCache lazy(file);
  EXPECT_EQ(lazy.size(), 4u);
  const FeatureRecordPtr again = lazy.features(dir() / "a.jpg");
  EXPECT_EQ(again->sha256, a->sha256);
  EXPECT_EQ(again->pixels, a->pixels);
  EXPECT_EQ(again->content_gray, a->content_gray);
  EXPECT_EQ(lazy.sha256(dir() / "b.png"), b_digest);
  EXPECT_EQ(lazy.sha256(dir() / "c.webp"), later_digest);
  write("d.jpg", "d");
  const std::string d_digest = lazy.sha256(dir() / "d.jpg");  // something new: the save writes
  lazy.save();

  std::map<std::string, FeatureRecordPtr> saved;
  for (auto& [key, record] : parse_feature_cache_text(kelmar_test::read_text(file))) saved[key] = record;
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved.at(lazy.key_of(dir() / "a.jpg"))->pixels, a->pixels);
  EXPECT_EQ(saved.at(lazy.key_of(dir() / "b.png"))->sha256, b_digest);
  EXPECT_EQ(saved.at(c_key)->sha256, later_digest);
  EXPECT_EQ(saved.at(lazy.key_of(dir() / "d.jpg"))->sha256, d_digest);
  EXPECT_FALSE(saved.count("damaged|1|2"));
}

// The index a save writes places every record as reading the file finds it; it is taken only for
// the file it was made for, and an index with anything impossible in it is not taken at all.
TEST_F(FeatureCacheTest, IndexPlacesRecordsOfItsOwnFileOnly) {
  make_photos();
  const fs::path file = dir() / "c.json";
  {
    ImageFeatureCache cache(file);
    cache.features(dir() / "a.jpg");
    cache.sha256(dir() / "b.png");
    cache.save();
  }
  const FileStatus status = *file_status(file);
  const auto indexed = read_feature_index(file, status);
  ASSERT_TRUE(indexed);
  const int fd = open_file(file, OpenFor::read);
  const auto sliced = _slice_feature_cache_file(fd);
  close_file(fd);
  ASSERT_TRUE(sliced);
  ASSERT_EQ(indexed->size(), 2u);
  for (std::size_t i = 0; i < sliced->size(); ++i) {
    EXPECT_EQ((*indexed)[i].key, (*sliced)[i].key);
    EXPECT_EQ((*indexed)[i].offset, (*sliced)[i].offset);
    EXPECT_EQ((*indexed)[i].length, (*sliced)[i].length);
    EXPECT_EQ((*indexed)[i].sha256, (*sliced)[i].sha256);
    EXPECT_EQ((*indexed)[i].sha256.size(), 64u);
  }

  const FileStatus cache_file{true, false, 1000, 42, 7, 9};
  const std::vector<FeatureSlice> slices{{"/p/a b.jpg|10|20", 40, 300, std::string(64, 'e')},
                                         {"/p/new\nline.jpg|1|2", 350, 600, ""}};
  const std::string text = feature_index_text(cache_file, slices);
  const auto back = parse_feature_index_text(text, cache_file);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[1].key, slices[1].key);
  EXPECT_EQ((*back)[0].sha256, slices[0].sha256);
  EXPECT_EQ((*back)[1].sha256, "");
  auto with = [&](std::vector<FeatureSlice> changed) { return feature_index_text(cache_file, changed); };
  auto other = [&](auto change) {
    FileStatus file = cache_file;
    change(file);
    return file;
  };
  const struct {
    const char* what;
    std::string text;
    FileStatus file;
  } refused[] = {
      {"another size", text, other([](FileStatus& f) { f.size = 1001; })},
      {"another time", text, other([](FileStatus& f) { f.mtime_ns = 43; })},
      {"another file of the volume", text, other([](FileStatus& f) { f.file_index = 10; })},
      {"a record past the end", with({{"k", 900, 101, ""}}), cache_file},
      {"a key twice", with({{"k", 0, 10, ""}, {"k", 20, 10, ""}}), cache_file},
      {"a digest in capitals", with({{"k", 0, 10, std::string(64, 'E')}}), cache_file},
      {"a short digest", with({{"k", 0, 10, "abc"}}), cache_file},
      {"cut short", text.substr(0, text.size() - 3), cache_file},
      {"something after it", text + "x", cache_file},
      {"another format", "kelmar feature index 2" + text.substr(text.find('\n')), cache_file},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse_feature_index_text(c.text, c.file));
  }
}

TEST_F(FeatureCacheTest, CandidateFeaturesDropUnreadableFilesAndMemoisePerList) {
  make_photos();
  // Unreadable candidates of every kind between the good ones.
  const std::string jpeg = kelmar_test::read_text(dir() / "a.jpg");
  write("truncated.jpg", jpeg.substr(0, jpeg.size() / 2));
  write("empty.jpg", "");
  write("text.png", "this is not an image at all");
  std::string huge_png = kelmar_test::read_text(dir() / "b.png");
  huge_png.replace(16, 8, std::string("\x00\x01\x00\x00\x00\x01\x00\x00", 8));  // 65536 × 65536
  write("huge.png", huge_png);
  std::string bad_exif = "\xFF\xD8\xFF\xE1";
  bad_exif += std::string(
      "\x00\x10"
      "Exif\0\0XXXXXXXX",
      16);
  write("badexif.jpg", bad_exif + jpeg.substr(2));
  const auto list = std::make_shared<const CandidateList>(
      CandidateList{dir() / "truncated.jpg", dir() / "a.jpg", dir() / "empty.jpg", dir() / "missing.jpg",
                    dir() / "b.png", dir() / "text.png", dir() / "huge.png", dir() / "badexif.jpg", dir() / "c.webp"});
  ImageFeatureCache cache(dir() / "cache.json");
  const CandidateFeaturesPtr first = cache.candidate_features(list);
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0].first, dir() / "a.jpg");
  EXPECT_EQ((*first)[1].first, dir() / "b.png");
  EXPECT_EQ((*first)[2].first, dir() / "c.webp");
  EXPECT_EQ(cache.candidate_features(list).get(), first.get());
  // An equal but distinct list is read again (through the entries: same records).
  const auto copy = std::make_shared<const CandidateList>(*list);
  const CandidateFeaturesPtr second = cache.candidate_features(copy);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ((*second)[1].second.get(), (*first)[1].second.get());
}

}  // namespace
}  // namespace kelmar_sorter
