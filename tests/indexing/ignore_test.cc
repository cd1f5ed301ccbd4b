/*
 * Pins the rules that decide which paths in a synced folder are skipped, mostly by running tables
 * of inputs and expected answers through a loop. It starts with the glob matcher alone, goes on to
 * reading an ignore file into a list of patterns, and then tests the two users of such lists.
 * These differ: the scanner asks with a path relative to the root, the watcher with the root and a
 * full path, and the same pattern can get different answers. Helpers for relative paths and
 * temporary names come last. Tests share no state, and the one that needs files makes its own
 * temporary directories.
 */
#include "indexing/ignore.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace lorvane::indexing {
namespace {

using lorvane::testing::TempDir;
using lorvane::testing::WriteFile;

// A pattern has to cover the whole name: "*.txt" refuses "a.txt.bak" because text is left over,
// and "a*b*c" takes "axxbyyc" with the stars standing for "xx" and "yy". A range in brackets needs
// both of its ends, so "[a-]" and "[-a]" count as malformed.
TEST(GlobMatchTest, FollowsTheTable) {
  const struct {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"*.TXT", "a.txt", false},     // case-sensitive
      {"*.txt", "a/b/c.txt", true},  // paths use '/', which '*' crosses
      {"*.txt", "a\\b.txt", false},  // '\' is the separator '*' stops at
      {"*", "", true},
      {"*", "a\\b", false},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a*", "a/x/y", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", true},
      {"a?c", "a\\c", false},
      {"a?c", "ac", false},
      {"?", "\xc3\xa9", true},  // one character, not one byte
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[abc]", "c", true},
      {"[\\]", "\\", true},
      {"a\\*", "a\\bc", true},  // '\' is literal, never an escape
      {"a\\*", "a*", false},
      {"\\*", "*", false},
      {".~lock.*", ".~lock.report.odt#", true},
      {"~$*", "~$Book1.xlsx", true},
      // Malformed patterns never match, not even their own text.
      {"[", "[", false},
      {"a[", "a[", false},
      {"[]a]", "]", false},
      {"[a-]", "a", false},
      {"[-a]", "a", false},
      {"[^]", "^", false},
      {"x*[", "xyz", false},
      {"ab[", "xy", false},
      {"*[", "[", false},
  };
  for (const auto& c : cases) {
    // Without the trace a failure would show two booleans but not the row they came from.
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.want);
  }
}

// A line is trimmed before it is tested for '#', so the indented comment is dropped, while a '#'
// further in stays part of its pattern. Trimming also takes the CR of CRLF lines. Lines that end
// up empty give no pattern, so these nine lines yield five.
TEST(IgnoreFileTest, ParsesTrimsAndSkipsComments) {
  std::istringstream in(
      "  a.txt  \r\n"
      "# comment\n"
      "   # indented comment\n"
      "\n"
      "   \r\n"
      "\tbuild/\t\n"
      "x # not a comment\n"
      "\xc2\xa0nbsp\xe3\x80\x80\n"  // Unicode spaces trimmed too
      "last\r");                    // no final LF
  EXPECT_EQ(ParseIgnorePatterns(in),
            (std::vector<std::string>{"a.txt", "build/", "x # not a comment", "nbsp", "last"}));
}

// The limit counts a line without its newline: kMaxIgnoreLineBytes bytes are accepted, one more
// ends the reading. Patterns read before the long line are kept, and the short "b" after it is
// lost.
TEST(IgnoreFileTest, OverLongLineEndsTheReading) {
  const std::string at_limit(kMaxIgnoreLineBytes, 'y');
  const std::string over_limit(kMaxIgnoreLineBytes + 1, 'z');
  {
    std::istringstream in("a\n" + at_limit + "\nb\n");
    EXPECT_EQ(ParseIgnorePatterns(in), (std::vector<std::string>{"a", at_limit, "b"}));
  }
  {
    std::istringstream in("a\n" + over_limit + "\nb\n");
    EXPECT_EQ(ParseIgnorePatterns(in), (std::vector<std::string>{"a"}));
  }
  {
    // No newline follows here, so the limit has to hold for a last line that the end of input cuts
    // off as well.
    std::istringstream in("a\nb\n" + std::string(10 * kMaxIgnoreLineBytes, 'q'));
    EXPECT_EQ(ParseIgnorePatterns(in), (std::vector<std::string>{"a", "b"}));
  }
}

