#pragma once

#include <chrono>
#include <string>

#include "core/types.h"

namespace lorvane::core {

// "2025/03/07 14:05:09": local time, the prefix of plain diagnostic lines.
std::string FormatDiagnosticTime(Time t);

// "2025-03-07T14:05:09+01:00" in local time ("Z" instead of an offset when local time is UTC).
// With `nanos`, the fraction of the second follows the seconds with trailing zeros dropped.
std::string FormatRFC3339(Time t, bool nanos = false);

// A duration in the short form of the diagnostic lines: "5m12.5s", "1h0m3s", "1.5s", "250ms",
// "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The wall-clock time now, in whole seconds since the epoch.
inline int64_t NowUnix() { return ToUnixSeconds(std::chrono::system_clock::now()); }

}  // namespace lorvane::core
