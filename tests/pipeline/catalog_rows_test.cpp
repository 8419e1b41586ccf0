// Catalog rows from snapshots of every shape, the counts, expired signed URLs, and the local
// photo folder scan.
#include "kelmar_sorter/pipeline/catalog_rows.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "kelmar_sorter/pipeline/local_materials.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "pipeline/pipeline_fixture.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::table_row;

// Flattens rows to their style numbers in row order, so a single comparison checks both which rows
// were kept and how they were sorted. A row without a text spu throws here and fails the test.
std::vector<std::string> spus_of(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row["spu"].get<std::string>());
  return out;
}

// Eight entries go in and five come out as pending: the bare text, the row with an empty style
// number and the finished r5 are dropped. Each remaining row carries one oddity, so changing an
// entry's position also changes the expected placeholder id and counts below.
TEST(CatalogRows, OddRowsDuplicatesAndOrder) {
  const AppSettings settings = kelmar_test::pipeline_settings();
  Json rows = Json::array();
  rows.push_back(table_row("r1", "b1", "one.jpg", "https://h/one.jpg"));
  rows.push_back("not a row");
  // The style number must lose its inner and outer spaces and be upper-cased to become B10, and
  // the image cell is one text from which both file name and link are parsed.
  rows.push_back(Json{{"款号", " b 10 "}, {"款式图", "filename:ten.jpg;url:https://h/ten.jpg"}});  // no record id
  rows.push_back(table_row("r4", "B2", "two.jpg", ""));
  rows.push_back(table_row("r5", "A1", "a.jpg", "", "D:/out/1-A1/送审图"));
  rows.push_back(table_row("r6", "A1", "a2.jpg", ""));
  rows.push_back(Json{{"款号", ""}, {"recordId", "r7"}});
  // Two choices are forced here: __record_id wins over id, and the link comes from the attachment
  // in rawFields, since a list of plain strings yields no URL.
  rows.push_back(Json{{"__record_id", "r8"},
                      {"id", "ignored"},
                      {"款号", "C1"},
                      {"rawFields", Json{{"款式图", Json::array({Json{{"url", "https://h/raw.jpg"}}})}}},
                      {"款式图", Json::array({"https://h/plain-text-is-not-a-url"})}});
  const Json snapshot{{"rows", rows}};

  const Json pending = _catalog_rows(snapshot, settings);
  // Descending order compares style numbers as text: B2 precedes B10 because '2' is greater than
  // '1', where a numeric order would put B10 first.
  EXPECT_EQ(spus_of(pending), (std::vector<std::string>{"C1", "B2", "B10", "B1", "A1"}));
  const Json& b10 = pending[2];
  // The placeholder counts from 1 over the raw snapshot entries, including the bare text before
  // it, so index 2 becomes row 3. Such a row stays in the catalog but cannot be processed.
  EXPECT_EQ(b10["id"], "第 3 行缺少 recordId");
  EXPECT_EQ(b10["processable"], false);
  EXPECT_EQ(b10["image"], "ten.jpg");
  EXPECT_EQ(b10["style_image_urls"], Json::array({"https://h/ten.jpg"}));
  const Json& a1 = pending[4];
  EXPECT_EQ(a1["id"], "r6");
  EXPECT_EQ(a1["duplicate"], true);  // its finished twin still counts
  EXPECT_EQ(a1["path_filled"], false);
  EXPECT_EQ(pending[0]["id"], "r8");
  EXPECT_EQ(pending[0]["style_image_urls"], Json::array({"https://h/raw.jpg"}));
  // Keys in their fixed order.
  std::vector<std::string> keys;
  // This relies on Json iterating keys in insertion order; a key-sorting Json type would fail
  // here.
  for (const auto& item : pending[3].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "spu", "image", "style_image_urls", "category", "path_filled",
                                            "writeback_path", "selected", "duplicate", "processable"}));

  // Passing true adds finished rows, so only r5 joins the five pending ones. The bare text and the
  // row without a style number stay out.
  const Json all = _catalog_rows(snapshot, settings, true);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4]["id"], "r5");  // equal style numbers keep snapshot order
  EXPECT_EQ(all[4]["writeback_path"], "D:/out/1-A1/送审图");

  // The counts differ by what they leave out. The snapshot count takes all 8 raw entries. The
  // processable count includes finished rows by default, 6 less B10 giving 5; with false it starts
  // from the 5 pending rows and gives 4.
  EXPECT_EQ(_pending_catalog_count(snapshot, settings), 5);
  EXPECT_EQ(_snapshot_row_count(snapshot), 8);
  EXPECT_EQ(_processable_catalog_count(snapshot, settings), 5);
  EXPECT_EQ(_processable_catalog_count(snapshot, settings, false), 4);
}

