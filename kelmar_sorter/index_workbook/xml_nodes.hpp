// Small pugixml helpers for the package parts. Parts may carry any namespace prefix (some tools
// write "x:sheetData"), so elements and attributes are found by local name, and new elements take
// their parent's prefix. Thread-safe (pure functions).
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace kelmar_sorter::xml {

// Parse flags that keep whitespace-only text (a cell holding " ") and the declaration.
constexpr unsigned PARSE_FLAGS = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration;

inline std::string_view local_name(const char* name) {
  const std::string_view text(name);
  const auto colon = text.find(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

inline std::string prefix_of(const pugi::xml_node& node) {
  const std::string_view text(node.name());
  const auto colon = text.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(text.substr(0, colon + 1));
}

inline bool is(const pugi::xml_node& node, std::string_view local) {
  return node.type() == pugi::node_element && local_name(node.name()) == local;
}

inline pugi::xml_node child(const pugi::xml_node& parent, std::string_view local) {
  for (pugi::xml_node node = parent.first_child(); node; node = node.next_sibling()) {
    if (is(node, local)) return node;
  }
  return {};
}

inline pugi::xml_node next(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node sibling = node.next_sibling(); sibling; sibling = sibling.next_sibling()) {
    if (is(sibling, local)) return sibling;
  }
  return {};
}

// An attribute by local name; `r:id` and `id` are both found as "id" when `prefixed` allows it.
inline pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view local, bool prefixed = false) {
  for (pugi::xml_attribute attr = node.first_attribute(); attr; attr = attr.next_attribute()) {
    const std::string_view name(attr.name());
    const bool has_prefix = name.find(':') != std::string_view::npos;
    if (has_prefix != prefixed) continue;
    if (local_name(attr.name()) == local) return attr;
  }
  return {};
}

// A new element named like its parent's namespace prefix.
inline pugi::xml_node make_element(pugi::xml_node parent, std::string_view local, pugi::xml_node before = {}) {
  const std::string name = prefix_of(parent) + std::string(local);
  return before ? parent.insert_child_before(name.c_str(), before) : parent.append_child(name.c_str());
}

// The document as text, exactly as pugixml keeps it (no indentation added).
std::string to_text(const pugi::xml_document& document);

// Parses `text`; malformed XML is InvalidValueError naming `part` and `what`.
void parse(pugi::xml_document& document, const std::string& text, const std::string& part, const std::string& what);

}  // namespace kelmar_sorter::xml
