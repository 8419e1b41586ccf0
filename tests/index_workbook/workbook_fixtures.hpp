// Workbooks for the index workbook tests, made by openpyxl in Debian's python (the independent
// reference), optionally patched at the XML level to model what other writers store (shared
// strings, rich text, shared formulas, calculation chains, macro projects), and read back by
// openpyxl after our edits.
#pragma once

#include <filesystem>
#include <string>

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "support/test_support.hpp"

namespace kelmar_test {

// A catalog row of the given style number, with the record id "rec-{spu}".
inline kelmar_sorter::SourceRecord source_record(const std::string& spu, const std::string& image = "",
                                                 const std::string& category = "") {
  kelmar_sorter::SourceRecord r;
  r.record_id = "rec-" + spu;
  r.spu = spu;
  r.image_name = image;
  r.category = category;
  return r;
}

// layout: {"sheets": [{"name": "Sheet1", "rows": [[...], ...], "styles": {"A2": {"bold": true,
// "fill": "FFFF00", "number_format": "0.00"}}}], "active": 0,
// "patch": [[part, old_text, new_text], ...]  (text replaced once, must be present),
// "patch_re": [[part, pattern, new_text], ...]  (first match replaced, must be present),
// "add": [[part, text], ...], "add_b64": [[part, base64], ...], "remove": [part, ...]}
// Cell values are JSON values; null leaves the cell out.
inline void make_workbook(const fs::path& path, const kelmar_sorter::Json& layout) {
  static const char* const script = R"PY(
import base64, json, re, sys, zipfile, os
import openpyxl
from openpyxl.styles import Font, PatternFill
layout = json.loads(sys.argv[1]); out = sys.argv[2]
wb = openpyxl.Workbook()
first = True
for sheet in layout["sheets"]:
    ws = wb.active if first else wb.create_sheet()
    first = False
    ws.title = sheet["name"]
    for r, row in enumerate(sheet.get("rows", []), 1):
        for c, v in enumerate(row, 1):
            if v is not None:
                ws.cell(r, c, v)
    for ref, style in sheet.get("styles", {}).items():
        cell = ws[ref]
        if style.get("bold"): cell.font = Font(bold=True)
        if style.get("fill"): cell.fill = PatternFill("solid", fgColor=style["fill"])
        if style.get("number_format"): cell.number_format = style["number_format"]
wb.active = layout.get("active", 0)
tmp = out + ".plain"
wb.save(tmp)
patch = layout.get("patch", []); add = layout.get("add", []); add_b64 = layout.get("add_b64", []); remove = layout.get("remove", [])
with zipfile.ZipFile(tmp) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
    for info in src.infolist():
        if info.filename in remove: continue
        data = src.read(info.filename)
        for part, old, new in patch:
            if part == info.filename:
                text = data.decode("utf-8")
                assert old in text, (part, old)
                data = text.replace(old, new, 1).encode("utf-8")
        for part, pattern, new in layout.get("patch_re", []):
            if part == info.filename:
                text = data.decode("utf-8")
                assert re.search(pattern, text, re.S), (part, pattern)
                data = re.sub(pattern, lambda m: new, text, count=1, flags=re.S).encode("utf-8")
        dst.writestr(info, data)
    for part, text in add: dst.writestr(part, text.encode("utf-8"))
    for part, b64 in add_b64: dst.writestr(part, base64.b64decode(b64))
os.remove(tmp)
)PY";
  run_python(script, {kelmar_sorter::json_dumps(layout, {-1}), kelmar_sorter::path_text(path)});
}

// What openpyxl reads: {"sheets": [names], "active": name, "<name>": {"max_row", "max_column",
// "cells": {"A1": [type, text, style_id]}}}; type is int, float, str, bool or NoneType, text is
// repr() for numbers and the value for texts.
inline kelmar_sorter::Json read_workbook(const fs::path& path) {
  static const char* const script = R"PY(
import json, sys
import openpyxl
wb = openpyxl.load_workbook(sys.argv[1], keep_vba=sys.argv[1].lower().endswith(".xlsm"))
out = {"sheets": wb.sheetnames, "active": wb.active.title if wb.active is not None else None}
for ws in wb.worksheets:
    cells = {}
    for row in ws.iter_rows():
        for cell in row:
            v = cell.value
            text = v if isinstance(v, str) else repr(v)
            cells[cell.coordinate] = [type(v).__name__, text, cell.style_id]
    out[ws.title] = {"max_row": ws.max_row, "max_column": ws.max_column, "cells": cells}
print(json.dumps(out, ensure_ascii=True))
)PY";
  return kelmar_sorter::parse_json_text(run_python(script, {kelmar_sorter::path_text(path)}));
}

// The raw bytes of one package part (python's zipfile), for byte-for-byte comparisons.
inline std::string read_part(const fs::path& path, const std::string& part) {
  static const char* const script = R"PY(
import sys, zipfile, base64
with zipfile.ZipFile(sys.argv[1]) as z:
    names = z.namelist()
    print(base64.b64encode(z.read(sys.argv[2])).decode() if sys.argv[2] in names else "MISSING")
)PY";
  std::string out = run_python(script, {kelmar_sorter::path_text(path), part});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace kelmar_test
