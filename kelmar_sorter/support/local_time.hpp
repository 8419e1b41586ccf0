// Calendar parts of a time in local time, the host's thread-safe way (the plain C calls
// share one buffer between threads).
#pragma once

#include <ctime>

namespace kelmar_sorter {

std::tm local_time_parts(std::time_t seconds);

}  // namespace kelmar_sorter
