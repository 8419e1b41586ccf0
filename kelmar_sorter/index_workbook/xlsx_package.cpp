/*
 * Opens an Excel package held in memory, picks one worksheet to work on, and saves the package
 * with just the affected parts replaced. Both open functions end in load, which goes from the
 * package relationships to the workbook part, from there to the sheet list, and builds the shared
 * strings before the Worksheet that points to them. Edits happen on that Worksheet. save_as then
 * asks changed_parts and removed_parts what differs and leaves the writing to the ZIP container.
 */
#include "kelmar_sorter/index_workbook/xlsx_package.hpp"

#include <vector>

#include "kelmar_sorter/index_workbook/xml_nodes.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {
namespace {

const char* const kContentTypesPart = "[Content_Types].xml";

// Main content types of a workbook part, in the order a reader prefers them.
const char* const kWorkbookTypes[] = {
    "application/vnd.ms-excel.template.macroEnabled.main+xml",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml",
    "application/vnd.ms-excel.sheet.macroEnabled.main+xml",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
};

// Compares only the end, because the leading part of these type names differs between the
// transitional and strict forms of the format. The size test keeps the subtraction from wrapping
// around.
bool type_is(const std::string& type, std::string_view suffix) {
  return type.size() >= suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // resolved part name
};

// A part without a relationships file simply has none, so the result is empty. An empty
// source_part stands for the package itself.
std::vector<Relationship> read_relationships(const ZipContainer& zip, const std::string& source_part,
                                             const std::string& what) {
  std::vector<Relationship> out;
  const std::string rels_part = relationships_part(source_part);
  if (!zip.contains(rels_part)) return out;
  pugi::xml_document document;
  xml::parse(document, zip.read(rels_part), rels_part, what);
  const pugi::xml_node root = document.document_element();
  for (pugi::xml_node rel = xml::child(root, "Relationship"); rel; rel = xml::next(rel, "Relationship")) {
    // External targets are links or outside files, and resolving them would produce names of parts
    // that do not exist.
    if (std::string_view(rel.attribute("TargetMode").value()) == "External") continue;
    out.push_back({rel.attribute("Id").value(), rel.attribute("Type").value(),
                   resolve_relationship_target(source_part, rel.attribute("Target").value())});
  }
  return out;
}

// The result points into rels and is valid only while that vector lives unchanged. The first match
// wins; null means there is none.
const Relationship* find_by_type(const std::vector<Relationship>& rels, std::string_view suffix) {
  for (const auto& rel : rels) {
    if (type_is(rel.type, suffix)) return &rel;
  }
  return nullptr;
}

// Cells that comments are anchored to (they count as used cells).
std::vector<CellAddress> comment_anchors(const ZipContainer& zip, const std::string& sheet_part,
                                         const std::string& what) {
  std::vector<CellAddress> out;
  for (const auto& rel : read_relationships(zip, sheet_part, what)) {
    if (!type_is(rel.type, "/comments") || !zip.contains(rel.target)) continue;
    pugi::xml_document document;
    xml::parse(document, zip.read(rel.target), rel.target, what);
    const pugi::xml_node list = xml::child(document.document_element(), "commentList");
    for (pugi::xml_node comment = xml::child(list, "comment"); comment; comment = xml::next(comment, "comment")) {
      // A comment with an unreadable ref is passed over, since it can only affect the used range.
      if (const auto address = parse_cell_address(comment.attribute("ref").value())) out.push_back(*address);
    }
  }
  return out;
}

[[noreturn]] void refuse(const std::string& message, const std::string& what) {
  throw InvalidValueError("无法读取 Excel 文件（" + message + "）: " + what);
}

}  // namespace

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and the empty name of the package gives
// "_rels/.rels".
std::string relationships_part(const std::string& part) {
  const auto slash = part.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? part : part.substr(slash + 1);
  return folder + "_rels/" + name + ".rels";
}

