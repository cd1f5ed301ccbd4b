#pragma once

#include <fmt/printf.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/bounded_queue.h"
#include "core/error.h"
#include "core/types.h"

namespace lorvane::logger {

// One log record as dashboards receive it.
struct LogEntry {
  core::Time timestamp;
  std::string level;
  std::string message;
  std::string category;
};

using LogChannel = core::BoundedQueue<LogEntry>;

inline constexpr int64_t kDefaultMaxLogSize = 10 * 1024 * 1024;
inline constexpr size_t kLogChannelCapacity = 100;

// Priority of a level: DEBUG 0, INFO 1, WARN 2, ERROR 3; any other text counts as INFO.
int LevelPriority(std::string_view level);

// Writes tagged lines to standard output, to `lorvane.log` in its directory (rotated by size,
// three old copies kept) and to a bounded entry stream for dashboards. Thread-safe: one mutex
// orders the console, the file and the stream alike.
class SystemLogger {
 public:
  // Opens (creating) `dir`/lorvane.log for appending.
  static Result<std::unique_ptr<SystemLogger>> Open(const std::filesystem::path& dir,
                                                    int64_t max_size = kDefaultMaxLogSize);
  ~SystemLogger();
  SystemLogger(const SystemLogger&) = delete;
  SystemLogger& operator=(const SystemLogger&) = delete;

  // Cheap pre-check so that a filtered line is never formatted.
  bool Enabled(std::string_view level) const;
  void Write(std::string_view level, std::string_view category, std::string_view message);

  std::string GetLogLevel() const;
  void SetLogLevel(std::string_view level);
  LogChannel& Channel() { return channel_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  SystemLogger(std::FILE* file, std::filesystem::path path, int64_t size, int64_t max_size);
  void rotateLocked();

  const std::filesystem::path path_;
  const int64_t max_size_;
  LogChannel channel_{kLogChannelCapacity};
  mutable std::mutex mu_;
  std::FILE* file_;                 // guarded by mu_; null after a failed reopen
  int64_t current_size_;            // guarded by mu_
  std::string min_level_ = "INFO";  // guarded by mu_
};

// Creates the process-wide logger once; later calls do nothing and return success. On failure
// the logger stays uninitialised and lines go to standard output only.
Status Init(const std::filesystem::path& dir);

// The process-wide logger, or null before a successful Init.
SystemLogger* Get();

// Logs a line already formatted (see Log).
void LogMessage(std::string_view level, std::string_view category, std::string_view message);

// Formats printf-style and logs at `level` under the tag `category`. Before Init the line is
// printed as "[LEVEL] CATEGORY: message" on standard output only.
template <typename... Args>
void Log(std::string_view level, std::string_view category, std::string_view format,
         const Args&... args) {
  SystemLogger* l = Get();
  if (l != nullptr && !l->Enabled(level)) return;
  LogMessage(level, category, fmt::sprintf(format, args...));
}
template <typename... Args>
void Debug(std::string_view category, std::string_view format, const Args&... args) {
  Log("DEBUG", category, format, args...);
}
template <typename... Args>
void Info(std::string_view category, std::string_view format, const Args&... args) {
  Log("INFO", category, format, args...);
}
template <typename... Args>
void Warn(std::string_view category, std::string_view format, const Args&... args) {
  Log("WARN", category, format, args...);
}
template <typename... Args>
void Error(std::string_view category, std::string_view format, const Args&... args) {
  Log("ERROR", category, format, args...);
}

std::string GetLogLevel();
void SetLogLevel(std::string_view level);
// The entry stream, or null before a successful Init. The API server is its one reader.
LogChannel* GetLogChannel();

// The plain diagnostic channel: "YYYY/MM/DD HH:MM:SS message" on standard error, no tag, no
// filtering, never in the log file.
void PrintLine(std::string_view message);
template <typename... Args>
void Print(std::string_view format, const Args&... args) {
  PrintLine(fmt::sprintf(format, args...));
}

// For events a user may look for later (folders and shares added, accepted, linked, removed, and
// their failures): the plain diagnostic line "CATEGORY: message" on standard error, as Print
// writes it, and the same message at `level` under `category` in the log, where the dashboard
// shows it.
template <typename... Args>
void Report(std::string_view level, std::string_view category, std::string_view format,
            const Args&... args) {
  const std::string message = fmt::sprintf(format, args...);
  PrintLine(fmt::format("{}: {}", category, message));
  SystemLogger* l = Get();
  if (l != nullptr && l->Enabled(level)) l->Write(level, category, message);
}

// Prints like Print and ends the process with status 1 at once.
[[noreturn]] void FatalLine(std::string_view message);
template <typename... Args>
[[noreturn]] void Fatal(std::string_view format, const Args&... args) {
  FatalLine(fmt::sprintf(format, args...));
}

}  // namespace lorvane::logger
