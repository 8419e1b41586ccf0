// A dedicated reader and writer for the cache file: it is large (about 10 KB of text per photo),
// so values are scanned straight into bytes instead of through a JSON tree. Reading has two
// paths: simdjson, one record at a time, for files of our own shape, and a scanner of our own for
// everything else, which also decides every odd case.
#include "kelmar_sorter/image_match/feature_record.hpp"

#include <simdjson.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/worker_pool.hpp"

namespace kelmar_sorter {

// A key is held either in its typed field or as text in `other`. append_record writes both kinds,
// so a key left in both places would appear twice in the file.
void FeatureRecord::drop_other(std::string_view key) {
  std::erase_if(other, [&](const auto& item) { return item.first == key; });
}

// A record read with, say, a null "sha256" keeps that null in `other`; setting the digest has to
// remove it as well as raise the flag.
void FeatureRecord::set_sha256(std::string digest) {
  sha256 = std::move(digest);
  has_sha256 = true;
  drop_other("sha256");
}

// The four values are set together with their flags, and any foreign text held under their names
// goes. A digest already in the record stays as it is.
void FeatureRecord::set_bundle(const FeatureBundle& bundle) {
  ahash = bundle.ahash;
  phash = bundle.phash;
  pixels = bundle.pixels;
  content_gray = bundle.content_gray;
  has_ahash = has_phash = has_pixels = has_content_gray = true;
  for (const char* key : {"ahash", "phash", "pixels", "content_gray"}) drop_other(key);
}

namespace {

// ---- writing ----

// "0".."255" with their lengths, for the hot loop of the writer.
struct SmallNumbers {
  // Four bytes per number, although "255" needs three, let the writer copy a fixed size; the
  // unused bytes stay zero.
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};
  SmallNumbers() {
    for (int i = 0; i < 256; ++i) {
      const std::string t = std::to_string(i);
      std::memcpy(text[i].data(), t.data(), t.size());
      length[i] = static_cast<std::uint8_t>(t.size());
    }
  }
};

// Grows the string once to an upper bound, writes through a raw pointer without further checks,
// then trims to what was written.
template <std::size_t N>
void append_values(std::string& out, const std::array<std::uint8_t, N>& values) {
  static const SmallNumbers numbers;
  const std::size_t start = out.size();
  // The bound also covers the four-byte copy of a last value: for N = 1 it gives 7 bytes, "[255]"
  // fills 5, and the copy at position 1 ends at position 4.
  out.resize(start + N * 5 + 2);  // at most "255, " per value
  char* p = out.data() + start;
  *p++ = '[';
  for (std::size_t i = 0; i < N; ++i) {
    if (i) {
      *p++ = ',';
      *p++ = ' ';
    }
    // Four bytes are copied whatever the length, but `p` advances only by the digits, so the next
    // separator or the closing bracket overwrites the surplus.
    std::memcpy(p, numbers.text[values[i]].data(), 4);
    p += numbers.length[values[i]];
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// Absent fields are left out, not written as null. The digest must stay first and the ": " spacing
// fixed, because plain_digest recognises only a record that begins that way. Texts in `other` go
// in unchanged, so they must already be valid JSON.
void append_record(std::string& out, const FeatureRecord& r) {
  out.push_back('{');
  bool first = true;
  auto key = [&](std::string_view name) {
    if (!first) out += ", ";
    first = false;
    append_json_string(out, name);
    out += ": ";
  };
  if (r.has_sha256) {
    key("sha256");
    append_json_string(out, r.sha256);
  }
  if (r.has_ahash) {
    key("ahash");
    out += std::to_string(r.ahash);
  }
  if (r.has_phash) {
    key("phash");
    out += std::to_string(r.phash);
  }
  if (r.has_pixels) {
    key("pixels");
    append_values(out, r.pixels);
  }
  if (r.has_content_gray) {
    key("content_gray");
    append_values(out, r.content_gray);
  }
  for (const auto& [name, text] : r.other) {
    key(name);
    out += text;
  }
  out.push_back('}');
}

// ---- reading ----

class Scanner {
 public:
  // Holds a view, so the text must outlive the scanner. peek, expect and accept skip whitespace
  // first, while number() starts exactly at the current position. Malformed input leaves through
  // fail() as InvalidValueError.
  explicit Scanner(std::string_view text) : s_(text) {}

  [[noreturn]] void fail() const { throw InvalidValueError("图片特征缓存不是有效的 JSON"); }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool at_end() {
    ws();
    return i_ == s_.size();
  }
  char peek() {
    ws();
    if (i_ >= s_.size()) fail();
    return s_[i_];
  }
  void expect(char c) {
    if (peek() != c) fail();
    ++i_;
  }
  // False means that another character stands there; at the end of the text peek throws. Loops of
  // the form `while (accept(','))` therefore cannot mistake a truncated document for a finished
  // one.
  bool accept(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  std::size_t pos() const { return i_; }
  void seek(std::size_t at) { i_ = at; }
  std::string_view slice(std::size_t from) const { return s_.substr(from, i_ - from); }

  // Returns the decoded text without its quotes. Raw control characters below 0x20 are refused,
  // and UTF-8 validity is checked once over the finished string, so bytes can be copied one at a
  // time before that.
  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) fail();
      const char c = s_[i_++];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) fail();
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) fail();
      const char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            const std::size_t save = i_;
            i_ += 2;
            const char32_t low = hex4();
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // The second escape is no low surrogate, so the position goes back and the next turn
              // of the loop reads it as a character of its own.
              i_ = save;
            }
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail();
      }
    }
    if (!is_valid_utf8(out)) fail();
    return out;
  }

  // Any JSON value, validated and skipped.
  void skip_value(int depth = 0) {
    // Each nested object or array is one more recursive call; the limit makes absurdly deep input
    // fail as invalid before it can exhaust the stack.
    if (depth > 1000) fail();
    const char c = peek();
    if (c == '{') {
      ++i_;
      if (accept('}')) return;
      do {
        (void)string();
        expect(':');
        skip_value(depth + 1);
      } while (accept(','));
      expect('}');
    } else if (c == '[') {
      ++i_;
      if (accept(']')) return;
      do skip_value(depth + 1);
      while (accept(','));
      expect(']');
    } else if (c == '"') {
      (void)string();
    } else if (c == 't' || c == 'f' || c == 'n') {
      for (std::string_view word : {"true", "false", "null"}) {
        if (s_.substr(i_, word.size()) == word) {
          i_ += word.size();
          return;
        }
      }
      fail();
    } else {
      number();
    }
  }

  // A JSON number; returns true with `out` set when it is a whole number within uint64.
  bool number(std::uint64_t* out = nullptr) {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail();
    // A leading zero ends the integer part, so of "012" only "0" is taken and the caller fails on
    // the "12" where it expects a comma or a closing bracket.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    bool whole = s_[start] != '-';
    const std::size_t digits_end = i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      whole = false;
      ++i_;
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail();
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      whole = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail();
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    // False still leaves the position after a valid number: -5, 1.0, 1e3 and 18446744073709551616
    // all end this way. A caller that wants the text must seek back itself.
    if (!whole || !out) return false;
    const auto result = std::from_chars(s_.data() + start, s_.data() + digits_end, *out);
    return result.ec == std::errc() && result.ptr == s_.data() + digits_end;
  }

  // An array of exactly N whole numbers 0..255 into `out`; false (position restored) otherwise.
  template <std::size_t N>
  bool byte_array(std::array<std::uint8_t, N>& out) {
    // The strict form is tried first and does not move the position when it fails, so the tolerant
    // loop below starts at the same place. On false, `out` may already hold some values; the
    // caller has to go by the result.
    ws();
    if (fast_byte_array(out)) return true;
    const std::size_t start = i_;
    auto restore = [&] {
      i_ = start;
      return false;
    };
    if (!accept('[')) return restore();
    for (std::size_t n = 0; n < N; ++n) {
      ws();
      unsigned v = 0;
      std::size_t digits = 0;
      // Four digits are enough to see that a value is above 255, and stopping there keeps `v` from
      // overflowing on a long run of digits.
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && digits < 4) {
        v = v * 10 + static_cast<unsigned>(s_[i_] - '0');
        ++i_;
        ++digits;
      }
      // Numbers such as 007 are not valid JSON. Restoring hands the array to skip_value, which
      // then fails on it, while a valid but foreign array such as [300] is skipped and kept as
      // text.
      if (digits == 0 || v > 255 || (digits > 1 && s_[i_ - digits] == '0')) return restore();
      if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return restore();
      out[n] = static_cast<std::uint8_t>(v);
      ws();
      if (n + 1 < N && !accept(',')) return restore();
    }
    if (!accept(']')) return restore();
    return true;
  }

 private:
  // The form we write ourselves: "[v, v, ..., v]" with canonical numbers.
  template <std::size_t N>
  bool fast_byte_array(std::array<std::uint8_t, N>& out) {
    // Works on a local pointer and stores the position only at the very end, which is what lets
    // byte_array retry after a failure.
    const char* p = s_.data() + i_;
    const char* const end = s_.data() + s_.size();
    if (p == end || *p++ != '[') return false;
    for (std::size_t n = 0; n < N; ++n) {
      if (p == end || *p < '0' || *p > '9') return false;
      unsigned v = static_cast<unsigned>(*p++ - '0');
      // After a first digit of 0 no more digits are read, so "07" fails at the separator check.
      // Otherwise at most two more follow, and "1234" fails there too, with the 4 standing where a
      // comma belongs.
      if (v != 0) {
        for (int k = 0; k < 2 && p != end && *p >= '0' && *p <= '9'; ++k)
          v = v * 10 + static_cast<unsigned>(*p++ - '0');
      }
      if (v > 255 || p == end) return false;
      out[n] = static_cast<std::uint8_t>(v);
      if (n + 1 < N) {
        if (end - p < 2 || p[0] != ',' || p[1] != ' ') return false;
        p += 2;
      }
    }
    if (p == end || *p != ']') return false;
    i_ = static_cast<std::size_t>(p + 1 - s_.data());
    return true;
  }

  char32_t hex4() {
    if (i_ + 4 > s_.size()) fail();
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<char32_t>(c - 'A' + 10);
      else
        fail();
    }
    return v;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Foreign values are written back in the file's own style (", " and ": ").
