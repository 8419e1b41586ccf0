/*
 * Snapshot rows are turned into source records, starting from the cell helpers and ending with
 * whole snapshots. Cells become text, codes are normalized, and rows sharing a code merge into one
 * record. Requested codes pass through the same normalization, so " ab12 " finds "ab 12". Refusals
 * are checked by their full message.
 */
#include "kelmar_sorter/planning/planning.hpp"

#include "kelmar_sorter/support/errors.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

// Fixes the column names for code, style image and category that the snapshots below use.
std::vector<SourceRecord> select(const std::string& snapshot, const std::vector<std::string>& spus) {
  return select_records(Json::parse(snapshot), spus, "款号", "款式图", "品类");
}

// Gives the refusal message, or "no error" when the selection succeeds, so an unexpected success
// shows up as a plain text mismatch.
std::string refusal(const std::string& snapshot, const std::vector<std::string>& spus) {
  try {
    select(snapshot, spus);
  } catch (const InvalidValueError& error) {
    return error.what();
  }
  return "no error";
}

// A filename marker wins over the rest of the string and ends at the semicolon. Lists join their
// non-blank items with commas. Objects give the first non-empty field, so a blank filename and a
// name of 0 fall through to text. Numbers and booleans read as Python prints them.
TEST(CellText, FormsOfCells) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", ""},
      {R"("  padded  ")", "padded"},
      {R"("filename: a b.jpg ;url:https://x/a.jpg")", "a b.jpg"},
      {R"("x;filename:second.png;filename:third.png")", "second.png"},
      {R"(["a", "", null, {"name": "b"}, 3])", "a,b,3"},
      {R"({"filename": "", "name": 0, "text": "t", "value": "v"})", "t"},
      {R"({"other": "x"})", ""},
      {"12", "12"},
      {"12.0", "12.0"},
      {"1e-05", "1e-05"},
      {"true", "True"},
      {"false", "False"},
  };
  for (const auto& [cell, expected] : cases) {
    SCOPED_TRACE(cell);
    EXPECT_EQ(_text(Json::parse(cell)), expected);
  }
}

// Zero and false count as no code at all, while true does not. Upper-casing may lengthen the text:
// ß becomes SS.
TEST(CellText, NormalizeSpu) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(" ab 12\u3000")", "AB12"},
      {R"("straße")", "STRASSE"},
      {"0", ""},
      {"false", ""},
      {R"("")", ""},
      {"null", ""},
      {"123", "123"},
      {"true", "TRUE"},
  };
  for (const auto& [cell, expected] : cases) {
    SCOPED_TRACE(cell);
    EXPECT_EQ(_normalize_spu(Json::parse(cell)), expected);
  }
}

TEST(CellText, StyleImageUrls) {
  const Json row = Json::parse(R"({
    "款式图": [{"url": " https://a/1.jpg "}, {"downloadUrl": "file:///c/2.jpg"}, {"url": "ftp://x/3.jpg"},
               "filename:x.jpg; url:https://a/4.jpg;url:file:///no.jpg", 5],
    "rawFields": {"款式图": "url:https://a/1.jpg; url:http://a/6.jpg"}})");
  // Addresses keep the order in which they are first seen, with rawFields last, so its copy of
  // 1.jpg adds nothing. A file address is taken from an object but not from a url: marker in text,
  // and ftp is dropped.
  EXPECT_EQ(_style_image_urls(row, "款式图"),
            (std::vector<std::string>{"https://a/1.jpg", "file:///c/2.jpg", "https://a/4.jpg", "http://a/6.jpg"}));
  EXPECT_TRUE(_style_image_urls(Json::parse("[1]"), "款式图").empty());
}

