#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "util/files.h"

namespace lorvane::indexing {

// The per-folder ignore file; only the one in a folder's root directory counts.
inline constexpr char kIgnoreFileName[] = ".lorvaneignore";
// Suffixes appended to a final file name while it is being written: by a download, and by a
// push received from a peer. Both files live next to the final file.
using util::kTempSuffix;
inline constexpr char kPushTempSuffix[] = ".tmp-lorvane-push";
// A line longer than this ends the reading of an ignore file; earlier patterns stay in force.
inline constexpr std::size_t kMaxIgnoreLineBytes = 64 * 1024;

// The 12 patterns every full scan applies before the ignore file's own patterns.
const std::vector<std::string>& ScannerBuiltinPatterns();
// The 10 patterns the watcher applies to a folder that has no readable ignore file (never
// combined with the file's patterns).
const std::vector<std::string>& WatcherDefaultPatterns();

// Reads patterns line by line: LF ends a line, a CR before it is dropped, each line is trimmed,
// empty lines and lines starting with '#' are skipped. An over-long line or a read error ends
// the reading; the patterns read so far are returned.
std::vector<std::string> ParseIgnorePatterns(std::istream& in);
// Reads `root`/.lorvaneignore; nullopt when the file cannot be opened.
std::optional<std::vector<std::string>> ReadIgnoreFile(const std::filesystem::path& root);

// File-name glob: '*' any run of characters but '\', '?' one such character, '[...]' a class
// with ranges and leading '^'. Backslash is the separator and no escape, so on '/'-separated
// paths '*' and '?' also match '/'. Case-sensitive. A malformed pattern matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view name);

// The rule set of one full scan: the built-ins followed by the ignore file's patterns.
// Immutable after construction; safe to share between threads.
class IgnorePatterns {
 public:
  IgnorePatterns() = default;
  explicit IgnorePatterns(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

  const std::vector<std::string>& GetPatterns() const { return patterns_; }

  // True when the folder-relative, '/'-separated path stays out of the index: a name containing
  // ".tmp-lorvane"; a directory pattern ("build/") matching any parent element; a pattern
  // without '/' matching the name; a pattern with '/' globbing the whole path or being a plain
  // text prefix of it.
  bool ShouldIgnore(std::string_view relative_path) const;

 private:
  std::vector<std::string> patterns_;
};

// Builds a full scan's rule set for the folder rooted at `root`. Never fails; logs nothing.
IgnorePatterns LoadIgnorePatterns(const std::filesystem::path& root);

// The watcher's matching of an absolute path seen under the folder rooted at `root`, given
// that folder's watcher rule set (empty when it has none). True when the name contains
// ".tmp-lorvane", or a pattern globs the name or the relative path, or the relative path equals
// the pattern or begins with the pattern followed by '/'. A path that cannot be made relative
// to `root` is not ignored. Directory patterns ("build/") never match here.
bool WatcherShouldIgnore(std::string_view root, std::string_view path,
                         const std::vector<std::string>& patterns);

// The lexical relative path from `base` to `target` (both cleaned). Fails when one is absolute
// and the other not, when they lie on different volumes ("C:" and "D:"), or when `base` climbs
// above what can be resolved. A drive letter written in different case in the two is accepted.
Result<std::string> getRelativePath(std::string_view base, std::string_view target);

// True when `name` ends with ".tmp-lorvane" or ".tmp-lorvane-push" (a.tmp-lorvane.txt is not a
// temporary file, although both rule sets ignore it).
bool isTempFile(std::string_view name);

// The final path a temporary file will be renamed to: ".tmp-lorvane-push" stripped first, else
// ".tmp-lorvane". Nullopt when the path is not a temporary file's or is no longer than the
// suffix.
std::optional<std::string> TempFileFinalPath(std::string_view temp_path);

// The node's own configuration directory (its database, log, key and certificate) is never
// indexed, synced or served, wherever it lies inside a folder; the user cannot lift this.
// `PrivateDirIn` gives the folder-relative path of `private_dir` inside the folder rooted at
// `root` ("" for the root itself), both resolved through links; nullopt when it lies outside the
// folder or `private_dir` is empty.
std::optional<std::string> PrivateDirIn(const std::filesystem::path& root,
                                        const std::filesystem::path& private_dir);
// Whether the folder-relative `relative_path` is `private_rel` or lies below it (every path does
// when `private_rel` is "", the root itself).
bool IsPrivatePath(std::string_view relative_path, std::string_view private_rel);

}  // namespace lorvane::indexing