TEST(IgnoreFileTest, ScannerAppendsFileToBuiltins) {
  TempDir dir;
  // A missing file gives no value, which callers can tell from the empty list an empty file gives
  // further down. LoadIgnorePatterns treats both alike and returns just the built-in patterns.
  EXPECT_FALSE(ReadIgnoreFile(dir.path()).has_value());
  EXPECT_EQ(LoadIgnorePatterns(dir.path()).GetPatterns(), ScannerBuiltinPatterns());
  // Fixed sizes make a pattern added to or dropped from either list show up here, even if no table
  // row depends on it.
  ASSERT_EQ(ScannerBuiltinPatterns().size(), 12u);
  ASSERT_EQ(WatcherDefaultPatterns().size(), 10u);

  WriteFile(dir / ".lorvaneignore", "");
  ASSERT_TRUE(ReadIgnoreFile(dir.path()).has_value());
  EXPECT_TRUE(ReadIgnoreFile(dir.path())->empty());
  EXPECT_EQ(LoadIgnorePatterns(dir.path()).GetPatterns(), ScannerBuiltinPatterns());

  WriteFile(dir / ".lorvaneignore", "*.log\r\nbuild/\n");
  // The expected order is the built-in patterns first, then the file's lines as written.
  std::vector<std::string> want = ScannerBuiltinPatterns();
  want.push_back("*.log");
  want.push_back("build/");
  EXPECT_EQ(LoadIgnorePatterns(dir.path()).GetPatterns(), want);

  // Only the root's ignore file counts.
  TempDir other;
  WriteFile(other / "sub" / ".lorvaneignore", "*.log\n");
  EXPECT_EQ(LoadIgnorePatterns(other.path()).GetPatterns(), ScannerBuiltinPatterns());
}

// The two built-in lists differ on purpose; names only one of them ignores.
TEST(IgnoreRulesTest, BuiltinListsDiffer) {
  const IgnorePatterns scanner(ScannerBuiltinPatterns());
  const std::vector<std::string>& watcher = WatcherDefaultPatterns();
  const struct {
    const char* rel;
    bool scanner;
    bool watcher;
  } cases[] = {
      {".lorvaneignore", true, false},
      {".git", true, true},
      {".svn", true, true},
      {".hg", false, true},
      {"node_modules", false, true},
      {"__pycache__", false, true},
      {".DS_Store", true, true},
      {"sub/Thumbs.db", true, true},
      {"desktop.ini", true, false},
      {"x.tmp", true, true},
      {"x.tmp-lorvane", true, true},
      {"x.tmp-lorvane-push", true, true},
      {".fuse_hidden0001", true, false},
      {"~$Report.docx", true, false},
      {".~lock.a.odt#", true, false},
      {"notes.txt", false, false},
      {".git/config", false, true},  // the watcher also matches below the directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(scanner.ShouldIgnore(c.rel), c.scanner);
    // The watcher takes full paths, so each table name is put under the root "/sync" that is
    // passed along with it.
    EXPECT_EQ(WatcherShouldIgnore("/sync", std::string("/sync/") + c.rel, watcher), c.watcher);
  }
}

