// Unicode text rules of the program, on UTF-8 std::strings: whitespace as Python's str.isspace
// defines it, ICU's full case folding and root-locale upper-casing, UTF-8 decoding that replaces
// bad bytes with U+FFFD the way Python's "replace" handler does. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelmar_sorter {

// Python's str.isspace for one code point (category Zs, or bidi class WS, B or S).
bool is_unicode_space(char32_t cp);

bool is_valid_utf8(std::string_view bytes);
// Whether every byte is ASCII: such text needs none of the Unicode tables.
bool is_ascii(std::string_view text);

// Decodes UTF-8, each maximal invalid subsequence becoming U+FFFD.
std::string decode_utf8_replace(std::string_view bytes);

// Code points of valid UTF-8 text (invalid bytes are replaced first).
std::u32string to_u32(std::string_view text);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

// Unicode whitespace removed from both ends ("trimmed").
std::string trim(std::string_view text);
// Every Unicode whitespace character removed, inner ones too.
std::string remove_whitespace(std::string_view text);
// Split at runs of whitespace, empty parts dropped (Python's str.split()).
std::vector<std::string> split_whitespace(std::string_view text);
bool is_blank(std::string_view text);

// Full default case folding (ß → ss).
std::string casefold(std::string_view text);
// Full upper-casing in the root locale (ß → SS).
std::string to_upper(std::string_view text);
// Full lower-casing in the root locale.
std::string to_lower(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// Joins parts with a separator.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace kelmar_sorter
