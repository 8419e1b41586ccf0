#include <fstream>
#include <functional>
#include <regex>

#include "kelmar_sorter/index_workbook/xlsx_package.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "workbook_fixtures.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::make_workbook;
using kelmar_test::read_part;
using kelmar_test::read_workbook;
namespace fs = std::filesystem;

const char* const kSheet1 = "xl/worksheets/sheet1.xml";
const char* const kSharedStringsType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";

// Builds the triple that make_workbook reads from patch_re. Only the first match is replaced, a
// dot in the pattern also matches line breaks, and the new text is inserted literally. On the same
// part these run after the plain patches, so a pattern sees their result.
Json patch_re(const std::string& part, const std::string& pattern, const std::string& text) {
  return Json::array({part, pattern, text});
}

// Adds a part with its workbook relationship and content type override.
void add_workbook_part(Json& layout, const std::string& part, const std::string& rel_type,
                       const std::string& content_type, const std::string& xml) {
  layout["add"].push_back(Json::array({part, xml}));
  // Each patch puts the closing tag back, so several patches can anchor on the same tag one after
  // another. The relationship id is built from rel_type, so a second part of the same type in one
  // layout would repeat it.
  layout["patch"].push_back(
      Json::array({"xl/_rels/workbook.xml.rels", "</Relationships>",
                   "<Relationship Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                   "relationships/" +
                       rel_type + "\" Target=\"/" + part + "\" Id=\"rIdX" + rel_type + "\"/></Relationships>"}));
  layout["patch"].push_back(
      Json::array({"[Content_Types].xml", "</Types>",
                   "<Override PartName=\"/" + part + "\" ContentType=\"" + content_type + "\"/></Types>"}));
}

Json base_layout() {
  Json layout = Json::object();
  // The bold on the otherwise empty Z1 puts a second cell format into styles.xml. It stays there
  // when the sheet data is replaced, so s="1" in the planted XML has something to point at.
  layout["sheets"] = Json::array({{{"name", "Sheet1"}, {"rows", {{"x"}}}, {"styles", {{"Z1", {{"bold", true}}}}}}});
  layout["patch"] = Json::array();
  layout["patch_re"] = Json::array();
  layout["add"] = Json::array();
  return layout;
}

// Every encoding other writers use, planted into one sheet.
const char* const kMixedSheetData = R"XML(<sheetData>
<row r="2" spans="1:4"><c r="A2"><v>5</v></c><c r="B2" t="n"><v>5.0</v></c><c r="C2"><v> 7 </v></c><c r="D2"><v>1.5E+20</v></c><c r="E2"><v>-0</v></c><c r="F2"><v>.5</v></c><c r="G2"><v>5.</v></c><c r="H2"><v>1E-3</v></c><c r="I2"><v>+5</v></c><c r="J2"><v>05</v></c></row>
<row r="3"><c r="A3" t="s"><v>0</v></c><c r="B3" t="s"><v>1</v></c><c r="C3" t="s"><v>2</v></c><c r="D3" t="inlineStr"><is><t>a</t><r><t>b</t></r></is></c><c r="E3" t="b"><v>0</v></c><c r="F3" t="e"><v>#N/A</v></c><c r="G3" t="str"><v>plain str</v></c><c r="H3" s="1"/><c r="I3" t="s"><v></v></c><c r="J3" t="inlineStr"><is><t xml:space="preserve"> sp </t></is></c></row>
<row r="4"><c r="A4"><f>SUM(A2:B2)</f><v>10</v></c><c r="B4" t="str"><f>A3&amp;"A1"</f><v>x</v></c><c r="C4"><f t="shared" ref="C4:E5" si="0">A4+$B$2+A$1</f><v>1</v></c><c r="D4"><f t="shared" si="0"/><v>2</v></c><c r="E4"><f t="shared" si="0"/><v>2</v></c><c r="F4"><f t="shared" si="1"/></c><c r="G4"><f t="shared" ref="F4:G4" si="1">A1*2</f></c></row>
<row r="5"><c r="C5"><f t="shared" si="0"/><v>3</v></c><c r="D5"><f t="shared" si="0"/></c><c r="E5"><f t="shared" si="0"/></c></row>
<row r="30"><c r="A30"/></row>
</sheetData><mergeCells count="1"><mergeCell ref="A50:B51"/></mergeCells><hyperlinks><hyperlink ref="D70" location="'Sheet1'!A1" display="x"/></hyperlinks>)XML";

