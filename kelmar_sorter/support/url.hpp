// URL texts: resolution of a relative reference as RFC 3986 section 5.2 defines it, the split
// and recomposition that the standard URL parser of the style image links uses, percent and form
// encoding, and the form of a URL that may appear in messages. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmar_sorter {

// The target URI of `reference` resolved against `base`. An empty `base` leaves the reference
// as it is; a reference with a scheme is its own target (dot segments removed).
std::string resolve_url_reference(std::string_view base, std::string_view reference);

// The parts of a URL as the standard URL parser splits them (scheme lower-cased).
struct UrlParts {
  std::string scheme, netloc, path, params, query, fragment;
  bool has_netloc = false;
};
UrlParts split_url(std::string_view text);
std::string unsplit_url(const UrlParts& parts);

// Percent escapes decoded as UTF-8 (invalid sequences → U+FFFD); "+" → " " when `plus` (form
// decoding of a query component).
std::string percent_unquote(std::string_view text, bool plus);
// The local path a file: URL names, percent escapes decoded. Under Windows rules the drive comes
// after the path's first slash ("file:///D:/款式图/a.jpg" → "D:\款式图\a.jpg"), a host other than
// "localhost" names a share ("file://nas/art/a.jpg" → "\\nas\art\a.jpg") and separators are
// backslashes; under POSIX rules it is the path part, whatever the host part says.
std::string file_url_path(std::string_view url, bool windows_rules);

// Form encoding: letters, digits and "-._~" stay, space → "+", every other byte → %XX.
std::string quote_plus(std::string_view text);

// application/x-www-form-urlencoded text of the pairs, in order (blank → "+").
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Percent-encodes everything but unreserved characters (and those in `safe`).
std::string percent_encode(std::string_view text, std::string_view safe = "");

// The URL without query and fragment, for messages: signed URLs carry access tokens.
std::string url_for_message(std::string_view url);

}  // namespace kelmar_sorter
