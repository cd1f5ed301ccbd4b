#pragma once

// Small file helpers for the configuration directory: whole-file reads that tell "does not
// exist" apart from other failures, and writes that never leave a partial file or a file with
// looser permissions than asked.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lorvane::config {

// The whole content of `path`. The error has code kNotFound only when the file does not exist.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Replaces `path` with `content` through a temporary file in the same directory that gets
// exactly `mode` (whatever the umask) before any byte is written, is flushed to disk and then
// renamed over the target. A symbolic link at `path` is followed, so the file it points to is
// replaced and the link stays.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Creates `path`, which must not exist yet, with exactly `mode` and `content`.
Status WriteNewFile(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Whether `path` is known not to exist. Any failure other than "no such file" counts as present.
bool IsMissing(const std::filesystem::path& path);

}  // namespace lorvane::config