std::string normalise_other(std::string_view raw) {
  // skip_value has already found where the value ends. Parsing and dumping it gives text that
  // append_record can insert as it stands.
  static const JsonTextOptions options{-1, ", ", ": ", false};
  return json_dumps(parse_json_text(raw, "图片特征缓存"), options);
}

// When a key is repeated the last value counts, whatever its type. {"ahash": 5, "ahash": null}
// ends with has_ahash false and the null kept in `other`; in the reverse order the null is dropped
// and 5 stays.
FeatureRecord parse_record(Scanner& in) {
  FeatureRecord r;
  in.expect('{');
  if (in.accept('}')) return r;
  do {
    std::string key = in.string();
    in.expect(':');
    in.ws();
    const std::size_t start = in.pos();
    bool ours = false;
    if (key == "sha256" && in.peek() == '"') {
      r.sha256 = in.string();
      r.has_sha256 = ours = true;
    } else if ((key == "ahash" || key == "phash") && in.peek() != '"' && in.peek() != '[' && in.peek() != '{' &&
               in.peek() != 'n' && in.peek() != 't' && in.peek() != 'f') {
      std::uint64_t value = 0;
      if (in.number(&value)) {
        (key == "ahash" ? r.ahash : r.phash) = value;
        (key == "ahash" ? r.has_ahash : r.has_phash) = ours = true;
      }
    } else if (key == "pixels") {
      ours = r.has_pixels = in.byte_array(r.pixels);
    } else if (key == "content_gray") {
      ours = r.has_content_gray = in.byte_array(r.content_gray);
    }
    if (ours) {
      r.drop_other(key);
    } else {
      // A failed attempt may have moved the position, as number() does past 1.5, so the value is
      // scanned again from its start and the slice covers all of it.
      in.seek(start);
      in.skip_value();
      if (key == "sha256") r.has_sha256 = false;
      if (key == "ahash") r.has_ahash = false;
      if (key == "phash") r.has_phash = false;
      if (key == "pixels") r.has_pixels = false;
      if (key == "content_gray") r.has_content_gray = false;
      // This must come before the push below, which moves the key away.
      r.drop_other(key);
      r.other.emplace_back(std::move(key), normalise_other(in.slice(start)));
    }
  } while (in.accept(','));
  in.expect('}');
  return r;
}

