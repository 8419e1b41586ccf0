// Calendar parts of a time, in local time or UTC, the host's thread-safe way (the plain C calls
// share one buffer between threads).
#pragma once

#include <ctime>

namespace kelmar_sorter {

std::tm local_time_parts(std::time_t seconds);
std::tm utc_time_parts(std::time_t seconds);
// The inverse of `utc_time_parts`.
std::time_t utc_seconds_of(std::tm parts);

}  // namespace kelmar_sorter
