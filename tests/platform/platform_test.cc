/*
 * Checks how URLs and directories are handed to an external handler program, and how the autostart
 * entry is written, removed and escaped. The opener tests put a shell script in the handler's
 * place. The script records its arguments in a file, and a test waits for that file before
 * comparing it, because the handler runs as a separate process. The autostart tests write only
 * below a temporary config directory, and the last one changes the process environment and puts it
 * back.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/open_url.h"
#include "platform/start_on_boot.h"
#include "testing/testing.h"

namespace lorvane::platform {
namespace {

namespace fs = std::filesystem;
using lorvane::testing::ReadFile;
using lorvane::testing::TempDir;
using lorvane::testing::WaitUntil;
using lorvane::testing::WriteFile;

TEST(OpenUrlTest, WebSchemesOnly) {
  // The match is exact: an upper-case scheme or a leading space is enough for refusal.
  const std::pair<const char*, bool> cases[] = {
      {"http://example.com", true},   {"https://example.com/x?y", true},
      {"HTTPS://example.com", false}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false}, {"", false},
      {" http://x", false},
  };
  for (auto [url, want] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(HasWebScheme(url), want);
  }
}

class SystemUrlOpenerTest : public ::testing::Test {
 protected:
  SystemUrlOpenerTest() { MakeScript(""); }
  // A stand-in for the desktop handler: writes each argument on its own line, then runs `tail`.
  void MakeScript(const std::string& tail) {
    script_ = dir_ / "handler.sh";
    out_ = dir_ / "args.txt";
    // The arguments go to a .tmp file that is then renamed, so once `out_` exists it is complete
    // and a waiting test can't read half of it.
    WriteFile(script_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                           out_.string() + ".tmp\"\nmv \"" + out_.string() + ".tmp\" \"" +
                           out_.string() + "\"\n" + tail + "\n");
    fs::permissions(script_, fs::perms::owner_all);
  }
  TempDir dir_;
  fs::path script_;
  fs::path out_;
};

TEST_F(SystemUrlOpenerTest, TheUrlIsOneArgumentAndNeverReachesAShell) {
  // If a shell evaluated one of the middle two URLs, its touch would create the file "pwned",
  // which is looked for after the loop.
  const std::string urls[] = {
      "https://example.com/a b?c=d&e=f",
      "http://x.example/$(touch " + (dir_ / "pwned").string() + ")",
      "https://x.example/;touch " + (dir_ / "pwned").string(),
      "https://x.example/\"quoted\"'single'`tick`",
  };
  SystemUrlOpener opener(script_.string(), {"--first"});
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    // Without this, the wait below would be satisfied by the previous URL's output.
    fs::remove(out_);
    ASSERT_TRUE(opener.OpenURL(url));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(out_); }));
    EXPECT_EQ(ReadFile(out_), "--first\n" + url + "\n");
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(SystemUrlOpenerTest, RefusesOtherSchemesAndMissingPrograms) {
  SystemUrlOpener opener(script_.string());
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "HTTP://x"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(opener.OpenURL(url));
  }
  EXPECT_FALSE(fs::exists(out_));
  // A program that can't be started must show up in the result of the call itself, with its name
  // in the message.
  SystemUrlOpener missing((dir_ / "no-such-program").string());
  auto opened = missing.OpenURL("https://example.com");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("no-such-program"), std::string::npos);
}

TEST_F(SystemUrlOpenerTest, OpensAbsoluteDirectoriesOnlyAsOneArgument) {
  SystemUrlOpener opener(script_.string());
  // This directory is never created, so the call succeeds on an absolute path alone.
  const std::string dir = (dir_ / "a dir; $(touch pwned)").string();
  ASSERT_TRUE(opener.OpenDirectory(dir));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(out_); }));
  EXPECT_EQ(ReadFile(out_), dir + "\n");
  fs::remove(out_);
  // A handler could take "-x" for an option; requiring an absolute path rules that out.
  for (const std::string& bad : {std::string("relative/dir"), std::string("-x"), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(opener.OpenDirectory(bad));
  }
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(SystemUrlOpenerTest, HandlerInheritsNoDescriptors) {
  // A handler that stays around, like a browser started by it.
  MakeScript("exec sleep 5");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  SystemUrlOpener opener(script_.string());
  ASSERT_TRUE(opener.OpenURL("https://example.com"));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(out_); }));
  ::close(fds[1]);
  // Only the handler could still hold the write end; the reader sees the hang-up at once.
  pollfd p{fds[0], POLLIN, 0};
  // With a zero timeout, poll returns 0 if the sleeping handler still holds the write end.
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  ::close(fds[0]);
}

TEST(StartOnBootTest, WritesAndRemovesTheAutostartEntry) {
  TempDir dir;
  AutostartOptions options;
  options.config_home = dir / "config";
  options.executable = "/opt/My Apps/lorvane-daemon";
  fs::path entry = dir / "config" / "autostart" / "lorvane.desktop";
  EXPECT_EQ(AutostartEntryPath(options), entry);

  // Removing an entry that is not there is fine.
  EXPECT_TRUE(SetStartOnBoot(false, options));
  ASSERT_TRUE(SetStartOnBoot(true, options));
  std::string text = ReadFile(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/My Apps/lorvane-daemon\"\n"), std::string::npos) << text;
  // Enabling twice leaves one entry with the same content.
  ASSERT_TRUE(SetStartOnBoot(true, options));
  EXPECT_EQ(ReadFile(entry), text);
  // Counts directory entries, so a leftover temporary file would fail here too.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
            1);
  ASSERT_TRUE(SetStartOnBoot(false, options));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(SetStartOnBoot(false, options));
}

// Two escapings stack up: quoting turns " into \" and the string value then doubles the backslash,
// giving \\". A single backslash therefore becomes four. A percent sign is doubled because it
// would otherwise start a field code.
TEST(StartOnBootTest, ExecLineEscapesSpecialCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/lorvane", R"(Exec="/usr/bin/lorvane")"},
      {"/a b/lorvane", R"(Exec="/a b/lorvane")"},
      {"/a\"b/x", R"(Exec="/a\\"b/x")"},
      {"/a$b/x", R"(Exec="/a\\$b/x")"},
      {"/a`b/x", R"(Exec="/a\\`b/x")"},
      {"/a\\b/x", R"(Exec="/a\\\\b/x")"},
      {"/100%/x", R"(Exec="/100%%/x")"},
  };
  for (auto [path, want] : cases) {
    SCOPED_TRACE(path);
    std::string text = DesktopEntryText(path);
    // The surrounding newlines make this match a whole line, not part of one.
    EXPECT_NE(text.find(std::string("\n") + want + "\n"), std::string::npos) << text;
  }
}

TEST(StartOnBootTest, DefaultsFollowTheEnvironment) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied because the setenv calls below may invalidate the string getenv returned; afterwards
  // `old` only tells unset from empty.
  std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-test-home", 1);
  auto options = DefaultAutostartOptions();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->config_home, "/tmp/xdg-test-home");
  EXPECT_TRUE(options->executable.is_absolute());
  EXPECT_TRUE(fs::exists(options->executable));
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  // A relative XDG_CONFIG_HOME must not be used as the config directory.
  options = DefaultAutostartOptions();
  ASSERT_TRUE(options);
  EXPECT_NE(options->config_home, "relative/ignored");
  if (old != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace lorvane::platform
