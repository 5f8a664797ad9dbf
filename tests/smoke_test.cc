/*
 * Starts the relay process, waits until it is up, and checks that the first line it prints is the
 * version banner.
 */
#include <gtest/gtest.h>

#include "support/relay_process.h"

namespace lumbra::testing {
namespace {

TEST(Smoke, StartsAndPrintsBanner) {
  RelayProcess relay;
  ASSERT_TRUE(relay.StartAndWait());
  EXPECT_EQ(relay.History().front(), "Lumbra Server version 3.0");
}

}  // namespace
}  // namespace lumbra::testing
