/*
 * Runs a relay inside the test process, logs a feeder in over loopback TCP with a delay of 1, and
 * expects both reply lines and the console note of the delay.
 */
#include <gtest/gtest.h>

#include "support/in_process_relay.h"
#include "support/test_peers.h"

namespace lumbra::testing {
namespace {

TEST(InProcess, FeederLogsInOverLoopback) {
  InProcessRelay relay;
  ASSERT_TRUE(relay.Started());
  TcpPeer feeder(relay.FeederPort());
  ASSERT_TRUE(feeder.Connected());
  relay.Pass();
  ASSERT_TRUE(feeder.Send("1 feedpass x 1\r\n"));
  relay.Pass();
  EXPECT_EQ(feeder.ReadLine(), "8 30 0\r\n");
  EXPECT_EQ(feeder.ReadLine(), "5 1 0\r\n");
  EXPECT_NE(relay.console.Text().find("Delay set to 1 s.\n"), std::string::npos);
}

}  // namespace
}  // namespace lumbra::testing
