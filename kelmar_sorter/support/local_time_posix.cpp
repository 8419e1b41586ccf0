/*
 * Fills a `std::tm` of its own through localtime_r, the reentrant POSIX call.
 */
#include "kelmar_sorter/support/local_time.hpp"

namespace kelmar_sorter {

std::tm local_time_parts(std::time_t seconds) {
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

}  // namespace kelmar_sorter
