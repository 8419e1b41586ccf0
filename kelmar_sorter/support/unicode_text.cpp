/*
 * Turns UTF-8 text into code points and back, and builds whitespace and case rules on that. A
 * single strict decoder serves validation, replacement and conversion to UTF-32: it reports either
 * the bytes consumed or the length of the bad stretch, and the replacing callers step by one or
 * the other. The whitespace functions that return text work on code points and encode them again,
 * so invalid input comes out of them with U+FFFD. Case mapping is left to ICU except for pure
 * ASCII text.
 */
#include "kelmar_sorter/support/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "kelmar_sorter/support/errors.hpp"

namespace kelmar_sorter {
namespace {

// Decodes one code point at `i`; returns the number of bytes consumed, 0 for an invalid start.
// `length` receives how many bytes form the maximal invalid subpart when invalid.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad_length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad_length = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  // Range allowed for the second byte; later ones take 80 to BF. Raising lo after E0 and F0 shuts
  // out overlong forms; lowering hi shuts out surrogates after ED and values above U+10FFFF after
  // F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The bytes E2 82 AC build up 2, then 0x82, then 0x20AC. Were the third byte 0x41, the loop
  // would stop at k = 2 with bad_length 2, so that a replacing caller marks E2 82 once and reads
  // the 0x41 afresh.
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad_length = k;
      return 0;
    }
    const unsigned char b = byte(i + k);
    const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
    if (b < low || b > high) {
      bad_length = k;
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}

std::string icu_map(std::string_view text, bool fold, bool upper) {
  // ASCII (nearly every camera file name) maps letter by letter, as the full mapping does there.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // fold takes precedence over upper. The root locale keeps the result independent of the user's
  // language, such as Turkish with its dotted i.
  if (fold)
    s.foldCase(U_FOLD_CASE_DEFAULT);
  else if (upper)
    s.toUpper(icu::Locale::getRoot());
  else
    s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  const auto type = u_charType(static_cast<UChar32>(cp));
  // Neither test covers the other: U+00A0 is a space separator whose direction is none of the
  // three below, while U+0085 is a control character found only through its block-separator
  // direction.
  if (type == U_SPACE_SEPARATOR) return true;
  const auto dir = u_charDirection(static_cast<UChar32>(cp));
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  char32_t cp;
  std::size_t bad;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {  // ASCII runs need no decoding
      ++i;
      continue;
    }
    const std::size_t n = decode_one(bytes, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Picks the shortest form by magnitude: U+00DF becomes C3 9F. The value is encoded as given, so
// passing a valid code point is the caller's duty.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  char32_t cp;
  std::size_t bad;
  while (i < bytes.size()) {
    const std::size_t n = decode_one(bytes, i, cp, bad);
    // bad is at least 1, so the loop moves on, and one mark stands for the whole bad stretch.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  char32_t cp;
  std::size_t bad;
  while (i < text.size()) {
    const std::size_t n = decode_one(text, i, cp, bad);
    if (n == 0) {
      out.push_back(0xFFFD);
      i += bad;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::string trim(std::string_view text) {
  const std::u32string cps = to_u32(text);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_unicode_space(cps[begin])) ++begin;
  while (end > begin && is_unicode_space(cps[end - 1])) --end;
  // With nothing to trim, valid text is returned as it stands. Invalid text goes on to the line
  // below even then, so that its bad bytes come out as U+FFFD in either case.
  if (begin == 0 && end == cps.size() && is_valid_utf8(text)) return std::string(text);
  return to_utf8(std::u32string_view(cps).substr(begin, end - begin));
}

std::string remove_whitespace(std::string_view text) {
  std::u32string out;
  for (char32_t cp : to_u32(text)) {
    if (!is_unicode_space(cp)) out.push_back(cp);
  }
  return to_utf8(out);
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> parts;
  std::u32string current;
  for (char32_t cp : to_u32(text)) {
    if (is_unicode_space(cp)) {
      if (!current.empty()) parts.push_back(to_utf8(current));
      current.clear();
    } else {
      current.push_back(cp);
    }
  }
  // The last word may have no whitespace after it to push it.
  if (!current.empty()) parts.push_back(to_utf8(current));
  return parts;
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

std::string casefold(std::string_view text) {
  return icu_map(text, true, false);
}
std::string to_upper(std::string_view text) {
  return icu_map(text, false, true);
}
std::string to_lower(std::string_view text) {
  return icu_map(text, false, false);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Goes by index, not by whether out is empty, so an empty first part keeps its separator: ""
    // and "a" joined with "," give ",a".
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace kelmar_sorter
