// Resolution of a relative URL reference against a base URL, as RFC 3986 section 5.2 defines
// it (strict parser, dot-segment removal, recomposition). Thread-safe (pure function).
#pragma once

#include <string>
#include <string_view>

namespace kelmar_sorter {

// The target URI of `reference` resolved against `base`. An empty `base` leaves the reference
// as it is; a reference with a scheme is its own target (dot segments removed).
std::string resolve_url_reference(std::string_view base, std::string_view reference);

}  // namespace kelmar_sorter
