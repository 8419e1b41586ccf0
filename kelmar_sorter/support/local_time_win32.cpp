/*
 * Converts through localtime_s, whose Windows form takes the result buffer first.
 */
#include <time.h>

#include "kelmar_sorter/support/local_time.hpp"

namespace kelmar_sorter {

std::tm local_time_parts(std::time_t seconds) {
  std::tm parts{};
  localtime_s(&parts, &seconds);
  return parts;
}

}  // namespace kelmar_sorter
