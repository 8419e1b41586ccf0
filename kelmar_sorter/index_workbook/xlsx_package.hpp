// An xlsx or xlsm workbook opened as a package for in-place editing of one worksheet. The sheet
// is found through the workbook part and its relationships; saving writes a new package in which
// only the edited sheet (and, after edits, the workbook part with "recalculate on open", minus a
// stale calculation chain) is new, while every other part — styles, other sheets, drawings,
// defined names, a macro project — is carried over byte for byte.
// Not thread-safe: one thread owns an XlsxWorkbook.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kelmar_sorter/index_workbook/sheet_xml.hpp"
#include "kelmar_sorter/index_workbook/zip_container.hpp"

namespace kelmar_sorter {

class XlsxWorkbook {
 public:
  // Opens the workbook at `path` (the format is judged by content, not by the file name) and
  // selects the sheet named exactly `preferred_sheet`, else the active sheet. A file that is not
  // a workbook, lacks a part it names, or holds malformed XML: InvalidValueError; a missing file:
  // FileNotFoundError.
  static std::unique_ptr<XlsxWorkbook> open(const std::filesystem::path& path,
                                            const std::string& preferred_sheet = "Sheet1");
  static std::unique_ptr<XlsxWorkbook> open_bytes(std::string bytes, const std::string& what,
                                                  const std::string& preferred_sheet = "Sheet1");

  // The package file's bytes as they were opened.
  const std::string& source_bytes() const { return zip_->bytes(); }
  const std::string& sheet_name() const { return sheet_name_; }
  Worksheet& sheet() { return *sheet_; }
  const Worksheet& sheet() const { return *sheet_; }

  // Writes the package to `path`, which must not exist yet. Failures leave nothing at `path`.
  void save_as(const std::filesystem::path& path);
  // The parts `save_as` writes anew, by name, for callers that check what a save changes.
  std::map<std::string, std::string> changed_parts();
  std::set<std::string> removed_parts() const;

 private:
  XlsxWorkbook() = default;
  void load(const std::string& preferred_sheet);

  std::unique_ptr<ZipContainer> zip_;
  std::string what_;
  std::string workbook_part_;
  std::string workbook_xml_;
  std::string workbook_rels_part_;
  std::string workbook_rels_xml_;
  std::string calc_chain_part_;
  std::string calc_chain_rel_id_;
  std::string sheet_name_;
  std::unique_ptr<SharedStrings> shared_strings_;
  std::unique_ptr<Worksheet> sheet_;
};

// The relationships part of a package part: "xl/workbook.xml" → "xl/_rels/workbook.xml.rels".
std::string relationships_part(const std::string& part);
// A relationship target resolved against its source part ("/xl/a.xml" is package-absolute).
std::string resolve_relationship_target(const std::string& source_part, const std::string& target);

}  // namespace kelmar_sorter
