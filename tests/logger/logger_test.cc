/*
 * Exercises the logger at two levels: a SystemLogger opened on a temporary directory, and the
 * process-wide functions that work through Init. A written line fans out to standard output, the
 * log file and an in-memory channel, and the tests capture or read these to compare formats, level
 * filtering, rotation and capacity. Standard output must be captured before the write and released
 * before the check. The process-wide tests that depend on initialisation guard themselves with a
 * skip, since Init takes effect once per process.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "testing/testing.h"

namespace lorvane::logger {
namespace {

using lorvane::testing::ReadFile;
using lorvane::testing::TempDir;

// Empties the channel without blocking: TryPop returns nothing once no entry is left. A second
// call would therefore return only newer entries.
std::vector<LogEntry> Drain(LogChannel& channel) {
  std::vector<LogEntry> out;
  while (auto e = channel.TryPop()) out.push_back(*e);
  return out;
}

TEST(LoggerTest, LineReachesConsoleFileAndStreamInTheirFormats) {
  TempDir dir;
  auto logger = SystemLogger::Open(dir.path());
  ASSERT_TRUE(logger);
  ::testing::internal::CaptureStdout();
  (*logger)->Write("INFO", "SYS", "hello <world>");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[INFO] [SYS] hello <world>\n");

  // The logger is still open here, so the line must have reached the file by the time Write
  // returned.
  std::string file = ReadFile(dir / "lorvane.log");
  // The whole file has to match, which also rules out a second line. The offset may be "Z" or
  // signed, so the test passes in any time zone.
  EXPECT_TRUE(std::regex_match(
      file,
      std::regex(
          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \[INFO\] \[SYS\] hello <world>\n)")))
      << file;
  auto entries = Drain((*logger)->Channel());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "INFO");
  EXPECT_EQ(entries[0].category, "SYS");
  EXPECT_EQ(entries[0].message, "hello <world>");
}

TEST(LoggerTest, MinimumLevelFiltersConsoleFileAndStreamAlike) {
  // TRACE is shown at INFO and hidden at WARN, so it ranks with INFO and not below DEBUG, as its
  // name might suggest.
  const struct {
    std::string min_level, level;
    bool shown;
  } cases[] = {
      {"WARN", "INFO", false},     {"WARN", "ERROR", true},  {"WARN", "WARN", true},
      {"INFO", "info", true},      {"WARN", "info", false},  {"INFO", "TRACE", true},
      {"WARN", "TRACE", false},    {"INFO", "DEBUG", false}, {"DEBUG", "DEBUG", true},
      {"verbose", "DEBUG", false},  // an unknown minimum counts as INFO
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min_level + " " + c.level);
    // A fresh directory for each case, so that an empty file really means the line was filtered.
    TempDir dir;
    auto logger = SystemLogger::Open(dir.path());
    ASSERT_TRUE(logger);
    (*logger)->SetLogLevel(c.min_level);
    // The minimum is returned as it was set: "verbose" comes back unchanged although it filters
    // like INFO.
    EXPECT_EQ((*logger)->GetLogLevel(), c.min_level);
    ::testing::internal::CaptureStdout();
    (*logger)->Write(c.level, "SYS", "line");
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(!console.empty(), c.shown);
    EXPECT_EQ(!ReadFile(dir / "lorvane.log").empty(), c.shown);
    EXPECT_EQ(Drain((*logger)->Channel()).size(), c.shown ? 1u : 0u);
  }
}

TEST(LoggerTest, RotatesWhenALineCrossesTenMebibytes) {
  TempDir dir;
  // An existing file close to the limit is appended to. It is sparse, so that the test stays
  // cheap under the sanitizers.
  constexpr int64_t kLimit = 10 * 1024 * 1024;
  { std::ofstream(dir / "lorvane.log").put('x'); }
  std::filesystem::resize_file(dir / "lorvane.log", kLimit - 1024);
  // The file must be in place before Open, because the logger has to count the bytes already there
  // towards the limit.
  auto logger = SystemLogger::Open(dir.path());
  ASSERT_TRUE(logger);
  // The date, tags and newline add 35 to 40 bytes. The first write thus takes about 550 of the
  // 1024 bytes left, and the second, a little longer, no longer fits in the remainder of about
  // 475.
  const std::string line(512, 'y');
  ::testing::internal::CaptureStdout();
  (*logger)->Write("INFO", "SYS", line);  // 512 bytes short of the limit: no rotation yet
  EXPECT_FALSE(std::filesystem::exists(dir / "lorvane.log.1"));
  (*logger)->Write("INFO", "SYS", line + "last");  // crosses it: ends the old file
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::filesystem::exists(dir / "lorvane.log.1"));
  // Rotation happens after the line is written, so the old file ends above the limit and the new
  // one starts empty.
  EXPECT_EQ(std::filesystem::file_size(dir / "lorvane.log"), 0u);
  EXPECT_GT(std::filesystem::file_size(dir / "lorvane.log.1"), static_cast<uintmax_t>(kLimit));
  std::ifstream old(dir / "lorvane.log.1", std::ios::binary);
  // Reading just the last five bytes shows that the crossing line was not split, without loading
  // ten mebibytes.
  old.seekg(-5, std::ios::end);
  std::string tail(5, '\0');
  old.read(tail.data(), 5);
  EXPECT_EQ(tail, "last\n");
}

TEST(LoggerTest, KeepsThreeRotatedCopies) {
  TempDir dir;
  // With this small limit, a single line of more than 4196 bytes is enough for a rotation, so each
  // write below makes one.
  constexpr int64_t kLimit = 4096;
  auto logger = SystemLogger::Open(dir.path(), kLimit);
  ASSERT_TRUE(logger);
  // Four rotations: the first generation falls off the end.
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 4; ++i) {
    (*logger)->Write("INFO", "GEN", std::to_string(i) + std::string(kLimit + 100, 'z'));
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(dir / "lorvane.log.4"));
  EXPECT_EQ(std::filesystem::file_size(dir / "lorvane.log"), 0u);
  for (int n = 1; n <= 3; ++n) {
    std::string copy = ReadFile(dir / ("lorvane.log." + std::to_string(n)));
    EXPECT_NE(copy.find("[GEN] " + std::to_string(4 - n)), std::string::npos) << n;
    // The next older line must not share the file. For n = 3 this looks for "[GEN] 0z", the line
    // that was dropped.
    EXPECT_EQ(copy.find("[GEN] " + std::to_string(4 - n - 1) + "z"), std::string::npos) << n;
  }
}

TEST(LoggerTest, StreamKeepsTheFirstHundredEntriesWithoutAReader) {
  TempDir dir;
  auto logger = SystemLogger::Open(dir.path());
  ASSERT_TRUE(logger);
  ::testing::internal::CaptureStdout();
  // Nobody reads while these are written, so a full channel must neither block the writer nor push
  // out older entries; entries 100 to 149 are dropped.
  for (int i = 0; i < 150; ++i) (*logger)->Write("INFO", "SYS", std::to_string(i));
  ::testing::internal::GetCapturedStdout();
  auto entries = Drain((*logger)->Channel());
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front().message, "0");
  EXPECT_EQ(entries.back().message, "99");
}

// CTest runs each test in a process of its own, so the process-wide logger starts uninitialised
// in each of these; run by hand in one process, the later ones skip.
#define SKIP_IF_LOGGER_INITIALISED() \
  if (Get() != nullptr) GTEST_SKIP() << "the process logger is already initialised"

TEST(ProcessLoggerTest, BeforeInitLinesGoToStandardOutputOnly) {
  SKIP_IF_LOGGER_INITIALISED();
  ::testing::internal::CaptureStdout();
  Info("SYS", "count %d of %s", 3, "x");
  Debug("SYNC", "debug is not filtered before init");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[INFO] SYS: count 3 of x\n[DEBUG] SYNC: debug is not filtered before init\n");
  EXPECT_EQ(GetLogLevel(), "INFO");
  // Without a logger there is nothing to store the level in, so the call has no effect and the
  // default is still reported.
  SetLogLevel("ERROR");
  EXPECT_EQ(GetLogLevel(), "INFO");
  EXPECT_EQ(GetLogChannel(), nullptr);
}

TEST(ProcessLoggerTest, InitRunsOnceAndLaterCallsChangeNothing) {
  SKIP_IF_LOGGER_INITIALISED();
  TempDir first, second;
  ASSERT_TRUE(Init(first.path()));
  // The second call reports success although its directory is ignored. Callers cannot tell from
  // the result whether their path is in use.
  ASSERT_TRUE(Init(second.path()));
  ::testing::internal::CaptureStdout();
  Warn("NET", "peer %s gone", "abc");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[WARN] [NET] peer abc gone\n");
  EXPECT_NE(ReadFile(first / "lorvane.log").find("[WARN] [NET] peer abc gone"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(second / "lorvane.log"));
  ASSERT_NE(GetLogChannel(), nullptr);
  // A count of exactly one also shows that neither Init call puts an entry of its own into the
  // channel.
  EXPECT_EQ(GetLogChannel()->size(), 1u);
}

TEST(ProcessLoggerTest, InitFailureLeavesTheLoggerUninitialised) {
  SKIP_IF_LOGGER_INITIALISED();
  TempDir dir;
  // A regular file in the middle of the path makes it impossible to create the directory below it,
  // whatever rights the test runs with.
  testing::WriteFile(dir / "file", "");
  EXPECT_FALSE(Init(dir / "file" / "sub"));
  EXPECT_EQ(Get(), nullptr);
}

TEST(ProcessLoggerTest, ReportPrintsTheDiagnosticLineAndLogsTheMessage) {
  SKIP_IF_LOGGER_INITIALISED();
  TempDir dir;
  ASSERT_TRUE(Init(dir.path()));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  Report("ERROR", "FOLDERS", "Failed to accept share for %s: %s", "f-1", "disk full");
  // The level is still INFO after Init, so this line must be missing from standard output, which
  // the exact comparison below confirms.
  Report("DEBUG", "SHARES", "below the level: %d", 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Standard error keeps every line, as Print writes it; the log honours the level.
  EXPECT_TRUE(std::regex_match(
      err,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d FOLDERS: Failed to accept share for )"
                 R"(f-1: disk full\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d SHARES: below the level: 1\n)")))
      << err;
  EXPECT_EQ(out, "[ERROR] [FOLDERS] Failed to accept share for f-1: disk full\n");
  EXPECT_NE(ReadFile(dir / "lorvane.log").find("[ERROR] [FOLDERS] Failed to accept share for f-1"),
            std::string::npos);
}

// Needs no skip, because Print writes the same line whether or not the process logger is
// initialised. Its date uses slashes and carries no zone, unlike the log file's.
TEST(ProcessLoggerTest, PrintWritesDatedLinesOnStandardError) {
  ::testing::internal::CaptureStderr();
  Print("MIGRATIONS: Current database version: %d", 6);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      err,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d MIGRATIONS: Current database version: 6\n)")))
      << err;
}

}  // namespace
}  // namespace lorvane::logger
