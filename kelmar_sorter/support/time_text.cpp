#include "kelmar_sorter/support/time_text.hpp"

#include <cstdio>
#include <ctime>
#include <regex>

namespace kelmar_sorter {
namespace {

std::tm to_tm(std::time_t seconds, bool utc) {
  std::tm parts{};
  if (utc) gmtime_r(&seconds, &parts);
  else localtime_r(&seconds, &parts);
  return parts;
}

std::string format_tm(const std::tm& parts) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buf;
}

}  // namespace

std::string utc_time_text(SystemTime when) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  std::string out = format_tm(to_tm(static_cast<std::time_t>(seconds), true));
  if (fraction != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(fraction));
    out += buf;
  }
  return out + "+00:00";
}

std::string utc_now_text() { return utc_time_text(std::chrono::system_clock::now()); }

std::string local_time_text(SystemTime when) {
  return format_tm(to_tm(std::chrono::system_clock::to_time_t(when), false));
}

std::string local_now_text() { return local_time_text(std::chrono::system_clock::now()); }

std::optional<SystemTime> parse_iso_time(std::string_view text, bool naive_is_utc) {
  static const std::regex pattern(
      R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?(Z|[+-]\d{2}:?\d{2})?$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, pattern)) return std::nullopt;
  std::tm parts{};
  parts.tm_year = std::stoi(m[1].str()) - 1900;
  parts.tm_mon = std::stoi(m[2].str()) - 1;
  parts.tm_mday = std::stoi(m[3].str());
  parts.tm_hour = std::stoi(m[4].str());
  parts.tm_min = std::stoi(m[5].str());
  parts.tm_sec = m[6].matched ? std::stoi(m[6].str()) : 0;
  if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 || parts.tm_min > 59 ||
      parts.tm_sec > 59) {
    return std::nullopt;
  }
  std::int64_t micros = 0;
  if (m[7].matched) {
    std::string digits = m[7].str();
    digits.resize(6, '0');
    micros = std::stoll(digits);
  }
  std::time_t seconds;
  if (m[8].matched || naive_is_utc) {
    seconds = timegm(&parts);
    if (m[8].matched && m[8].str() != "Z") {
      const std::string offset = m[8].str();
      const int sign = offset[0] == '-' ? -1 : 1;
      const int hours = std::stoi(offset.substr(1, 2));
      const int minutes = std::stoi(offset.substr(offset.size() - 2));
      seconds -= sign * (hours * 3600 + minutes * 60);
    }
  } else {
    parts.tm_isdst = -1;
    seconds = mktime(&parts);
  }
  return SystemTime(std::chrono::seconds(seconds)) + std::chrono::microseconds(micros);
}

}  // namespace kelmar_sorter