// A relative target starts at the folder of its source: "../comments1.xml" from
// "xl/worksheets/sheet1.xml" becomes "xl/comments1.xml". A leading "/" starts at the package root
// instead. The result has no leading slash, which is the form used to look up parts in the ZIP.
std::string resolve_relationship_target(const std::string& source_part, const std::string& target) {
  std::string joined;
  if (target.starts_with('/')) {
    joined = target.substr(1);
  } else {
    const auto slash = source_part.rfind('/');
    joined = (slash == std::string::npos ? "" : source_part.substr(0, slash + 1)) + target;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    const auto end = joined.find('/', start);
    const std::string piece = joined.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (piece == "..") {
      // A ".." at the root is ignored, so the result cannot climb out of the package.
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& piece : parts) out += (out.empty() ? "" : "/") + piece;
  return out;
}

std::unique_ptr<XlsxWorkbook> XlsxWorkbook::open(const std::filesystem::path& path,
                                                 const std::string& preferred_sheet) {
  return open_bytes(read_file_bytes(path), path_text(path), preferred_sheet);
}

std::unique_ptr<XlsxWorkbook> XlsxWorkbook::open_bytes(std::string bytes, const std::string& what,
                                                       const std::string& preferred_sheet) {
  // If the container or load throws, the unfinished object is destroyed, so callers get either a
  // fully loaded workbook or an exception.
  std::unique_ptr<XlsxWorkbook> book(new XlsxWorkbook());
  book->what_ = what;
  book->zip_ = std::make_unique<ZipContainer>(std::move(bytes), what);
  book->load(preferred_sheet);
  return book;
}

void XlsxWorkbook::load(const std::string& preferred_sheet) {
  const ZipContainer& zip = *zip_;
  if (!zip.contains(kContentTypesPart)) refuse("不是 Excel 工作簿，缺少 [Content_Types].xml", what_);
  // The workbook part: the package's officeDocument relationship, else the content types.
  for (const auto& rel : read_relationships(zip, "", what_)) {
    // A relationship to a part that is not in the package is skipped, which leaves the search by
    // content type below a chance.
    if (type_is(rel.type, "/officeDocument") && zip.contains(rel.target)) {
      workbook_part_ = rel.target;
      break;
    }
  }
  if (workbook_part_.empty()) {
    pugi::xml_document types;
    xml::parse(types, zip.read(kContentTypesPart), kContentTypesPart, what_);
    // The outer loop follows the order of preference, not the order in the file. Once a part is
    // found, the inner condition stops further searching.
    for (const char* wanted : kWorkbookTypes) {
      for (pugi::xml_node item = xml::child(types.document_element(), "Override"); item && workbook_part_.empty();
           item = xml::next(item, "Override")) {
        if (std::string_view(item.attribute("ContentType").value()) == wanted) {
          const std::string name = resolve_relationship_target("", item.attribute("PartName").value());
          if (zip.contains(name)) workbook_part_ = name;
        }
      }
    }
  }
  if (workbook_part_.empty()) refuse("包中没有工作簿部件", what_);
  // The text is kept besides the parsed tree, so changed_parts can start from the workbook as it
  // was opened each time it is called.
  workbook_xml_ = zip.read(workbook_part_);
  pugi::xml_document workbook;
  xml::parse(workbook, workbook_xml_, workbook_part_, what_);
  const std::vector<Relationship> rels = read_relationships(zip, workbook_part_, what_);
  workbook_rels_part_ = relationships_part(workbook_part_);
  if (zip.contains(workbook_rels_part_)) workbook_rels_xml_ = zip.read(workbook_rels_part_);

  struct SheetEntry {
    std::string name;
    // Points into rels, which must not grow or go away while the sheet list is in use.
    const Relationship* rel;
  };
  std::vector<SheetEntry> sheets;
  const pugi::xml_node sheets_node = xml::child(workbook.document_element(), "sheets");
  for (pugi::xml_node sheet = xml::child(sheets_node, "sheet"); sheet; sheet = xml::next(sheet, "sheet")) {
    const std::string name = sheet.attribute("name").value();
    const std::string id = xml::attribute(sheet, "id", true).value();
    const Relationship* found = nullptr;
    for (const auto& rel : rels) {
      // There is no break, so if two relationships share an id the last one is taken.
      if (rel.id == id) found = &rel;
    }
    // A sheet whose part is gone would shift every tab index after it; the workbook is damaged.
    if (!found) refuse("工作表“" + name + "”没有对应的关系", what_);
    if (!zip.contains(found->target)) refuse("工作表“" + name + "”缺少部件 " + found->target, what_);
    sheets.push_back({name, found});
  }
  if (sheets.empty()) refuse("工作簿中没有工作表", what_);
  const SheetEntry* chosen = nullptr;
  for (const auto& entry : sheets) {
    if (entry.name == preferred_sheet) {
      chosen = &entry;
      break;
    }
  }
  // Without a sheet of the preferred name, the active tab is used, or the first sheet when no view
  // names one. The tab number is a zero-based position among all listed sheets, so 3 in a workbook
  // of three sheets is refused.
  if (!chosen) {
    long long active = 0;
    const pugi::xml_node views = xml::child(workbook.document_element(), "bookViews");
    for (pugi::xml_node view = xml::child(views, "workbookView"); view; view = xml::next(view, "workbookView")) {
      if (const pugi::xml_attribute tab = view.attribute("activeTab")) {
        active = tab.as_llong(-1);
        break;
      }
    }
    if (active < 0 || active >= static_cast<long long>(sheets.size())) refuse("活动工作表不存在", what_);
    chosen = &sheets[static_cast<std::size_t>(active)];
  }
  // Checked only for the chosen sheet: chart sheets may be in the list and keep their place in the
  // tab count.
  if (!type_is(chosen->rel->type, "/worksheet")) refuse("工作表“" + chosen->name + "”不是普通工作表", what_);
  sheet_name_ = chosen->name;
  // Shared strings are optional. If the part is missing the pointer stays null, and reading a cell
  // that refers to it fails in value().
  if (const Relationship* strings = find_by_type(rels, "/sharedStrings"); strings && zip.contains(strings->target)) {
    shared_strings_ = std::make_unique<SharedStrings>(zip.read(strings->target, ZipContainer::MAX_SHARED_STRINGS_SIZE),
                                                      strings->target, what_);
  }
  // Only noted here; removed_parts checks whether the part is really in the package.
  if (const Relationship* chain = find_by_type(rels, "/calcChain")) {
    calc_chain_part_ = chain->target;
    calc_chain_rel_id_ = chain->id;
  }
  const std::string& sheet_part = chosen->rel->target;
  // The worksheet keeps a plain pointer to the shared strings, so shared_strings_ must be set
  // before this and must not be replaced afterwards.
  sheet_ = std::make_unique<Worksheet>(zip.read(sheet_part), sheet_part, what_, shared_strings_.get(),
                                       comment_anchors(zip, sheet_part, what_));
}

// Any edit of the sheet removes the calculation chain, whether or not it touched a formula.
// Without an edit the set is empty.
std::set<std::string> XlsxWorkbook::removed_parts() const {
  std::set<std::string> removed;
  if (sheet_->changed() && !calc_chain_part_.empty() && zip_->contains(calc_chain_part_)) {
    removed.insert(calc_chain_part_);
  }
  return removed;
}

// Maps part names to their complete new text. An unedited sheet gives an empty map, so the
// workbook part is left alone as well.
std::map<std::string, std::string> XlsxWorkbook::changed_parts() {
  std::map<std::string, std::string> parts;
  if (!sheet_->changed()) return parts;
  parts[sheet_->part()] = sheet_->to_xml();

  // Cached results of formulas that depend on edited cells are stale: ask for a full
  // recalculation when the workbook is opened.
  pugi::xml_document workbook;
  xml::parse(workbook, workbook_xml_, workbook_part_, what_);
  pugi::xml_node root = workbook.document_element();
  pugi::xml_node calc = xml::child(root, "calcPr");
  if (!calc) {
    // The schema fixes the order of the workbook's children, and these are the ones that come
    // before calcPr. The loop below keeps the last match, so with sheets and definedNames present
    // the new element goes right after definedNames.
    static const char* const kBefore[] = {"fileVersion",        "fileSharing",        "workbookPr",
                                          "workbookProtection", "bookViews",          "sheets",
                                          "functionGroups",     "externalReferences", "definedNames"};
    pugi::xml_node after;
    for (pugi::xml_node node = root.first_child(); node; node = node.next_sibling()) {
      for (const char* name : kBefore) {
        if (xml::is(node, name)) after = node;
      }
    }
    if (after) {
      // The root's prefix is reused so that the new element lands in the same namespace: under
      // "x:workbook" it has to be "x:calcPr".
      calc = root.insert_child_after((xml::prefix_of(root) + "calcPr").c_str(), after);
    } else {
      calc = xml::make_element(root, "calcPr", root.first_child());
    }
  }
  // An existing attribute is overwritten, because a second one of the same name would make the XML
  // invalid.
  pugi::xml_attribute full = calc.attribute("fullCalcOnLoad");
  if (!full) full = calc.append_attribute("fullCalcOnLoad");
  full.set_value("1");
  parts[workbook_part_] = xml::to_text(workbook);

  // A calculation chain that lists cells whose formulas were replaced makes Excel repair the
  // file; without one, Excel builds a new chain.
  if (!removed_parts().empty()) {
    if (!workbook_rels_xml_.empty()) {
      pugi::xml_document rels;
      xml::parse(rels, workbook_rels_xml_, workbook_rels_part_, what_);
      pugi::xml_node rels_root = rels.document_element();
      for (pugi::xml_node rel = xml::child(rels_root, "Relationship"); rel; rel = xml::next(rel, "Relationship")) {
        if (calc_chain_rel_id_ == rel.attribute("Id").value()) {
          // The loop has to end here, since rel no longer exists and cannot lead to the next
          // sibling.
          rels_root.remove_child(rel);
          break;
        }
      }
      parts[workbook_rels_part_] = xml::to_text(rels);
    }
    pugi::xml_document types;
    // The content type entry has to go together with the part, or the package would declare a part
    // it does not hold.
    xml::parse(types, zip_->read(kContentTypesPart), kContentTypesPart, what_);
    pugi::xml_node types_root = types.document_element();
    for (pugi::xml_node item = xml::child(types_root, "Override"); item; item = xml::next(item, "Override")) {
      // PartName is written with a leading "/", while calc_chain_part_ has none, so the name is
      // resolved before the two are compared.
      if (resolve_relationship_target("", item.attribute("PartName").value()) == calc_chain_part_) {
        types_root.remove_child(item);
        break;
      }
    }
    parts[kContentTypesPart] = xml::to_text(types);
  }
  return parts;
}

void XlsxWorkbook::save_as(const std::filesystem::path& path) {
  // For an unedited sheet both collections are empty, and the container is written without
  // replacements or removals.
  zip_->write_to(path, changed_parts(), removed_parts());
}

}  // namespace kelmar_sorter