// The digest of a record that begins with it and names it only once; "" otherwise.
std::string plain_digest(std::string_view record) {
  static constexpr std::string_view kStart = "{\"sha256\": \"";
  // 66 is the 64 digits, the closing quote and the one character after it, so the fixed positions
  // read below lie inside the record.
  if (record.size() < kStart.size() + 66 || !record.starts_with(kStart)) return "";
  const std::string_view digest = record.substr(kStart.size(), 64);
  if (!is_sha256_hex(digest)) return "";
  const char after = record[kStart.size() + 65];
  if (record[kStart.size() + 64] != '"' || (after != ',' && after != '}')) return "";
  // In parse_record a later "sha256" would win over the first, so a second mention of the name
  // means the leading digest cannot be trusted without parsing. The search starts after the
  // opening, past the first mention.
  if (record.find("\"sha256\"", kStart.size()) != std::string_view::npos) return "";
  return std::string(digest);
}

}  // namespace

// Builds the text in `out` and passes it on whenever it reaches a mebibyte, so memory stays near
// one piece plus one record. The record pointers must not be null. Slices are appended to whatever
// the vector already holds.
void write_feature_cache_text(const FeatureEntries& entries, const std::function<void(std::string_view)>& sink,
                              std::vector<FeatureSlice>* slices) {
  constexpr std::size_t PIECE = 1 << 20;
  std::string out;
  out.reserve(PIECE + 16384);
  // _slice_feature_cache_file compares the start of the file with exactly these bytes; if the two
  // differ, files written here can no longer be indexed that way.
  out += "{\"schema_version\": 1, \"entries\": {";
  std::uint64_t written = 0;  // bytes handed to the sink before `out`
  bool first = true;
  for (const auto& [key, record] : entries) {
    if (!first) out += ", ";
    first = false;
    append_json_string(out, key);
    out += ": ";
    const std::size_t start = out.size();
    append_record(out, *record);
    if (slices) {
      const std::string_view text = std::string_view(out).substr(start);
      // `start` counts from the beginning of `out`, so the bytes already passed on are added: with
      // 1048600 written, a record at 40 lies at offset 1048640. Pieces are passed on only between
      // records, so `start` still holds here.
      slices->push_back(
          FeatureSlice{key, written + start, static_cast<std::uint32_t>(text.size()), plain_digest(text)});
    }
    if (out.size() >= PIECE) {
      sink(out);
      written += out.size();
      out.clear();
    }
  }
  out += "}}";
  sink(out);
}

