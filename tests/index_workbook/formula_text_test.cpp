/*
 * Checks how formulas are moved to other cells and how cell addresses are read. The expected
 * translations are computed by openpyxl in a Python run, so the first test needs Python with that
 * library; the other tests hold their expected values themselves.
 */
#include "kelmar_sorter/index_workbook/formula_text.hpp"

#include "kelmar_sorter/support/json_text.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

// openpyxl's Translator is the reference for how a shared formula reads in its other cells.
TEST(FormulaText, TranslatesLikeOpenpyxl) {
  // Some entries hold text that only looks like a reference, such as the quoted A1, LOG10 and
  // 1.5E+3.
  const std::vector<std::string> formulas = {
      "=A1+B2",    "=$A$1+A$1+$A1", "=SUM(A1:B3)", "=Sheet2!A1*2",     "='My Sheet'!B2:C3", "=\"A1\"&A1", "=LOG10(A1)",
      "=SUM(A:B)", "=SUM(1:3)",     "=A1*1.5E+3",  "=IF(A1>0,B$2,C1)", "=A2&I2&B2",         "=J2&H2&K2",  "=$A:$A",
  };
  const std::vector<std::pair<int, int>> moves = {{1, 0}, {0, 2}, {3, 1}, {0, 0}};
  Json cases = Json::array();
  for (const auto& formula : formulas) {
    for (const auto& [rows, columns] : moves) cases.push_back({formula, rows, columns});
  }
  // Only the distance from C3 matters: the move {3, 1} gives column 4 and row 6, so D6.
  const std::string script = R"PY(
import json, sys
from openpyxl.formula.translate import Translator
from openpyxl.utils import get_column_letter
out = []
for formula, rows, columns in json.loads(sys.argv[1]):
    dest = get_column_letter(3 + columns) + str(3 + rows)
    out.append(Translator(formula, origin="C3").translate_formula(dest))
print(json.dumps(out))
)PY";
  const Json expected = parse_json_text(kelmar_test::run_python(script, {json_dumps(cases, {-1})}));
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].dump());
    EXPECT_EQ(translate_formula(cases[i][0].get<std::string>(), cases[i][1], cases[i][2]),
              expected[i].get<std::string>());
  }
}

TEST(FormulaText, ReferencesLeavingTheSheetBecomeRefErrors) {
  // One row up, A2 becomes A1, but B1 would land on row 0, so that reference alone turns into the
  // error.
  EXPECT_EQ(translate_formula("=A2+B1", -1, 0), "=A1+#REF!");
  EXPECT_EQ(translate_formula("=A1", 0, -1), "=#REF!");
}

TEST(FormulaText, CellAddresses) {
  EXPECT_EQ(column_letter(1), "A");
  EXPECT_EQ(column_letter(28), "AB");
  EXPECT_EQ(column_letter(16384), "XFD");
  EXPECT_EQ(parse_cell_address("XFD1048576"), (CellAddress{1048576, 16384}));
  // XFE1 and A1048577 lie one step past the last column and row.
  for (const char* bad : {"", "A", "1", "A0", "XFE1", "A1048577", "A1B", "$A$1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_cell_address(bad));
  }
}

}  // namespace
}  // namespace kelmar_sorter
