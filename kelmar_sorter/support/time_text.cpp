#include "kelmar_sorter/support/time_text.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "kelmar_sorter/support/clock.hpp"
#include "kelmar_sorter/support/local_time.hpp"
#include "kelmar_sorter/support/regex.hpp"

namespace kelmar_sorter {
namespace {

std::string format_tm(const std::tm& parts) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buf;
}

// Seconds since 1970 of a UTC calendar time by the proleptic Gregorian calendar, the same on
// every host (the Windows runtime's _mkgmtime answers -1 before 1970 and after 3000). A day past
// its month's end runs on into the next month, as timegm does.
std::int64_t utc_seconds_of(const std::tm& parts) {
  using namespace std::chrono;
  const sys_days first =
      year_month_day(year(parts.tm_year + 1900), month(static_cast<unsigned>(parts.tm_mon + 1)), day(1));
  const sys_days date = first + days(parts.tm_mday - 1);
  return date.time_since_epoch().count() * std::int64_t{86400} + parts.tm_hour * 3600 + parts.tm_min * 60 +
         parts.tm_sec;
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
  // The calendar by std::chrono, the same on every host (the Windows runtime's gmtime_s has no
  // answer before 1970).
  using namespace std::chrono;
  const sys_days date = floor<days>(sys_seconds(std::chrono::seconds(seconds)));
  const year_month_day ymd(date);
  const hh_mm_ss<std::chrono::seconds> clock(std::chrono::seconds(seconds) - date.time_since_epoch());
  std::tm parts{};
  parts.tm_year = static_cast<int>(ymd.year()) - 1900;
  parts.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  parts.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  parts.tm_hour = static_cast<int>(clock.hours().count());
  parts.tm_min = static_cast<int>(clock.minutes().count());
  parts.tm_sec = static_cast<int>(clock.seconds().count());
  std::string out = format_tm(parts);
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
  return format_tm(local_time_parts(std::chrono::system_clock::to_time_t(when)));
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
    if (seconds == -1) return std::nullopt;  // no local time the host can name
  }
  // Linux's clock counts nanoseconds in 64 bits (about the years 1678 to 2262); a time outside that
  // range is not one the program can hold there, and converting it would overflow. The Windows
  // runtime's clock reaches further, but takes the same range, so that a text means the same time
  // or nothing on both hosts.
  constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count() - 1;
  if (seconds >= limit || seconds <= -limit) return std::nullopt;
  return SystemTime(std::chrono::seconds(seconds)) + std::chrono::microseconds(micros);
}

}  // namespace kelmar_sorter
