#include "kelmar_sorter/support/time_text.hpp"

#include <cstdio>
#include <ctime>
#include <string>

#include "kelmar_sorter/support/clock.hpp"
#include "kelmar_sorter/support/local_time.hpp"
#include "kelmar_sorter/support/regex.hpp"

namespace kelmar_sorter {
namespace {

std::tm to_tm(std::time_t seconds, bool utc) {
  return utc ? utc_time_parts(seconds) : local_time_parts(seconds);
}

std::string format_tm(const std::tm& parts) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min, parts.tm_sec);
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

std::string utc_now_text() {
  return utc_time_text(clock_now());
}

std::string local_time_text(SystemTime when) {
  return format_tm(to_tm(std::chrono::system_clock::to_time_t(when), false));
}

std::string local_now_text() {
  return local_time_text(clock_now());
}

std::optional<SystemTime> parse_iso_time(std::string_view text, bool naive_is_utc) {
  static const Regex pattern(
      R"(([0-9]{4})-([0-9]{2})-([0-9]{2})[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\.([0-9]{1,6}))?)?(Z|[+-][0-9]{2}:?[0-9]{2})?)");
  const auto found = pattern.fullmatch(text);
  if (!found) return std::nullopt;
  // Group i's text, or "" when the optional group did not take part.
  const auto m = [&](std::size_t i) { return found->group(i).value_or(""); };
  std::tm parts{};
  parts.tm_year = std::stoi(m(1)) - 1900;
  parts.tm_mon = std::stoi(m(2)) - 1;
  parts.tm_mday = std::stoi(m(3));
  parts.tm_hour = std::stoi(m(4));
  parts.tm_min = std::stoi(m(5));
  parts.tm_sec = found->group(6).has_value() ? std::stoi(m(6)) : 0;
  if (parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 59) {
    return std::nullopt;
  }
  std::int64_t micros = 0;
  if (found->group(7).has_value()) {
    std::string digits = m(7);
    digits.resize(6, '0');
    micros = std::stoll(digits);
  }
  std::time_t seconds;
  if (found->group(8).has_value() || naive_is_utc) {
    seconds = utc_seconds_of(parts);
    if (found->group(8).has_value() && m(8) != "Z") {
      const std::string offset = m(8);
      const int sign = offset[0] == '-' ? -1 : 1;
      const int hours = std::stoi(offset.substr(1, 2));
      const int minutes = std::stoi(offset.substr(offset.size() - 2));
      seconds -= sign * (hours * 3600 + minutes * 60);
    }
  } else {
    parts.tm_isdst = -1;
    seconds = mktime(&parts);
  }
  // The clock counts nanoseconds in 64 bits (about the years 1678 to 2262); a time outside that
  // range is not one this program can hold, and converting it would overflow.
  constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::max()).count() - 1;
  if (seconds >= limit || seconds <= -limit) return std::nullopt;
  return SystemTime(std::chrono::seconds(seconds)) + std::chrono::microseconds(micros);
}

}  // namespace kelmar_sorter