TEST(CatalogRows, RowListShapes) {
  const AppSettings settings = kelmar_test::pipeline_settings();
  const Json items = Json::array({table_row("r1", "X1", "x.jpg", "")});
  struct Case {
    const char* name;
    Json snapshot;
    int rows;  // -1: _catalog_rows refuses
    // Expected from _snapshot_row_count, which reports 0 for a malformed rows value where
    // _catalog_rows throws.
    int row_count;
  };
  const Case cases[] = {
      {"items when rows is empty", Json{{"rows", Json::array()}, {"items", items}}, 1, 1},
      {"items when rows is an empty text", Json{{"rows", ""}, {"items", items}}, 1, 1},
      {"nothing at all", Json::object(), 0, 0},
      {"not an object", Json::array({1, 2}), 0, 0},
      {"rows is a map", Json{{"rows", Json{{"a", 1}}}}, -1, 0},
      {"rows is a text", Json{{"rows", "abc"}}, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rows < 0) {
      // EXPECT_THROW checks only the type, so the inner catch compares the message and then
      // rethrows; without the rethrow the outer macro would see no exception.
      EXPECT_THROW(
          try { _catalog_rows(c.snapshot, settings); } catch (const InvalidValueError& e) {
            EXPECT_STREQ(e.what(), "钉钉快照缺少 rows");
            throw;
          },
          InvalidValueError);
      EXPECT_THROW(_processable_catalog_count(c.snapshot, settings), InvalidValueError);
      // Unlike the two calls above, the pending count turns the same malformed snapshot into 0.
      EXPECT_EQ(_pending_catalog_count(c.snapshot, settings), 0);
    } else {
      EXPECT_EQ(static_cast<int>(_catalog_rows(c.snapshot, settings).size()), c.rows);
    }
    EXPECT_EQ(_snapshot_row_count(c.snapshot), c.row_count);
  }
}

TEST(CatalogRows, WritebackPathCandidates) {
  AppSettings settings = kelmar_test::pipeline_settings();
  settings.writeback_path_field = "路径";
  settings.writeback_path_field_candidates = {"排版路径", "路径", "送审图路径"};
  // The configured field is blank and so passed over; then the candidate list's order decides, not
  // the row's key order, which would have given D:/b.
  EXPECT_EQ(_existing_writeback_path(Json{{"路径", " "}, {"送审图路径", "D:/b"}, {"排版路径", "D:/a"}}, settings),
            "D:/a");
  // A filled configured field wins even though another filled column stands before it in the
  // candidate list.
  EXPECT_EQ(_existing_writeback_path(Json{{"路径", "D:/p"}, {"排版路径", "D:/a"}}, settings), "D:/p");
  EXPECT_EQ(_existing_writeback_path(Json{{"送审图路径", Json::array({"D:/x", "D:/y"})}}, settings), "D:/x,D:/y");
  EXPECT_FALSE(_has_existing_writeback_path(Json{{"其他", "D:/p"}}, settings));
  EXPECT_FALSE(_has_existing_writeback_path(Json("not a row"), settings));
}