// The three entries are a plain text, rich text in two runs and an escaped text. The runs join to
// T恤 without the phonetic ティ. In the third, _x005F_ stands for an underscore, so the result is
// a_x0041_b; decoding it a second time would wrongly give aAb.
const char* const kSharedStrings =
    R"XML(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="3" uniqueCount="3"><si><t>款号</t></si><si><r><t>T</t></r><r><rPr><sz val="11"/></rPr><t>恤</t></r><rPh sb="0" eb="1"><t>ティ</t></rPh></si><si><t>a_x005F_x0041_b</t></si></sst>)XML";

Json mixed_layout() {
  Json layout = base_layout();
  // The planted text goes on past the closing sheetData tag, so the merge A50:B51 and the
  // hyperlink on D70 arrive in the same replacement. D70 has no cell element, yet it carries the
  // used range to row 70.
  layout["patch_re"].push_back(patch_re(kSheet1, "<sheetData>.*</sheetData>", kMixedSheetData));
  add_workbook_part(layout, "xl/sharedStrings.xml", "sharedStrings", kSharedStringsType, kSharedStrings);
  // A comment anchors a used cell without any <c> element.
  layout["add"].push_back(Json::array(
      {"xl/comments1.xml",
       R"(<comments xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><authors><author>a</author></authors><commentList><comment ref="G60" authorId="0"><text><t>note</t></text></comment></commentList></comments>)"}));
  layout["add"].push_back(Json::array(
      {"xl/worksheets/_rels/sheet1.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments" Target="../comments1.xml"/></Relationships>)"}));
  layout["patch"].push_back(Json::array(
      {"[Content_Types].xml", "</Types>",
       "<Override PartName=\"/xl/comments1.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.comments+xml\"/></Types>"}));
  return layout;
}

// Checks every cell openpyxl reports against our reading of the same sheet.
void expect_same_cells(const Worksheet& sheet, const Json& reference) {
  EXPECT_EQ(sheet.max_row(), reference["max_row"].get<int>());
  EXPECT_EQ(sheet.max_column(), reference["max_column"].get<int>());
  for (const auto& [address, cell] : reference["cells"].items()) {
    SCOPED_TRACE(address);
    // openpyxl gives an empty hyperlink cell its link text as value; the cell only counts as used.
    if (address == "D70") continue;
    const auto at = parse_cell_address(address);
    ASSERT_TRUE(at);
    const CellValue value = sheet.value(at->row, at->column);
    const std::string type = cell[0];
    const std::string text = cell[1];
    if (type == "NoneType") {
      EXPECT_TRUE(value.is_empty()) << value.text;
    } else if (type == "int") {
      EXPECT_EQ(value.kind, CellValue::Kind::integer);
      // The text is compared with Python's repr, so integers must come out in normal form whatever
      // the file holds: 05 and +5 both give 5, and -0 gives 0.
      EXPECT_EQ(value.text, text);
    } else if (type == "float") {
      EXPECT_EQ(value.kind, CellValue::Kind::real);
      // The spelling in the file decides the kind: B2 holds 5.0 and is a float, A2 holds 5 and is
      // an integer. 1.5E+20 has to read as 1.5e+20.
      EXPECT_EQ(value.text, text);
    } else if (type == "bool") {
      EXPECT_EQ(value.kind, CellValue::Kind::boolean);
      EXPECT_EQ(value.text, text);
    } else {
      // Formulas and errors arrive here too: openpyxl returns the formula text with its equals
      // sign instead of the stored result, and #N/A as a plain string.
      EXPECT_EQ(type, "str");
      EXPECT_FALSE(value.is_number());
      EXPECT_EQ(value.text, text);
    }
  }
}

class XlsxEditor : public kelmar_test::TempDirTest {};

TEST_F(XlsxEditor, ReadsCellsAndUsedRangeAsOpenpyxl) {
  const auto path = dir() / "mixed.xlsx";
  make_workbook(path, mixed_layout());
  const Json reference = read_workbook(path);
  const auto book = XlsxWorkbook::open(path);
  EXPECT_EQ(book->sheet_name(), "Sheet1");
  EXPECT_EQ(book->sheet().max_row(), 70);
  expect_same_cells(book->sheet(), reference["Sheet1"]);
  // Spot checks of what the table above compares, so a reference change shows up plainly.
  EXPECT_EQ(book->sheet().value(4, 5).text, "=C4+$B$2+C$1");
  // D5 lies one column right and one row down from the master C4, so A4 in its formula moves to B5
  // and A$1 to B$1, while $B$2 stays.
  EXPECT_EQ(book->sheet().value(5, 4).text, "=B5+$B$2+B$1");
  // F4 joins group 1 before its master G4 appears in the XML, so there is no formula to shift yet
  // and only the equals sign remains, as in openpyxl.
  EXPECT_EQ(book->sheet().value(4, 6).text, "=");
  EXPECT_EQ(book->sheet().value(3, 2).text, "T恤");
  EXPECT_EQ(book->sheet().value(3, 3).text, "a_x0041_b");
}

TEST_F(XlsxEditor, ChoosesSheet1ElseTheActiveSheet) {
  struct Case {
    std::vector<std::string> names;
    int active;
    std::string expected;
  };
  // The name must match exactly: sheet1 in lower case and Sheet1 with a trailing blank are not
  // taken for it. The latter is picked only because it is active.
  const std::vector<Case> cases = {
      {{"Data", "Sheet1"}, 0, "Sheet1"},
      {{"sheet1", "Other"}, 1, "Other"},
      {{"A", "B", "C"}, 2, "C"},
      {{"Sheet1 ", "B"}, 0, "Sheet1 "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.expected);
    Json layout = Json::object();
    layout["sheets"] = Json::array();
    // Each sheet holds its own name in A1, so the later read proves that the cells, and not just
    // the reported name, come from the chosen sheet.
    for (const auto& name : c.names) layout["sheets"].push_back({{"name", name}, {"rows", {{name}}}});
    layout["active"] = c.active;
    const auto path = dir() / ("pick" + std::to_string(i) + ".xlsx");
    make_workbook(path, layout);
    const auto book = XlsxWorkbook::open(path);
    EXPECT_EQ(book->sheet_name(), c.expected);
    EXPECT_EQ(book->sheet().value(1, 1).text, c.expected);
    const Json reference = read_workbook(path);
    // Checks the table itself: without a Sheet1 the expected name has to be the one openpyxl calls
    // active.
    const bool has_sheet1 = std::find(c.names.begin(), c.names.end(), "Sheet1") != c.names.end();
    EXPECT_EQ(c.expected, has_sheet1 ? "Sheet1" : reference["active"].get<std::string>());
  }
}

// A package with a second sheet, a calculation chain and a shared formula group whose master
// gets overwritten.
Json edit_layout() {
  Json layout = Json::object();
  layout["sheets"] =
      Json::array({{{"name", "Sheet1"},
                    {"rows", {{"序号", "款号", "c"}, {1, "A", 2.5}, {2, "B", 3}}},
                    {"styles", {{"C2", {{"bold", true}, {"fill", "FFFF00"}, {"number_format", "0.00"}}}}}},
                   {{"name", "Other"}, {"rows", {{"keep", 1}}}}});
  layout["patch"] = Json::array();
  layout["add"] = Json::array();
  // H2 becomes the master of a shared group over H2:H3, and H3 only refers to it with an empty
  // formula. The last pattern leaves calcPr with nothing but a calcId, so a recalculation flag
  // seen after saving must come from the editor.
  layout["patch_re"] = Json::array(
      {patch_re(kSheet1, "</row><row r=\"3\">",
                "<c r=\"H2\"><f t=\"shared\" ref=\"H2:H3\" si=\"0\">A2&amp;B2</f><v>1A</v></c></row><row r=\"3\">"),
       patch_re(kSheet1, "</row></sheetData>", "<c r=\"H3\"><f t=\"shared\" si=\"0\"/><v>2B</v></c></row></sheetData>"),
       patch_re("xl/workbook.xml", "<calcPr[^>]*/>", "<calcPr calcId=\"191029\"/>")});
  add_workbook_part(
      layout, "xl/calcChain.xml", "calcChain",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml",
      R"(<calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><c r="H2" i="1"/><c r="H3"/></calcChain>)");
  return layout;
}

TEST_F(XlsxEditor, EditsReadBackWithOpenpyxlAndKeepOtherParts) {
  const auto path = dir() / "book.xlsx";
  make_workbook(path, edit_layout());
  const auto out = dir() / "out.xlsx";
  {
    auto book = XlsxWorkbook::open(path);
    Worksheet& sheet = book->sheet();
    EXPECT_EQ(sheet.value(3, 8).text, "=A3&B3");
    sheet.copy_format(2, 3, 5, 3);
    sheet.set_number(5, 1, 7LL);
    sheet.set_text(5, 2, " 款 b ");
    sheet.set_formula(5, 8, "=A5&I5&B5");
    sheet.set_number(6, 1, 2.0);
    sheet.set_text(2, 2, "Z&<>\"");   // replaces an existing text
    sheet.set_formula(2, 8, "=1+1");  // the group's master: H3 must keep its own formula
    sheet.set_number(4, 26, 1LL);     // a row that did not exist, between others
    book->save_as(out);
  }
  const Json after = read_workbook(out);
  const Json& cells = after["Sheet1"]["cells"];
  EXPECT_EQ(cells["A5"], Json::array({"int", "7", cells["A5"][2]}));
  EXPECT_EQ(cells["B5"][1], " 款 b ");
  EXPECT_EQ(cells["H5"][1], "=A5&I5&B5");
  EXPECT_EQ(cells["A6"][0], "float");
  EXPECT_EQ(cells["A6"][1], "2.0");
  EXPECT_EQ(cells["B2"][1], "Z&<>\"");
  EXPECT_EQ(cells["H2"][1], "=1+1");
  EXPECT_EQ(cells["H3"][1], "=A3&B3");
  EXPECT_EQ(cells["Z4"][1], "1");
  EXPECT_EQ(cells["C5"][2], cells["C2"][2]);
  EXPECT_NE(cells["C5"][2], 0);
  EXPECT_EQ(after["Sheet1"]["max_row"], 6);
  EXPECT_EQ(after["Sheet1"]["max_column"], 26);

  // Untouched parts are the same bytes; the chain is gone and a recalculation is requested.
  for (const char* part : {"xl/styles.xml", "xl/worksheets/sheet2.xml", "xl/theme/theme1.xml", "docProps/app.xml"}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(read_part(out, part), read_part(path, part));
  }
  EXPECT_EQ(read_part(out, "xl/calcChain.xml"), "MISSING");
  EXPECT_EQ(read_part(out, "xl/worksheets/sheet2.xml"), read_part(path, "xl/worksheets/sheet2.xml"));
  const auto decoded = [](const fs::path& file, const std::string& part) {
    return kelmar_test::run_python(
        "import sys,zipfile;sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())",
        {path_text(file), part});
  };
  EXPECT_EQ(decoded(out, "[Content_Types].xml").find("calcChain"), std::string::npos);
  EXPECT_EQ(decoded(out, "xl/_rels/workbook.xml.rels").find("calcChain"), std::string::npos);
  EXPECT_NE(decoded(out, "xl/workbook.xml").find("fullCalcOnLoad=\"1\""), std::string::npos);
  const std::string sheet = decoded(out, kSheet1);
  EXPECT_NE(sheet.find("<dimension ref=\"A1:Z6\"/>"), std::string::npos) << sheet;
  // Rows ascend and every cell carries its position.
  std::vector<int> rows;
  const std::regex row_pattern("<row r=\"(\\d+)\"");
  for (auto it = std::sregex_iterator(sheet.begin(), sheet.end(), row_pattern); it != std::sregex_iterator(); ++it) {
    rows.push_back(std::stoi((*it)[1]));
  }
  EXPECT_EQ(rows, (std::vector<int>{1, 2, 3, 4, 5, 6}));

  // Untouched entries are copied raw: same CRC, compressed size and time, same order.
  const std::string script = R"PY(
import sys, zipfile
a = zipfile.ZipFile(sys.argv[1]); b = zipfile.ZipFile(sys.argv[2])
changed = {"xl/worksheets/sheet1.xml", "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "[Content_Types].xml", "xl/calcChain.xml"}
order_a = [i.filename for i in a.infolist() if i.filename != "xl/calcChain.xml"]
order_b = [i.filename for i in b.infolist()]
assert order_a == order_b, (order_a, order_b)
for i in a.infolist():
    if i.filename in changed: continue
    j = b.getinfo(i.filename)
    assert (i.CRC, i.compress_size, i.date_time) == (j.CRC, j.compress_size, j.date_time), i.filename
print("ok")
)PY";
  EXPECT_EQ(kelmar_test::run_python(script, {path_text(path), path_text(out)}), "ok\n");
}

TEST_F(XlsxEditor, MacroWorkbookKeepsItsProjectByteForByte) {
  Json layout = edit_layout();
  std::string project("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  // Yields varied but repeatable bytes: 0, 138, 25 and so on, with values up to 250 and a cycle of
  // 251. Zero bytes occur among them, so handling that stops at a zero would show.
  for (int i = 0; i < 3000; ++i) project += static_cast<char>((i * 7919) % 251);
  layout["add_b64"] = Json::array({Json::array({"xl/vbaProject.bin", base64_encode(project)})});
  layout["patch"].push_back(
      Json::array({"[Content_Types].xml", "<Default ",
                   "<Default Extension=\"bin\" ContentType=\"application/vnd.ms-office.vbaProject\"/><Default "}));
  // The main content type is switched in two steps, since patches run in order: the first puts a
  // marker in place of its ending, the second replaces the whole type found through that marker.
  layout["patch"].push_back(Json::array({"[Content_Types].xml", "spreadsheetml.sheet.main+xml", "PLACEHOLDER"}));
  layout["patch"].push_back(
      Json::array({"[Content_Types].xml", "application/vnd.openxmlformats-officedocument.PLACEHOLDER",
                   "application/vnd.ms-excel.sheet.macroEnabled.main+xml"}));
  layout["patch"].push_back(
      Json::array({"xl/_rels/workbook.xml.rels", "</Relationships>",
                   "<Relationship Type=\"http://schemas.microsoft.com/office/2006/relationships/vbaProject\" "
                   "Target=\"vbaProject.bin\" Id=\"rIdVba\"/></Relationships>"}));
  // The xlsm ending matters: read_workbook asks openpyxl to keep the macro project only for that
  // ending.
  const auto path = dir() / "macro.xlsm";
  make_workbook(path, layout);
  const auto out = dir() / "macro-out.xlsm";
  {
    auto book = XlsxWorkbook::open(path);
    book->sheet().set_text(4, 2, "C");
    book->save_as(out);
  }
  EXPECT_EQ(read_part(out, "xl/vbaProject.bin"), base64_encode(project));
  const Json after = read_workbook(out);
  EXPECT_EQ(after["Sheet1"]["cells"]["B4"][1], "C");
}

TEST_F(XlsxEditor, RefusesDamagedPackagesWithClearErrors) {
  const auto good = dir() / "good.xlsx";
  make_workbook(good, base_layout());
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"text file", [&](const fs::path& p) { std::ofstream(p) << "not a zip"; }, "不是有效的 Excel 文件"},
      {"zip without workbook",
       [&](const fs::path& p) {
         kelmar_test::run_python(
             "import zipfile,sys\nwith zipfile.ZipFile(sys.argv[1],'w') as z: z.writestr('a.txt','x')", {path_text(p)});
       },
       "缺少 [Content_Types].xml"},
      {"missing sheet part",
       [&](const fs::path& p) {
         make_workbook(p, [] {
           Json s = base_layout();
           s["remove"] = {kSheet1};
           return s;
         }());
       },
       "缺少部件 xl/worksheets/sheet1.xml"},
      {"malformed sheet",
       [&](const fs::path& p) {
         Json s = base_layout();
         s["patch"].push_back(Json::array({kSheet1, "</sheetData>", "</sheetDat>"}));
         make_workbook(p, s);
       },
       "xl/worksheets/sheet1.xml 不是有效的 XML"},
      {"malformed workbook",
       [&](const fs::path& p) {
         Json s = base_layout();
         s["patch"].push_back(Json::array({"xl/workbook.xml", "<sheets>", "<sheets"}));
         make_workbook(p, s);
       },
       "xl/workbook.xml 不是有效的 XML"},
      {"duplicate row",
       [&](const fs::path& p) {
         Json s = base_layout();
         s["patch"].push_back(
             Json::array({kSheet1, "</sheetData>", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>"}));
         make_workbook(p, s);
       },
       "行号重复或倒序: 1"},
      {"sheet of millions of repeated rows, small on disk",
       [&](const fs::path& p) {
         const auto plain = dir() / "plain-for-huge.xlsx";
         make_workbook(plain, base_layout());
         kelmar_test::run_python(
             "import zipfile,sys\n"
             "with zipfile.ZipFile(sys.argv[1]) as a, zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_DEFLATED) as b:\n"
             "  for i in a.infolist():\n"
             "    d=a.read(i.filename)\n"
             "    if i.filename=='xl/worksheets/sheet1.xml':\n"
             "      d=d.replace(b'</sheetData>', b'<row><c><v>1</v></c></row>'*3000000+b'</sheetData>')\n"
             "    b.writestr(i.filename, d)\n",
             {path_text(plain), path_text(p)});
         ASSERT_LT(fs::file_size(p), 2u << 20);
       },
       "Excel 文件部件 xl/worksheets/sheet1.xml 过大（解压后超过 64 MB）"},
      {"bad number",
       [&](const fs::path& p) {
         Json s = base_layout();
         s["patch_re"].push_back(patch_re(kSheet1, "<c r=\"A1\".*?</c>", "<c r=\"A1\"><v>0x10</v></c>"));
         make_workbook(p, s);
       },
       "数值无法识别: 0x10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir() / (c.name + ".xlsx");
    c.make(path);
    try {
      const auto book = XlsxWorkbook::open(path);
      (void)book->sheet().value(1, 1);
      ADD_FAILURE() << "opened";
    } catch (const InvalidValueError& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(path_text(path)), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(XlsxWorkbook::open(dir() / "absent.xlsx"), FileNotFoundError);
}

TEST_F(XlsxEditor, RefusesWritesIntoMergedAndArrayCells) {
  Json layout = base_layout();
  layout["patch_re"].push_back(
      patch_re(kSheet1, "</sheetData>",
               "<row r=\"3\"><c r=\"C3\"><f t=\"array\" ref=\"C3:C4\">A1:A2*2</f></c></row></sheetData>"
               "<mergeCells count=\"1\"><mergeCell ref=\"E5:F6\"/></mergeCells>"));
  const auto path = dir() / "merged.xlsx";
  make_workbook(path, layout);
  auto book = XlsxWorkbook::open(path);
  // F6 is covered by the merge, and C4 is filled by the array formula although it has no cell
  // element. A merge keeps its value in the top-left cell, so E5 stays writable.
  EXPECT_THROW(book->sheet().set_text(6, 6, "x"), InvalidValueError);
  EXPECT_THROW(book->sheet().set_text(4, 3, "x"), InvalidValueError);
  EXPECT_NO_THROW(book->sheet().set_text(5, 5, "top-left"));
  // XML 1.0 has no way to hold the control character 7, so such text is refused when it is set.
  EXPECT_THROW(book->sheet().set_text(7, 1, std::string("bell\x07")), InvalidValueError);
}

}  // namespace
}  // namespace kelmar_sorter