std::string write_feature_cache_text(const FeatureEntries& entries) {
  std::string text;
  text.reserve(64 + entries.size() * 9600);
  write_feature_cache_text(entries, [&](std::string_view piece) { text += piece; });
  return text;
}

// Accepts the keys in any order and skips top-level ones other than "entries". It builds its
// result from nothing, so it does not depend on how far the fast reader came.
FeatureEntries _parse_feature_cache_text_full(std::string_view text) {
  Scanner in(text);
  FeatureEntries entries;
  std::unordered_map<std::string, std::size_t> index;
  bool have_entries = false;
  in.expect('{');
  if (!in.accept('}')) {
    do {
      const std::string key = in.string();
      in.expect(':');
      if (key != "entries") {
        in.skip_value();
        // In a do-while loop `continue` goes to the condition, so the comma after the skipped
        // value is still consumed.
        continue;
      }
      if (in.peek() != '{') {
        in.skip_value();
        // The last "entries" counts even when it is no object, so records gathered from an earlier
        // one are discarded, and the text fails below unless another object follows.
        have_entries = false;
        entries.clear();
        index.clear();
        continue;
      }
      // A repeated "entries" key: the last one counts.
      entries.clear();
      index.clear();
      have_entries = true;
      in.expect('{');
      if (in.accept('}')) continue;
      do {
        std::string name = in.string();
        in.expect(':');
        if (in.peek() != '{') {
          // A value that is no object is passed over; a record stored earlier under the same name
          // stays.
          in.skip_value();
          continue;
        }
        auto record = std::make_shared<const FeatureRecord>(parse_record(in));
        const auto found = index.find(name);
        if (found != index.end()) {
          // A repeated name replaces the record but keeps the place of the first occurrence.
          entries[found->second].second = std::move(record);
        } else {
          index.emplace(name, entries.size());
          entries.emplace_back(std::move(name), std::move(record));
        }
      } while (in.accept(','));
      in.expect('}');
    } while (in.accept(','));
    in.expect('}');
  }
  if (!in.at_end()) in.fail();
  if (!have_entries) throw InvalidValueError("图片特征缓存缺少 entries");
  return entries;
}

