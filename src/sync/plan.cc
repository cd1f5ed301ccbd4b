/*
 * Helpers for planning: an order-free digest that tells indexes apart, an index whose entries load
 * on first use, and the text forms of conflict names, log times and actions. Only RemoteIndex
 * keeps state: digest and size are there at once, while entries() calls the loader until it
 * succeeds and from then on serves the stored result.
 */
#include "sync/plan.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace lorvane::sync {
namespace fs = std::filesystem;
namespace {

uint64_t mix(uint64_t x) {  // splitmix64's finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

uint64_t IndexDigest(const Index& index) {
  const std::hash<std::string_view> text;
  uint64_t sum = mix(index.size());
  for (const auto& [path, e] : index) {
    // Mixing after each field makes its position matter: equal values in two fields do not cancel
    // out, as a plain XOR would let them.
    uint64_t h = mix(text(path));
    h = mix(h ^ text(e.version_hash));
    h = mix(h ^ static_cast<uint64_t>(e.modified.time_since_epoch().count()));
    h = mix(h ^ static_cast<uint64_t>(e.size));
    // The mode moves up two bits to leave bit 1 for deleted and bit 0 for directory: mode 0644
    // (420) on a deleted file gives 1682.
    h = mix(h ^ (uint64_t{e.file_mode} << 2 | uint64_t{e.is_deleted} << 1 | e.is_directory));
    sum += h;  // a sum does not depend on the map's order
  }
  return sum;
}

// digest_ and size_ are declared before entries_, so both are read before the move empties the
// argument.
RemoteIndex::RemoteIndex(Index entries)
    : digest_(IndexDigest(entries)), size_(entries.size()), entries_(std::move(entries)) {}

RemoteIndex::RemoteIndex(uint64_t digest, size_t size, Loader load)
    : digest_(digest), size_(size), load_(std::move(load)) {}

Result<const Index*> RemoteIndex::entries() {
  if (!entries_) {
    auto loaded = load_();
    // load_ stays in place on failure, so the next call tries again.
    if (!loaded) return loaded.error();
    entries_ = std::move(loaded).value();
    load_ = nullptr;  // lets go of what it read from
  }
  return &*entries_;
}

std::string SafePeerName(std::string_view peer_name) {
  std::string out(peer_name);
  for (char& c : out) {
    // Unsigned, so bytes from 0x80 up, as in UTF-8 names, do not compare as below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|' || u < 0x20 || u == 0x7f) {
      c = '_';
    }
  }
  return out;
}

std::string ConflictCopyName(const std::string& path, std::string_view peer_name, core::Time now) {
  const size_t slash = path.find_last_of('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  // A dot in a directory name is no extension: in "a.b/readme" the dot is at 1 and the name starts
  // at 4, so the suffix goes at the end.
  if (dot == std::string::npos || dot < name_start) dot = path.size();
  std::time_t secs = core::ToUnixSeconds(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{}.conflict-{}-{:04}{:02}{:02}-{:02}{:02}{:02}{}", path.substr(0, dot),
                     SafePeerName(peer_name), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, path.substr(dot));
}

std::string FormatLogTime(core::Time t, bool utc) {
  std::time_t secs = core::ToUnixSeconds(t);
  std::tm tm{};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const auto since = t.time_since_epoch();
  // floor rounds towards the past, which keeps the fraction non-negative before 1970 too.
  const auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        since - std::chrono::floor<std::chrono::seconds>(since))
                        .count();
  if (frac > 0) {
    std::string digits = fmt::format("{:09}", frac);
    // 250000000 becomes 25, so the time ends in .25.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  if (utc) return out + " +0000 UTC";
  long offset = tm.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first: -12600 s prints as -0330.
  if (offset < 0) offset = -offset;
  return out + fmt::format(" {}{:02}{:02} {}", sign, offset / 3600, (offset % 3600) / 60,
                           tm.tm_zone != nullptr ? tm.tm_zone : "");
}

std::string_view ActionName(SyncAction action) {
  switch (action) {
    case SyncAction::kDownload:
      return "download";
    case SyncAction::kUpload:
      return "upload";
    case SyncAction::kDelete:
      return "delete";
    case SyncAction::kPushDelete:
      return "push_delete";
    case SyncAction::kPushRename:
      return "push_rename";
    case SyncAction::kConflict:
      return "conflict";
    case SyncAction::kLocalCopy:
      return "local_copy";
  }
  return "unknown";
}

std::string ShortHash(std::string_view hash) { return std::string(hash.substr(0, 8)); }

}  // namespace lorvane::sync