TEST(SelectRecords, GroupsRowsInSnapshotOrder) {
  const std::string snapshot = R"({"rows": [], "items": [
    "not a row",
    {"recordId": "r1", "款号": "a1", "款式图": [{"url": "https://x/1.jpg", "name": "one.jpg"}], "品类": ""},
    {"__record_id": "r2", "款号": "ab 12", "款式图": "filename:b.jpg;url:https://x/b.jpg", "品类": "裤子"},
    {"id": "r3", "款号": "AB12", "款式图": "", "品类": "短裤",
     "rawFields": {"款式图": [{"url": "https://x/b.jpg"}, {"url": "https://x/c.jpg"}]}},
    {"id": "r1", "款号": "A1", "品类": "上衣"}]})";
  // An empty rows list falls back to items; requests come back in snapshot order.
  const auto records = select(snapshot, {" ab12 ", "a 1"});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].spu, "A1");
  // Two rows carry the id r1, which is listed once.
  EXPECT_EQ(records[0].record_ids, std::vector<std::string>{"r1"});
}

TEST(SelectRecords, BuildsRecordsAndRefuses) {
  const std::string snapshot = R"({"rows": [
    {"recordId": "r1", "款号": "a1", "款式图": [{"url": "https://x/1.jpg", "name": "one.jpg"}], "品类": ""},
    {"__record_id": "r2", "款号": "ab 12", "款式图": "filename:b.jpg;url:https://x/b.jpg", "品类": "裤子"},
    {"id": "r3", "款号": "AB12", "款式图": "", "品类": "短裤",
     "rawFields": {"款式图": [{"url": "https://x/b.jpg"}, {"url": "https://x/c.jpg"}]}},
    {"id": "r1", "款号": "A1", "品类": "上衣"},
    {"款号": "NOID"}]})";
  // The row without an id does no harm here, because its code was not requested.
  const auto records = select(snapshot, {"ab12", "a 1"});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].spu, "A1");
  EXPECT_EQ(records[0].record_ids, std::vector<std::string>{"r1"});
  // The first non-blank value wins: the first A1 row has an empty category, so the later row
  // supplies it.
  EXPECT_EQ(records[0].category, "上衣");
  EXPECT_EQ(records[0].image_name, "one.jpg");
  EXPECT_EQ(records[1].spu, "AB12");
  EXPECT_EQ(records[1].record_id, "r2");
  EXPECT_EQ(records[1].record_ids, (std::vector<std::string>{"r2", "r3"}));
  EXPECT_EQ(records[1].style_image_urls, (std::vector<std::string>{"https://x/b.jpg", "https://x/c.jpg"}));
  EXPECT_EQ(records[1].category, "裤子");

  EXPECT_EQ(refusal(snapshot, {" ", ""}), "至少提供一个 --spu");
  EXPECT_EQ(refusal(R"({"rows": "bad"})", {"A1"}), "钉钉快照缺少 rows");
  // A matching row without an id is reported ahead of ZZ, which is not found at all.
  EXPECT_EQ(refusal(snapshot, {"ZZ", "NOID"}), "钉钉款号 NOID 缺少 recordId");
  // One unknown code refuses the whole request, even though A1 exists. The missing codes are
  // listed sorted, not in the order asked.
  EXPECT_EQ(refusal(snapshot, {"Z2", "A1", "Z1"}), "钉钉快照未找到款号: Z1, Z2");
  EXPECT_EQ(refusal("{}", {"A1"}), "钉钉快照未找到款号: A1");
}

class SnapshotFileTest : public kelmar_test::TempDirTest {};

TEST_F(SnapshotFileTest, LoadRefusesNonObjects) {
  // The size counts the object's keys, not its rows.
  EXPECT_EQ(load_snapshot(write("s.json", R"({"rows": []})")).size(), 1u);
  try {
    load_snapshot(write("s.json", "[1, 2]"));
    FAIL();
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(), "快照必须是 JSON 对象");
  }
  EXPECT_THROW(load_snapshot(write("s.json", "{\"a\": \"\xff\"}")), InvalidValueError);
  EXPECT_THROW(load_snapshot(dir() / "missing.json"), FileNotFoundError);
}

}  // namespace
}  // namespace kelmar_sorter
