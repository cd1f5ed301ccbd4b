#include "core/time_format.h"

#include <fmt/format.h>

#include <ctime>

namespace lorvane::core {
namespace {

std::tm LocalTm(Time t) {
  std::time_t secs = ToUnixSeconds(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string FormatDiagnosticTime(Time t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatRFC3339(Time t, bool nanos) {
  std::tm tm = LocalTm(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos) {
    auto since = t.time_since_epoch();
    auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    since - std::chrono::floor<std::chrono::seconds>(since))
                    .count();
    if (frac > 0) {
      std::string digits = fmt::format("{:09}", frac);
      digits.erase(digits.find_last_not_of('0') + 1);
      out += "." + digits;
    }
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += "Z";
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
  }
  return out;
}

}  // namespace lorvane::core