namespace {

// Raised inside the fast reader for anything it leaves to the full one.
struct Declined {};

template <std::size_t N>
void read_byte_array(simdjson::ondemand::value value, std::array<std::uint8_t, N>& out) {
  simdjson::ondemand::array array;
  if (value.get_array().get(array)) throw Declined{};
  std::size_t n = 0;
  for (auto element : array) {
    std::uint64_t v = 0;
    // The test n == N comes before the store, so an array that is too long is declined without
    // writing past `out`. Negative and fractional numbers fail in get_uint64.
    if (n == N || element.get_uint64().get(v) || v > 255) throw Declined{};
    out[n++] = static_cast<std::uint8_t>(v);
  }
  if (n != N) throw Declined{};
}

// One record: an object of our keys, each at most once, with values of our types.
FeatureRecord read_record(simdjson::ondemand::parser& parser, simdjson::padded_string_view json) {
  FeatureRecord r;
  simdjson::ondemand::document doc;
  simdjson::ondemand::object object;
  // `json` must have readable padding after it, which simdjson requires. On-demand parsing checks
  // values only as they are visited, so errors can also surface inside the loop.
  if (parser.iterate(json).get(doc) || doc.get_object().get(object)) throw Declined{};
  for (auto field : object) {
    std::string_view key;
    simdjson::ondemand::value value;
    if (field.unescaped_key().get(key) || field.value().get(value)) throw Declined{};
    bool* seen = nullptr;
    if (key == "sha256") {
      std::string_view text;
      // A repeated key is declined here, leaving the rule that the last one counts to
      // parse_record.
      if (r.has_sha256 || value.get_string().get(text)) throw Declined{};
      // `text` points into the parser's own buffer, which the next record reuses, so the digest is
      // copied.
      r.sha256 = text;
      seen = &r.has_sha256;
    } else if (key == "ahash" || key == "phash") {
      const bool a = key == "ahash";
      if ((a ? r.has_ahash : r.has_phash) || value.get_uint64().get(a ? r.ahash : r.phash)) throw Declined{};
      seen = a ? &r.has_ahash : &r.has_phash;
    } else if (key == "pixels") {
      if (r.has_pixels) throw Declined{};
      read_byte_array(value, r.pixels);
      seen = &r.has_pixels;
    } else if (key == "content_gray") {
      if (r.has_content_gray) throw Declined{};
      read_byte_array(value, r.content_gray);
      seen = &r.has_content_gray;
    } else {
      throw Declined{};  // a foreign key: kept as text by the full reader
    }
    *seen = true;
  }
  // Nothing can follow the object: the text ends at the first "}", which must be its own.
  return r;
}

}  // namespace

