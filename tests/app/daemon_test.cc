/*
 * Starts whole daemons in temporary directories and checks the files they create and the messages
 * of two failed starts. Port "0" lets the system choose free ports.
 */
#include "app/daemon.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace lorvane::app {
namespace {

TEST(DaemonTest, StartsOnAnEmptyDirectoryAndRefusesATakenGrpcPort) {
  testing::TempDir dir;
  Daemon first({.config_dir = (dir / "a").string(), .port = "0", .grpc_port = "0"});
  ASSERT_TRUE(first.Start());
  EXPECT_FALSE(first.config().device_id.empty());
  for (const char* name : {"config.json", "cert.pem", "key.pem", "state.db"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / "a" / name)) << name;
  }

  // The listener stays open until the test ends, which keeps the port occupied while the second
  // daemon tries to bind it.
  auto taken = util::TcpListener::Listen("0");
  ASSERT_TRUE(taken);
  std::string port = std::to_string(taken->port());
  // Uses its own directory so that the port is the only conflict.
  Daemon second({.config_dir = (dir / "b").string(), .port = "0", .grpc_port = port});
  auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "gRPC listen failed: listen tcp :" + port + ": bind: Address already in use");
  first.Shutdown();
}

TEST(DaemonTest, DatabaseFailureIsReportedWithItsCause) {
  testing::TempDir dir;
  // A directory in the place of the database file makes opening it fail.
  std::filesystem::create_directories(dir / "state.db");
  Daemon daemon({.config_dir = dir.path().string(), .port = "0", .grpc_port = "0"});
  auto started = daemon.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message().rfind("Failed to init DB: failed to ", 0), 0u)
      << started.error().message();
}

}  // namespace
}  // namespace lorvane::app
