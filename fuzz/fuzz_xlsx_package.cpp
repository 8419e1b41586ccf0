// Feeds arbitrary bytes to the xlsx package reader as a workbook file: open, read every cell of
// the used range (bounded), edit a cell and write the package to memory-backed scratch space.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "kelmar_sorter/index_workbook/index_inspection.hpp"
#include "kelmar_sorter/index_workbook/xlsx_package.hpp"
#include "kelmar_sorter/support/errors.hpp"

namespace {

using namespace kelmar_sorter;

void exercise(Worksheet& sheet) {
  const int rows = std::min(sheet.max_row(), 200);
  const int columns = std::min(sheet.max_column(), 30);
  for (int row = 1; row <= rows; ++row) {
    for (int column = 1; column <= columns; ++column) (void)sheet.value(row, column);
  }
  try {
    (void)inspect_sheet(sheet);
  } catch (const Error&) {
  }
  sheet.copy_format(1, 1, rows + 1, 1);
  sheet.set_formula(rows + 1, 8, "=A1&I1&B1");
  sheet.set_text(1, 2, " x ");
  sheet.set_number(2, 1, 3LL);
  (void)sheet.to_xml();
}

}  // namespace

// Zip entries carry CRCs, so mutated packages rarely reach the XML; the same bytes are therefore
// also read as a sheet part (with themselves as the shared strings part).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    auto book = XlsxWorkbook::open_bytes(bytes, "fuzz.xlsx");
    exercise(book->sheet());
    (void)book->changed_parts();
  } catch (const Error&) {
  }
  try {
    const SharedStrings strings(bytes, "sst.xml", "fuzz");
    Worksheet sheet(bytes, "sheet.xml", "fuzz", &strings, {{3, 4}});
    exercise(sheet);
  } catch (const Error&) {
  }
  return 0;
}