TEST(CatalogRows, ExpiredStyleUrls) {
  const AppSettings settings = kelmar_test::pipeline_settings();
  // An hour of margin keeps this link valid however slowly the cases run.
  const long long future = kelmar_test::unix_now() + 3600;
  struct Case {
    std::string url;
    bool expired;
  };
  // Values are URL-decoded before parsing: %2B5 becomes +5, and a bare + becomes a space, leaving
  // -7. Zero means no expiry although -3 is expired, and a number too large for the integer type
  // counts as not expired. The key is case-sensitive and must stand in the query, not after #.
  const Case cases[] = {
      {"https://h/a.jpg?Expires=1&Signature=s", true},
      {"https://h/a.jpg?Signature=s&Expires=%2B5", true},
      {"https://h/a.jpg?Expires=+-7", true},
      {"https://h/a.jpg?Expires=-3", true},
      {"https://h/a.jpg?Expires=0", false},
      {"https://h/a.jpg?Expires=abc", false},
      {"https://h/a.jpg?Expires=", false},
      {"https://h/a.jpg?Expires=&Expires=1", true},  // empty values do not count
      {"https://h/a.jpg?expires=1", false},
      {"https://h/a.jpg#Expires=1", false},
      {"https://h/a.jpg", false},
      {"https://h/a.jpg?Expires=" + std::to_string(future), false},
      {"https://h/a.jpg?Expires=99999999999999999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Json snapshot{{"rows", Json::array({table_row("r1", "A1", "a.jpg", c.url)})}};
    EXPECT_EQ(_snapshot_has_expired_style_urls(snapshot, settings), c.expired);
  }
  // Rows that are not pending or not processable do not count.
  const std::string expired = "https://h/a.jpg?Expires=1";
  // table_row would store an empty recordId, so the key is erased to make it truly absent.
  Json no_id = table_row("", "A1", "a.jpg", expired);
  no_id.erase("recordId");
  EXPECT_FALSE(_snapshot_has_expired_style_urls(Json{{"rows", Json::array({no_id})}}, settings));
  EXPECT_FALSE(_snapshot_has_expired_style_urls(
      Json{{"rows", Json::array({table_row("r1", "A1", "a.jpg", expired, "D:/done")})}}, settings));
}

class LocalMaterials : public kelmar_test::TempDirTest {};

TEST_F(LocalMaterials, ClassifiesAndCounts) {
  const fs::path root = dir() / "photos";
  // Two of the nine files, the text and the gif, are not counted. The other seven split into two
  // candidates, four names with a -p, _p or -p2 mark, and one TRVO logo.
  for (const char* name : {"DSC0148.jpg", "sub/DSC0149.JPG", "TRVO0003.png", "DSC0148-P.jpg", "DSC0148.jpg-p.jpg",
                           "deep/er/x_p.webp", "notes.txt", "anim.gif", "abc.jpg-p2.jpg"}) {
    // The content is no real picture, so the scan must classify by name alone, without decoding.
    kelmar_test::write_bytes(root / name, "x");
  }
  fs::create_directories(root / "empty");
  // Padding and a trailing "/./" check that the path is trimmed and normalised before it is
  // reported back.
  const Json scan = _scan_local_materials("  " + path_text(root) + "/./  ");
  EXPECT_EQ(scan["ready"], true);
  EXPECT_EQ(scan["path"], path_text(root));
  EXPECT_EQ(scan["total_images"], 7);
  EXPECT_EQ(scan["candidate_images"], 2);
  EXPECT_EQ(scan["marked_images"], 4);
  EXPECT_EQ(scan["logo_like_images"], 1);
  EXPECT_EQ(scan["other_images"], 0);
  EXPECT_EQ(scan["message"], "已扫描本地素材 7 张，可匹配原图 2 张");
  ASSERT_EQ(scan["image_paths"].size(), 7u);
  for (const auto& path : scan["image_paths"]) {
    EXPECT_TRUE(fs::path(path.get<std::string>()).is_absolute());
    EXPECT_TRUE(fs::exists(path.get<std::string>()));
  }
  // Names are lower-cased and stripped of their folder, so equal names in different folders share
  // one entry.
  EXPECT_EQ(_local_photo_name_catalog(root), (std::unordered_set<std::string>{"dsc0148.jpg", "dsc0149.jpg"}));
  EXPECT_TRUE(_is_marked_or_logo("a/trvo_x.JPG"));
  // The mark needs a separator before the P: a space is enough here, while DSCp.jpg below has none
  // and stays a candidate.
  EXPECT_TRUE(_is_marked_or_logo("DSC 1 P.png"));
  EXPECT_FALSE(_is_marked_or_logo("DSCp.jpg"));
  // The first variant drops the folder but keeps the letter case of name and extension.
  EXPECT_EQ(_marked_name_variants("A/DSC01.JPG").front(), "DSC01-p.JPG");
}

TEST_F(LocalMaterials, EmptyMissingAndMarkedOnlyFolders) {
  const Json none = _scan_local_materials("   ");
  EXPECT_EQ(none["message"], "还没有选择商品图片目录");
  EXPECT_EQ(none["path"], "");
  const Json missing = _scan_local_materials(path_text(dir() / "missing"));
  EXPECT_EQ(missing["message"], "商品图片目录不存在或不可访问");
  EXPECT_EQ(missing["ready"], false);
  // A missing folder yields an empty set instead of an exception.
  EXPECT_TRUE(_local_photo_name_catalog(dir() / "missing").empty());

  kelmar_test::write_bytes(dir() / "marked/TRVO1.png", "x");
  kelmar_test::write_bytes(dir() / "marked/A-p.jpg", "x");
  const Json marked = _scan_local_materials(path_text(dir() / "marked"));
  // Ready needs at least one candidate, not merely images; the marked files are still listed in
  // image_paths.
  EXPECT_EQ(marked["ready"], false);
  EXPECT_EQ(marked["message"], "已扫描本地素材 2 张，但没有可匹配原图");
  EXPECT_EQ(marked["image_paths"].size(), 2u);
}

}  // namespace
}  // namespace kelmar_sorter