std::optional<FeatureEntries> _parse_feature_cache_text_fast(std::string_view text) {
  // The envelope and the keys go through the scanner; each record, cut out at its closing
  // brace, through simdjson. Cutting at the first "}" is safe: a record with a nested object or a
  // "}" in a string is cut short there, fails to parse, and the whole text goes to the full
  // reader. One record at a time keeps simdjson's index small (over the whole text it would be
  // several times the file), and lets the records be read on all cores.
  struct Slice {
    std::string name;
    std::size_t start = 0;
    std::size_t end = 0;
  };
  std::vector<Slice> slices;
  try {
    Scanner in(text);
    in.expect('{');
    // Only "schema_version" followed by "entries", with nothing after them, is taken. Its value is
    // skipped unseen, as the full reader does.
    if (in.string() != "schema_version") return std::nullopt;
    in.expect(':');
    in.skip_value();
    in.expect(',');
    if (in.string() != "entries") return std::nullopt;
    in.expect(':');
    in.expect('{');
    if (!in.accept('}')) {
      do {
        std::string name = in.string();
        in.expect(':');
        if (in.peek() != '{') return std::nullopt;
        const std::size_t start = in.pos();
        const void* close = std::memchr(text.data() + start, '}', text.size() - start);
        if (!close) return std::nullopt;
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(close) - text.data()) + 1;
        slices.push_back(Slice{std::move(name), start, end});
        in.seek(end);
      } while (in.accept(','));
      in.expect('}');
    }
    in.expect('}');
    if (!in.at_end()) return std::nullopt;
  } catch (const InvalidValueError&) {
    return std::nullopt;
  }

  // Sized in advance so that each job writes only the slots of its own chunk; the shared pointers
  // need no lock.
  std::vector<FeatureRecordPtr> records(slices.size());
  std::atomic<bool> declined{false};
  constexpr std::size_t kChunk = 256;
  // Rounded up: 600 records make (600 + 255) / 256 = 3 chunks, and the last covers records 512 to
  // 599.
  const std::size_t chunks = (slices.size() + kChunk - 1) / kChunk;
  const auto read_chunk = [&](std::size_t chunk) {
    simdjson::ondemand::parser parser;
    simdjson::padded_string tail;  // for the last records, which lack readable bytes after them
    const std::size_t last = std::min(slices.size(), (chunk + 1) * kChunk);
    try {
      // Once one chunk declines, the result is discarded as a whole, so the others stop at their
      // next record.
      for (std::size_t i = chunk * kChunk; i < last && !declined; ++i) {
        const std::string_view slice = text.substr(slices[i].start, slices[i].end - slices[i].start);
        simdjson::padded_string_view json;
        // simdjson may read beyond the record's end. The text that follows serves as padding where
        // enough is left; otherwise the record is copied into `tail`, which is declared outside
        // the loop so that `json` stays valid while it is read.
        if (text.size() - slices[i].end >= simdjson::SIMDJSON_PADDING) {
          json = simdjson::padded_string_view(slice.data(), slice.size(), slice.size() + simdjson::SIMDJSON_PADDING);
        } else {
          tail = simdjson::padded_string(slice);
          json = tail;
        }
        records[i] = std::make_shared<const FeatureRecord>(read_record(parser, json));
      }
    } catch (const Declined&) {
      declined = true;
    }
  };
  run_every_job(cpu_pool_size(8, chunks), chunks, read_chunk, [](std::size_t) {});
  if (declined) return std::nullopt;

  FeatureEntries entries;
  entries.reserve(slices.size());
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    // Duplicates are settled as in the full reader, so both give the same entries in the same
    // order. This runs after the parallel part because it depends on file order.
    const auto found = index.find(slices[i].name);
    if (found != index.end()) {
      entries[found->second].second = std::move(records[i]);
    } else {
      index.emplace(slices[i].name, entries.size());
      entries.emplace_back(std::move(slices[i].name), std::move(records[i]));
    }
  }
  return entries;
}

namespace {

// Whether `record` ("{" up to the first "}") holds no other object and its "}" lies outside every
// string, so that it is the whole record. Text of another shape is left to the full reader.
bool whole_record(std::string_view record) {
  // The record must start with "{" and end with "}", so it has at least the two characters cut off
  // here.
  const std::string_view inside = record.substr(1, record.size() - 2);
  // A "{" inside a string is refused as well; that costs a full read but cannot give a wrong
  // slice.
  if (inside.find('{') != std::string_view::npos) return false;
  bool in_string = false;
  for (std::size_t at = inside.find('"'); at != std::string_view::npos; at = inside.find('"', at + 1)) {
    std::size_t backslashes = 0;
    while (backslashes < at && inside[at - 1 - backslashes] == '\\') ++backslashes;
    // A quote after an odd number of backslashes is escaped and ends nothing; after two, the
    // backslashes escape each other and the quote is real. For {"a": "x} the three quotes leave
    // in_string true, so the brace belongs to a string.
    if (backslashes % 2 == 0) in_string = !in_string;
  }
  return !in_string;
}

}  // namespace