TEST(IgnoreRulesTest, ScannerSemantics) {
  std::vector<std::string> patterns = ScannerBuiltinPatterns();
  // The extra patterns follow the built-in ones, so the table tests both together. "[bad" is
  // malformed and must not ignore even a file of exactly that name, nor upset the patterns after
  // it.
  for (const char* p : {"build/", "docs/private", "*.log", "[bad", "a/*/c"}) patterns.push_back(p);
  const IgnorePatterns rules(patterns);
  const struct {
    const char* rel;
    bool want;
  } cases[] = {
      {"build", false},  // a directory pattern spares the entry itself
      {"build/a.o", true},
      {"src/build/x/y.o", true},
      {"src/build", false},
      {"builder/a.o", false},
      {"docs/private", true},
      {"docs/private/a.txt", true},
      {"docs/private2/a.txt", true},  // plain prefix of the path text
      {"docs/privat", false},
      {"a/b/c.log", true},
      {"a/b/c", true},  // glob over the whole path; '*' crosses '/'
      {"a/b/x/c", true},
      {"[bad", false},
      {"sub/file.txt.tmp-lorvane", true},
      {"sub/file.tmp-lorvane.txt", true},   // the marker anywhere in the name
      {"sub.tmp-lorvane/file.txt", false},  // ... of the last element only
      {"readme.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(rules.ShouldIgnore(c.rel), c.want);
  }
}

// Here "docs/private" covers the entry and what lies below it but stops at the element's end, so
// "docs/private2/a.txt" is kept, where the scanner's prefix test ignores it.
TEST(IgnoreRulesTest, WatcherSemantics) {
  const std::vector<std::string> patterns = {"build/", "docs/private", "*.log", "[bad"};
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/sync/build/a.o", false},  // directory patterns never match in the watcher
      {"/sync/docs/private", true},
      {"/sync/docs/private/a.txt", true},
      {"/sync/docs/private2/a.txt", false},
      {"/sync/a/b/c.log", true},
      {"/sync/.lorvaneignore", false},  // file present: none of the defaults apply
      {"/sync/node_modules/x.js", false},
      {"/sync/x.tmp-lorvane", true},
      {"/sync/a.tmp-lorvane.txt", true},
      {"relative/x.log", false},  // cannot be made relative: not ignored
      {"relative/x.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WatcherShouldIgnore("/sync", c.path, patterns), c.want);
  }

  // An empty rule set keeps only the temporary-name rule.
  EXPECT_FALSE(WatcherShouldIgnore("/sync", "/sync/.git", {}));
  EXPECT_TRUE(WatcherShouldIgnore("/sync", "/sync/a/b.tmp-lorvane-push", {}));
  // The watcher tests the root itself; a root named like a default pattern is ignored whole.
  EXPECT_TRUE(WatcherShouldIgnore("/p/node_modules", "/p/node_modules", WatcherDefaultPatterns()));
  // '*' spans '/' through the relative path.
  EXPECT_TRUE(WatcherShouldIgnore("/sync", "/sync/a/b/c", {"a/*"}));
}

// Both paths are cleaned before they are compared: "/sync/a/b/../c.txt" becomes "/sync/a/c.txt"
// and so gives "a/c.txt". An absolute and a relative path have no relation, and neither do two
// drives. From "..", the way to "a" would need the name of the current directory, which the text
// does not hold.
TEST(RelativePathTest, FollowsTheTable) {
  const struct {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/sync", "/sync/x.txt", "x.txt"},
      {"/sync/", "/sync/a/b/../c.txt", "a/c.txt"},
      {"/sync", "/sync", "."},
      {"/sync//a/.", "/sync/a/b", "b"},
      {"/sync/a", "/sync/b/c", "../b/c"},
      {"/sync/a/b", "/sync", "../.."},
      {"/", "/x", "x"},
      {"a/..", "b", "b"},
      {"/sync", "relative", nullptr},
      {"relative", "/sync", nullptr},
      {"..", "a", nullptr},
      {"C:/Sync", "c:/Sync/x.txt", "x.txt"},  // same drive, different case
      {"c:/Sync", "C:/Sync/sub/x.txt", "sub/x.txt"},
      {"C:/Sync", "D:/Sync/x.txt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.target);
    auto rel = getRelativePath(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(rel.has_value());
    } else {
      // This has to be an ASSERT: the next check reads the value, which exists only on success.
      ASSERT_TRUE(rel.has_value()) << rel.error().message();
      EXPECT_EQ(*rel, c.want);
    }
  }
  // The table checks only that an error occurs; this fixes its wording, with the target named
  // before the base.
  auto err = getRelativePath("/sync", "x");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "Rel: can't make x relative to /sync");
}

// Just one suffix comes off: "a.tmp-lorvane-push.tmp-lorvane" gives "a.tmp-lorvane-push", itself a
// temporary name. A name made of the suffix alone is temporary but has no final path, because
// nothing would be left of it. The marker in mid-name does not count here, although the ignore
// rules above do hide such a file.
TEST(TempFileTest, RecognitionAndFinalPath) {
  const struct {
    const char* path;
    bool temp;
    const char* final_path;  // nullptr: none
  } cases[] = {
      {"sub/file.txt.tmp-lorvane", true, "sub/file.txt"},
      {"sub/file.txt.tmp-lorvane-push", true, "sub/file.txt"},
      {"a.tmp-lorvane-push.tmp-lorvane", true, "a.tmp-lorvane-push"},
      {"sub/file.tmp-lorvane.txt", false, nullptr},
      {"file.txt", false, nullptr},
      {".tmp-lorvane", true, nullptr},
      {"dir/.tmp-lorvane-push", true, nullptr},
      {"file.tmp", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path;
    // Takes the last path element. Without a '/', rfind returns npos, and npos + 1 wraps to 0, so
    // "file.txt" is passed whole; in "sub/file.txt" the slash is at 3 and the name starts at 4.
    EXPECT_EQ(isTempFile(path.substr(path.rfind('/') + 1)), c.temp);
    auto final_path = TempFileFinalPath(path);
    if (c.final_path == nullptr) {
      EXPECT_FALSE(final_path.has_value());
    } else {
      ASSERT_TRUE(final_path.has_value());
      EXPECT_EQ(*final_path, c.final_path);
    }
  }
}

}  // namespace
}  // namespace lorvane::indexing
