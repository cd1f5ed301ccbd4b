/*
 * Checks how arguments and environment variables turn into options, or into an exit status with
 * text to print. The Parse helper replaces the real environment with a map and fixes the default
 * directory, so results don't depend on the machine. A result either has options or carries a
 * status, with help in `output` and failures in `error`.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <map>

namespace lorvane::app {
namespace {

// The lookup returns empty text for a name not in the map, so an unset variable and an empty one
// look the same to the parser.
ParsedCommandLine Parse(std::vector<std::string> args,
                        std::map<std::string, std::string> env = {}) {
  return ParseCommandLine(
      args,
      [&](const char* name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
      },
      "/home/u/.lorvane");
}

TEST(CommandLineTest, FlagsAcceptEveryWrittenForm) {
  struct Case {
    std::vector<std::string> args;
    std::string config, port, grpc_port;
  } cases[] = {
      {{}, "/home/u/.lorvane", "8090", "50051"},
      {{"-config", "/c"}, "/c", "8090", "50051"},
      {{"--config", "/c"}, "/c", "8090", "50051"},
      {{"-config=/c", "--port=1", "--grpc-port", "2"}, "/c", "1", "2"},
      {{"--port", "abc"}, "/home/u/.lorvane", "abc", "50051"},  // ports are kept as text
      {{"-port", "1", "rest", "-port", "2"}, "/home/u/.lorvane", "1", "50051"},
      {{"-port", "1", "--", "-port", "2"}, "/home/u/.lorvane", "1", "50051"},
      {{"-config="}, "", "8090", "50051"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = Parse(c.args);
    ASSERT_TRUE(parsed.options.has_value()) << parsed.error;
    EXPECT_EQ(parsed.options->config_dir, c.config);
    EXPECT_EQ(parsed.options->port, c.port);
    EXPECT_EQ(parsed.options->grpc_port, c.grpc_port);
  }
}

TEST(CommandLineTest, NonEmptyEnvironmentOverridesFlags) {
  // The empty LORVANE_GRPC_PORT doesn't count, so the flag's 7000 stays.
  auto parsed =
      Parse({"--port", "8000", "--grpc-port", "7000", "--config", "/flag"},
            {{"LORVANE_PORT", "9000"}, {"LORVANE_GRPC_PORT", ""}, {"LORVANE_CONFIG_DIR", "/env"}});
  ASSERT_TRUE(parsed.options.has_value());
  EXPECT_EQ(parsed.options->port, "9000");
  EXPECT_EQ(parsed.options->grpc_port, "7000");
  EXPECT_EQ(parsed.options->config_dir, "/env");
}

TEST(CommandLineTest, HelpAndErrorsEndWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-port", "1", "-help"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--config"}, 2, "flag needs an argument: -config"},
      {{"---config", "a"}, 2, "bad flag syntax: ---config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = Parse(c.args);
    EXPECT_FALSE(parsed.options.has_value());
    EXPECT_EQ(parsed.exit_status, c.status);
    if (c.status == 0) {
      EXPECT_NE(parsed.output.find("Configuration directory (default \"/home/u/.lorvane\")"),
                std::string::npos);
    } else {
      // rfind with position 0 tests for a prefix; the usage text follows the message.
      EXPECT_EQ(parsed.error.rfind(c.error + "\n", 0), 0u) << parsed.error;
      EXPECT_NE(parsed.error.find("gRPC P2P port (default \"50051\")"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace lorvane::app
