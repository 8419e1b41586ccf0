// Compiles a pattern once and runs it over text through PCRE2, whose header needs the code unit
// width defined before it is included. The constructor builds the compiled code and the destructor
// frees it; search, match, fullmatch and find_all go through run and differ in start offset and
// anchoring options. Each run makes its own match data, so concurrent calls share just the
// compiled code, which they only read.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "kelmar_sorter/support/regex.hpp"

#include <pcre2.h>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {

struct Regex::Impl {
  pcre2_code* code = nullptr;
};

Regex::Regex(std::string_view pattern, bool ignore_case) : impl_(std::make_unique<Impl>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // With PCRE2_MATCH_INVALID_UTF, malformed UTF-8 in the text does not fail the call; a match
  // simply cannot span the bad bytes.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (ignore_case) options |= PCRE2_CASELESS;
  impl_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    // The destructor does not run after this throw; impl_ still releases the Impl, and there is no
    // compiled code to free.
    throw InvalidValueError("invalid regular expression: " + std::string(reinterpret_cast<char*>(message)));
  }
}

Regex::~Regex() {
  pcre2_code_free(impl_->code);
}

std::optional<RegexMatch> Regex::run(std::string_view text, std::size_t start, unsigned options) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  const int rc =
      pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options, data, nullptr);
  // No match and a matching error are both negative, so callers see nullopt for either.
  if (rc < 0) {
    pcre2_match_data_free(data);
    return std::nullopt;
  }
  uint32_t count = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  RegexMatch match;
  match.begin = ovector[0];
  match.end = ovector[1];
  // rc is one more than the highest group that took part. For (a)|(b)|(c) on "b" it is 3: group 1
  // is PCRE2_UNSET, group 2 is "b", and group 3 lies beyond rc. The list still gets an entry for
  // every group, so indexes stay valid.
  for (uint32_t i = 0; i <= count; ++i) {
    if (static_cast<int>(i) < rc && ovector[2 * i] != PCRE2_UNSET) {
      match.groups.emplace_back(std::string(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i])));
    } else {
      match.groups.emplace_back(std::nullopt);
    }
  }
  pcre2_match_data_free(data);
  return match;
}

std::optional<RegexMatch> Regex::search(std::string_view text, std::size_t start) const {
  return run(text, start, 0);
}

std::optional<RegexMatch> Regex::match(std::string_view text) const {
  return run(text, 0, PCRE2_ANCHORED);
}

std::optional<RegexMatch> Regex::fullmatch(std::string_view text) const {
  return run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> matches;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto found = run(text, start, 0);
    if (!found) break;
    // An empty match must move start forward or the loop would find it again forever. With x* on
    // "axb" the matches begin at 0, 1, 2 and 3; start then becomes 4, past the size, and the loop
    // ends.
    start = found->end > found->begin ? found->end : found->end + 1;
    // Step past a whole UTF-8 character after an empty match.
    while (found->end == found->begin && start < text.size() &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      ++start;
    }
    matches.push_back(std::move(*found));
  }
  return matches;
}

int Regex::group_index(const std::string& name) const {
  const int n = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
  return n < 0 ? -1 : n;
}

}  // namespace kelmar_sorter