// Finds the place of each record while holding only a few mebibytes of the file. Offsets count
// from where the descriptor stands, so it must be at the start of the file. A shape it does not
// know gives none, while a failed read throws.
std::optional<std::vector<FeatureSlice>> _slice_feature_cache_file(int fd) {
  static constexpr std::string_view kHead = "{\"schema_version\": 1, \"entries\": {";
  constexpr std::size_t kPiece = 8u << 20;
  constexpr std::size_t kLongest = 1u << 20;  // a record or key longer than this: read whole
  std::string buffer;
  std::uint64_t base = 0;  // file offset of buffer[0]
  std::size_t at = 0;
  bool eof = false;
  // At least `want` bytes after `at`, unless the file ends first.
  auto fill = [&](std::size_t want) {
    while (!eof && buffer.size() - at < want) {
      // Dropping the consumed bytes moves the rest to the front, and `base` grows by the same
      // amount, so base + at still names the same file position. Views into `buffer` are invalid
      // after this, so `rest` is taken anew after each fill.
      buffer.erase(0, at);
      base += at;
      at = 0;
      const std::size_t old = buffer.size();
      buffer.resize(old + kPiece);
      const long long n = read_some(fd, buffer.data() + old, kPiece);
      if (n < 0) throw IoError("图片特征缓存读取失败");
      // A read may return less than asked; the loop goes on until enough is there, and only a read
      // of zero bytes marks the end.
      buffer.resize(old + static_cast<std::size_t>(n));
      eof = n == 0;
    }
  };
  auto next_is = [&](std::string_view text) { return std::string_view(buffer).substr(at, text.size()) == text; };
  fill(kHead.size());
  if (!next_is(kHead)) return std::nullopt;
  at += kHead.size();
  std::vector<FeatureSlice> slices;
  std::unordered_map<std::string, std::size_t> index;
  fill(2);
  if (next_is("}}")) {
    at += 2;
  } else {
    for (;;) {
      fill(kLongest);
      const std::string_view rest = std::string_view(buffer).substr(at);
      FeatureSlice slice;
      std::size_t end = 0;
      try {
        Scanner in(rest);
        slice.key = in.string();
        in.expect(':');
        if (in.peek() != '{') return std::nullopt;
        const std::size_t start = in.pos();
        const void* close = std::memchr(rest.data() + start, '}', rest.size() - start);
        if (!close) return std::nullopt;
        end = static_cast<std::size_t>(static_cast<const char*>(close) - rest.data()) + 1;
        if (!whole_record(rest.substr(start, end - start))) return std::nullopt;
        // With base 8388608, at 100 and start 60, the record lies at 8388768 in the file.
        slice.offset = base + at + start;
        slice.length = static_cast<std::uint32_t>(end - start);
        slice.sha256 = plain_digest(rest.substr(start, end - start));
      } catch (const InvalidValueError&) {
        return std::nullopt;
      }
      const auto [found, added] = index.emplace(slice.key, slices.size());
      if (added) {
        slices.push_back(std::move(slice));
      } else {
        // The later record counts, as in the other readers, and takes the earlier one's place in
        // the list.
        slices[found->second] = std::move(slice);
      }
      at += end;
      fill(2);
      // Only the writer's own separators are accepted between records; other spacing gives none
      // and leaves the text to a whole read.
      if (next_is(", ")) {
        at += 2;
        continue;
      }
      if (!next_is("}}")) return std::nullopt;
      at += 2;
      break;
    }
  }
  // Asking for one more byte forces a read at the end of the buffer, so that equal sizes below
  // mean the file has really ended. Even a trailing line break gives none.
  fill(1);
  if (at != buffer.size()) return std::nullopt;  // anything after the document: the full reader decides
  return slices;
}

// Handles a single record cut out of the file. A foreign or repeated key only sends it to the
// scanner, which keeps it; text that is no record, or has more after it, throws InvalidValueError.
FeatureRecord _parse_feature_record_text(std::string_view text) {
  try {
    simdjson::ondemand::parser parser;
    const simdjson::padded_string padded(text);
    return read_record(parser, padded);
  } catch (const Declined&) {
  }
  Scanner in(text);
  FeatureRecord record = parse_record(in);
  if (!in.at_end()) in.fail();
  return record;
}

FeatureEntries parse_feature_cache_text(std::string_view text) {
  // A declined fast read returns nothing at all, so the full reader starts again from the
  // beginning and decides whether the text is valid.
  if (auto entries = _parse_feature_cache_text_fast(text)) return std::move(*entries);
  return _parse_feature_cache_text_full(text);
}

}  // namespace kelmar_sorter
