#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace lorvane::util {

// A value a peer sent, as error texts and log lines repeat it: cut to its first 64 bytes (with
// its length) when longer, so that an answer stays within the caller's metadata limit.
inline std::string Echoed(std::string_view value) {
  constexpr size_t kMaxEchoed = 64;
  if (value.size() <= kMaxEchoed) return std::string(value);
  return fmt::format("{}... ({} bytes)", value.substr(0, kMaxEchoed), value.size());
}

}  // namespace lorvane::util
