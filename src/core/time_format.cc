/*
 * Turns time points into local-time text and durations into compact text with units. Both time
 * point formatters break the time down through LocalTm, which loses the fraction of the second, so
 * FormatRFC3339 takes it from the original time point again when asked. FormatDuration picks its
 * units by magnitude and leaves the fraction to Decimal.
 */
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

// Digits of `value` / 10^`scale` with trailing zeros of the fraction dropped ("12.5", "3").
std::string Decimal(int64_t value, int scale) {
  int64_t unit = 1;
  for (int i = 0; i < scale; ++i) unit *= 10;
  std::string out = std::to_string(value / unit);
  int64_t frac = value % unit;
  if (frac == 0) return out;
  // Padding to `scale` digits keeps the fraction's leading zeros: for 1050000 at scale 6, frac is
  // 50000, which becomes "050000", then "05", so the result is "1.05".
  std::string digits = fmt::format("{:0{}}", frac, scale);
  digits.erase(digits.find_last_not_of('0') + 1);
  return out + "." + digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  if (ns == 0) return "0s";
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + Decimal(ns, 3) + "µs";
  if (ns < 1000000000) return sign + Decimal(ns, 6) + "ms";
  // From one second up, hours and minutes are peeled off and the rest is printed as seconds:
  // 312500000000 ns gives 0 hours, 5 minutes and 12500000000 ns, hence "5m12.5s".
  int64_t hours = ns / (3600LL * 1000000000);
  ns -= hours * 3600LL * 1000000000;
  int64_t minutes = ns / (60LL * 1000000000);
  ns -= minutes * 60LL * 1000000000;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + Decimal(ns, 9) + "s";
}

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
    // Flooring, as ToUnixSeconds does, keeps the fraction positive before the epoch: -0.25 s
    // floors to -1 s and leaves 750000000 ns.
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
    // The division needs a positive offset: -12600 becomes 12600 and prints as "-03:30".
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
  }
  return out;
}

}  // namespace lorvane::core
