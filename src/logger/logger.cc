/*
 * Writes accepted log lines to the console, a size-limited file and a bounded queue, and keeps one
 * process-wide logger behind free functions. Init builds that logger once and then publishes its
 * pointer; the free functions load the pointer and, while it is null, fall back to plain console
 * output, a default or no action. Filtering, output and rotation of a line happen under a single
 * lock. PrintLine and FatalLine bypass the logger and use standard error.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/time_format.h"

namespace lorvane::logger {
namespace {

constexpr const char kLogFileName[] = "lorvane.log";

std::FILE* OpenAppend(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  // A failed fdopen() does not take over the descriptor, so it is closed here.
  if (f == nullptr) ::close(fd);
  return f;
}

std::once_flag g_init_once;
std::unique_ptr<SystemLogger> g_logger;  // written once inside g_init_once
// Lets Get read the pointer without going through the once flag.
std::atomic<SystemLogger*> g_logger_ptr{nullptr};

}  // namespace

// The match is exact and case-sensitive: "debug" yields 1, not 0.
int LevelPriority(std::string_view level) {
  if (level == "DEBUG") return 0;
  if (level == "WARN") return 2;
  if (level == "ERROR") return 3;
  return 1;
}

Result<std::unique_ptr<SystemLogger>> SystemLogger::Open(const std::filesystem::path& dir,
                                                         int64_t max_size) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return lorvane::Error::Io(ec, "mkdir", dir.string());
  std::filesystem::path path = dir / kLogFileName;
  std::FILE* f = OpenAppend(path);
  if (f == nullptr) return lorvane::Error::FromErrno("open", path.string());
  struct stat st {};
  // Bytes from earlier runs count towards the limit, so a restart does not postpone rotation. If
  // fstat() fails, counting starts at 0.
  int64_t size = ::fstat(::fileno(f), &st) == 0 ? st.st_size : 0;
  return std::unique_ptr<SystemLogger>(new SystemLogger(f, std::move(path), size, max_size));
}

SystemLogger::SystemLogger(std::FILE* file, std::filesystem::path path, int64_t size,
                           int64_t max_size)
    : path_(std::move(path)), max_size_(max_size), file_(file), current_size_(size) {}

SystemLogger::~SystemLogger() {
  if (file_ != nullptr) std::fclose(file_);
}

// The level may change once the lock is released, so Write tests it again.
bool SystemLogger::Enabled(std::string_view level) const {
  std::lock_guard lock(mu_);
  return LevelPriority(level) >= LevelPriority(min_level_);
}

void SystemLogger::Write(std::string_view level, std::string_view category,
                         std::string_view message) {
  std::lock_guard lock(mu_);
  if (LevelPriority(level) < LevelPriority(min_level_)) return;
  core::Time now = std::chrono::system_clock::now();

  std::string console = fmt::format("[{}] [{}] {}\n", level, category, message);
  std::fwrite(console.data(), 1, console.size(), stdout);
  std::fflush(stdout);

  if (file_ != nullptr) {
    std::string line =
        fmt::format("{} [{}] [{}] {}\n", core::FormatRFC3339(now), level, category, message);
    size_t written = std::fwrite(line.data(), 1, line.size(), file_);
    if (std::fflush(file_) == 0) current_size_ += static_cast<int64_t>(written);
    // Tested after the write, so a file may exceed the limit by part of a line: with a limit of
    // 1000, 990 bytes plus a 50-byte line give 1040, and then the file rotates.
    if (current_size_ >= max_size_) rotateLocked();
  }

  // Reached even when no file is open. The result is not checked, so an entry the queue does not
  // take is missing from the stream only.
  channel_.TryPush(LogEntry{now, std::string(level), std::string(message), std::string(category)});
}

// The line that crossed the limit ends the old file; numbered copies shift up by one and the
// oldest beyond three is overwritten.
void SystemLogger::rotateLocked() {
  std::fclose(file_);
  file_ = nullptr;
  auto numbered = [&](int n) {
    return std::filesystem::path(fmt::format("{}.{}", path_.string(), n));
  };
  std::error_code ignored;
  // Oldest first: moving the current file to .1 before .1 has become .2 would overwrite that copy.
  // Early rotations have no numbered copies yet, so rename errors are ignored.
  std::filesystem::rename(numbered(2), numbered(3), ignored);
  std::filesystem::rename(numbered(1), numbered(2), ignored);
  std::filesystem::rename(path_, numbered(1), ignored);
  // If the new file cannot be opened, lines still reach the console and the stream; the next
  // rotation check cannot happen without a file, so file output stays off until restart.
  file_ = OpenAppend(path_);
  current_size_ = 0;
}

std::string SystemLogger::GetLogLevel() const {
  std::lock_guard lock(mu_);
  return min_level_;
}

// Keeps the text as given: after "verbose", GetLogLevel returns "verbose" while filtering works as
// for INFO.
void SystemLogger::SetLogLevel(std::string_view level) {
  std::lock_guard lock(mu_);
  min_level_ = std::string(level);
}

Status Init(const std::filesystem::path& dir) {
  Status result;
  // A failed open returns normally from the lambda, which uses up the flag, so Init never tries a
  // second time.
  std::call_once(g_init_once, [&] {
    auto opened = SystemLogger::Open(dir);
    if (!opened) {
      result = opened.error();
      return;
    }
    g_logger = std::move(opened).value();
    // The release store pairs with the acquire load in Get: a thread that sees the pointer also
    // sees the finished logger.
    g_logger_ptr.store(g_logger.get(), std::memory_order_release);
  });
  return result;
}

SystemLogger* Get() { return g_logger_ptr.load(std::memory_order_acquire); }

void LogMessage(std::string_view level, std::string_view category, std::string_view message) {
  if (SystemLogger* l = Get()) {
    l->Write(level, category, message);
    return;
  }
  // No level filter applies here, so DEBUG lines are printed too.
  std::string line = fmt::format("[{}] {}: {}\n", level, category, message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string GetLogLevel() {
  SystemLogger* l = Get();
  return l != nullptr ? l->GetLogLevel() : "INFO";
}

// Before a successful Init the level is dropped, not remembered for later.
void SetLogLevel(std::string_view level) {
  if (SystemLogger* l = Get()) l->SetLogLevel(level);
}

LogChannel* GetLogChannel() {
  SystemLogger* l = Get();
  return l != nullptr ? &l->Channel() : nullptr;
}

void PrintLine(std::string_view message) {
  std::string line =
      fmt::format("{} {}\n", core::FormatDiagnosticTime(std::chrono::system_clock::now()), message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void FatalLine(std::string_view message) {
  PrintLine(message);
  // _Exit runs no destructors or atexit handlers and need not flush streams; PrintLine has already
  // flushed its line.
  std::_Exit(1);
}

}  // namespace lorvane::logger
