#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/types.h"
#include "util/file_io.h"

namespace lorvane::util {

// Appended to a final file name while a download writes it; the file lives next to the final
// file, and no path a peer names may hold it.
inline constexpr char kTempSuffix[] = ".tmp-lorvane";

// True when a folder-relative path taken from a peer names a place strictly inside `root`: not
// empty, not absolute, no drive or volume name, no ".." element (with either separator), no NUL
// byte, and its join with the root, once cleaned, lies below the cleaned root. Text only:
// symbolic links are ConfinedPath's concern.
bool IsConfinedPath(const std::filesystem::path& root, std::string_view relative_path);

// Lexical test: after cleaning both ("." and ".." resolved, repeated separators folded), `path`
// is `root` or lies below it.
bool isPathSafe(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether a folder-relative path a peer sent is one this node stores, serves and announces: not
// empty, not absolute, no empty, "." or ".." part, no NUL byte, at most PATH_MAX bytes with parts
// of at most NAME_MAX bytes, and no part holding the reserved temporary-file name ".tmp-lorvane".
bool IsCleanRelativePath(std::string_view path);

// The local path for a folder-relative path a peer sent. Refused (kPermissionDenied) when the
// path is not clean (IsCleanRelativePath), the joined path is not strictly below the root, or when
// the part of it that exists on disk resolves (symbolic links followed) to a place that is not
// strictly below the root as it resolves itself. Since every existing directory on the way lies
// inside the root, directories created below the returned path stay inside too.
Result<std::filesystem::path> ConfinedPath(const std::filesystem::path& root,
                                           std::string_view relative_path);

// Opens a regular file for reading without following a FIFO into a blocking open. A missing
// file gives kNotFound; anything that is not a regular file is refused.
Result<UniqueFd> OpenRegularFile(const std::filesystem::path& path);

// Opens the regular file a peer named by its folder-relative path, with ConfinedPath's rules
// and OpenRegularFile's results. The path is first resolved by the kernel in one call that
// cannot leave the root (no symbolic link followed out of it, no ".." above it); only a path
// that needs more than that (a link back into the folder through an absolute name, say) takes
// ConfinedPath's walk. `*refused` tells a path refused by those rules (true) from a file that
// could not be opened.
Result<UniqueFd> OpenConfinedFile(const std::filesystem::path& root, std::string_view relative_path,
                                  bool* refused);

// Creates or truncates `path` for reading and writing with permissions 0666 (before the umask),
// refusing to follow a symbolic link at `path`.
Result<UniqueFd> CreateTempFile(const std::filesystem::path& path);

// Copies the regular file `source` into `destination` (created or truncated as CreateTempFile
// does) and flushes it to disk. A failure leaves whatever was written; callers write to a
// temporary name.
Status copyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace lorvane::util
