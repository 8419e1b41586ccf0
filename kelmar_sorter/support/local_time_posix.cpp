#include "kelmar_sorter/support/local_time.hpp"

namespace kelmar_sorter {

std::tm local_time_parts(std::time_t seconds) {
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

std::tm utc_time_parts(std::time_t seconds) {
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

std::time_t utc_seconds_of(std::tm parts) {
  return timegm(&parts);
}

}  // namespace kelmar_sorter
