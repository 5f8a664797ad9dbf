// The delay queue on a manual clock: due times, packages riding on frames,
// the anchor, the wrapping tick counter and the datagrams it refuses.
#include "relay/delay_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/server_settings.h"
#include "platform/clock.h"
#include "support/test_peers.h"

namespace lumbra::testing {
namespace {

constexpr std::uint32_t kStart = 100000;

class DelayQueueTest : public ::testing::Test {
 protected:
  explicit DelayQueueTest(std::uint32_t start = kStart) : clock(start) {}

  // Queues a frame whose payload names it, so the drained order is readable.
  void Add(std::int32_t frameTime, const std::string& name) {
    const std::vector<unsigned char> frame = Frame(frameTime, name);
    queue.AddFrame(frame.data(), static_cast<std::int32_t>(frame.size()));
  }

  // Takes out everything due now, the way the client handler does: each
  // frame's payload followed by its package texts.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    for (int guard = 0; guard < 1000; ++guard) {
      const DelayedFrame* frame = queue.PeekDue();
      if (frame == nullptr) break;
      out.emplace_back(frame->data.begin() + kFrameTimeBytes, frame->data.end());
      out.insert(out.end(), frame->packages.begin(), frame->packages.end());
      queue.PopFront();
    }
    return out;
  }

  // Drains at the tick `at`.
  std::vector<std::string> DrainAt(std::uint32_t at) {
    clock.Set(at);
    return Drain();
  }

  using Out = std::vector<std::string>;

  platform::ManualClock clock;
  ServerSettings settings;
  DelayQueue queue{clock, settings};
};

TEST_F(DelayQueueTest, FramesAreDueDelayAfterTheirStampedTime) {
  const std::uint32_t t = clock.NowMs();
  Add(0, "a");
  clock.Advance(50);
  Add(50, "b");
  clock.Advance(50);
  Add(100, "c");

  // An equal tick is not yet due; one more millisecond is.
  EXPECT_EQ(DrainAt(t + 3000), Out{});
  EXPECT_EQ(DrainAt(t + 3001), Out{"a"});
  EXPECT_EQ(DrainAt(t + 3050), Out{});
  EXPECT_EQ(DrainAt(t + 3051), Out{"b"});
  EXPECT_EQ(DrainAt(t + 3100), Out{});
  EXPECT_EQ(DrainAt(t + 3101), Out{"c"});
  EXPECT_EQ(queue.FrameCount(), 0u);
}

TEST_F(DelayQueueTest, DueTimeFollowsTheStampNotTheArrival) {
  const std::uint32_t t = clock.NowMs();
  Add(0, "a");
  // Arrives late, yet is due by its stamp.
  clock.Advance(2000);
  Add(100, "b");
  EXPECT_EQ(DrainAt(t + 3100), Out{"a"});
  EXPECT_EQ(DrainAt(t + 3101), Out{"b"});
}

TEST_F(DelayQueueTest, FrameIsCopiedWhole) {
  std::vector<unsigned char> datagram = Frame(7, std::string(kMaxFrameBytes - 4, 'x'));
  datagram.back() = 'z';
  queue.AddFrame(datagram.data(), static_cast<std::int32_t>(datagram.size()));
  datagram.assign(datagram.size(), 0);  // the receive buffer is reused at once

  clock.Advance(3001);
  const DelayedFrame* frame = queue.PeekDue();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->length, static_cast<std::int32_t>(kMaxFrameBytes));
  std::vector<unsigned char> expected = Frame(7, std::string(kMaxFrameBytes - 4, 'x'));
  expected.back() = 'z';
  EXPECT_EQ(frame->data, expected);
}

TEST_F(DelayQueueTest, PackagesRideOnTheNewestFrameInOrder) {
  const std::uint32_t t = clock.NowMs();
  Add(0, "a");
  queue.AttachPackage("4 one\r\n");
  Add(500, "b");
  queue.AttachPackage("4 two\r\n");
  queue.AttachPackage("2 3 three\r\n");
  EXPECT_EQ(queue.PendingPackageCount(), 0u);

  // "one" goes with "a" although "b" arrived before "a" was due.
  EXPECT_EQ(DrainAt(t + 3001), (Out{"a", "4 one\r\n"}));
  EXPECT_EQ(DrainAt(t + 3501), (Out{"b", "4 two\r\n", "2 3 three\r\n"}));
}

TEST_F(DelayQueueTest, PendingPackagesWaitForTheNextFrameAndSurviveClear) {
  queue.AttachPackage("2 0 first\r\n");
  queue.AttachPackage("4 second\r\n");
  EXPECT_EQ(queue.PendingPackageCount(), 2u);
  // Without a frame they never go out.
  EXPECT_EQ(DrainAt(kStart + 1000000), Out{});

  queue.ClearFrames();
  EXPECT_EQ(queue.PendingPackageCount(), 2u);

  const std::uint32_t t = clock.NowMs();
  Add(0, "a");
  EXPECT_EQ(queue.PendingPackageCount(), 0u);
  EXPECT_EQ(DrainAt(t + 3000), Out{});
  EXPECT_EQ(DrainAt(t + 3001), (Out{"a", "2 0 first\r\n", "4 second\r\n"}));
}

TEST_F(DelayQueueTest, ClearFramesDropsFramesAndReanchors) {
  Add(0, "old");
  queue.AttachPackage("4 old\r\n");
  Add(5000, "older");
  ASSERT_NE(queue.TimeBase(), 0u);
  settings.highestFrameTime = 5000;
  queue.delay = 1000;

  clock.Advance(100);
  queue.ClearFrames();
  EXPECT_EQ(queue.FrameCount(), 0u);
  EXPECT_EQ(queue.TimeBase(), 0u);
  EXPECT_EQ(queue.delay, 1000);
  EXPECT_EQ(settings.highestFrameTime, 5000);

  // The next frame anchors afresh: due `delay` after its own arrival.
  const std::uint32_t t = clock.NowMs();
  Add(90000, "new");
  EXPECT_EQ(DrainAt(t + 1000), Out{});
  EXPECT_EQ(DrainAt(t + 1001), Out{"new"});
}

TEST_F(DelayQueueTest, AnchorOfExactlyZeroCountsAsUnanchored) {
  clock.Set(1000);
  Add(1000, "a");  // tick minus stamp is 0
  EXPECT_EQ(queue.TimeBase(), 0u);
  clock.Advance(500);
  Add(1100, "b");  // anchors again on this frame
  EXPECT_EQ(queue.TimeBase(), 1500u - 1100u);
  EXPECT_EQ(DrainAt(4000), Out{});
  EXPECT_EQ(DrainAt(4001), Out{"a"});
  EXPECT_EQ(DrainAt(4500), Out{});
  EXPECT_EQ(DrainAt(4501), Out{"b"});
}

TEST_F(DelayQueueTest, LowerStampKeepsItsPlaceAndLeavesWithItsPredecessor) {
  const std::uint32_t t = clock.NowMs();
  Add(100, "a");  // due t + 3000
  clock.Advance(10);
  Add(50, "b");  // due t + 2950, but behind "a"
  EXPECT_EQ(DrainAt(t + 2990), Out{});
  EXPECT_EQ(DrainAt(t + 3001), (Out{"a", "b"}));

  // After its predecessor left, a stale frame goes out at once.
  Add(20, "c");
  EXPECT_EQ(Drain(), Out{"c"});
}

TEST_F(DelayQueueTest, FarJumpHoldsLaterFramesBack) {
  const std::uint32_t t = clock.NowMs();
  Add(0, "a");
  Add(1000000, "jump");
  Add(100, "b");
  EXPECT_EQ(DrainAt(t + 3101), Out{"a"});
  EXPECT_EQ(DrainAt(t + 1002999), Out{});
  EXPECT_EQ(DrainAt(t + 1003001), (Out{"jump", "b"}));
}

TEST_F(DelayQueueTest, ZeroDelayIsDueOnceTheTickMoves) {
  queue.delay = 0;
  Add(0, "a");
  EXPECT_EQ(Drain(), Out{});
  clock.Advance(1);
  EXPECT_EQ(Drain(), Out{"a"});
}

TEST_F(DelayQueueTest, NegativeDelayShiftsDueTimesBack) {
  queue.delay = -5000;
  const std::uint32_t t = clock.NowMs();
  Add(0, "a");      // due t - 5000: already past
  Add(10000, "b");  // due t + 5000
  EXPECT_EQ(Drain(), Out{"a"});
  EXPECT_EQ(DrainAt(t + 5000), Out{});
  EXPECT_EQ(DrainAt(t + 5001), Out{"b"});
}

TEST_F(DelayQueueTest, HighestFrameTimeIsTheLargestSignedStamp) {
  Add(10, "a");
  EXPECT_EQ(settings.highestFrameTime, 10);
  Add(500, "b");
  Add(300, "c");
  Add(-7, "d");
  Add(std::numeric_limits<std::int32_t>::min(), "e");  // 0x80000000, not huge
  EXPECT_EQ(settings.highestFrameTime, 500);
  Add(std::numeric_limits<std::int32_t>::max(), "f");
  EXPECT_EQ(settings.highestFrameTime, std::numeric_limits<std::int32_t>::max());
}

TEST_F(DelayQueueTest, DatagramsShorterThanAStampAreDropped) {
  // Bytes that would make a large stamp if they were read anyway.
  const unsigned char bytes[4] = {0xff, 0xff, 0xff, 0x7f};
  queue.AttachPackage("4 waiting\r\n");
  for (std::int32_t length = 0; length < 4; ++length) {
    SCOPED_TRACE(length);
    queue.AddFrame(bytes, length);
    EXPECT_EQ(queue.FrameCount(), 0u);
    EXPECT_EQ(queue.TimeBase(), 0u);
    EXPECT_EQ(queue.PendingPackageCount(), 1u);
    EXPECT_EQ(settings.highestFrameTime, 0);
  }
  // Four bytes are a whole stamp and an empty payload.
  queue.AddFrame(bytes, 4);
  EXPECT_EQ(queue.FrameCount(), 1u);
  EXPECT_EQ(settings.highestFrameTime, 0x7fffffff);
  EXPECT_EQ(queue.PendingPackageCount(), 0u);
}

// The tick counter wraps about 49.7 days after the host started.
class DelayQueueWrapTest : public DelayQueueTest {
 protected:
  DelayQueueWrapTest() : DelayQueueTest(0xFFFFFFFFu - 1000u) {}
};

TEST_F(DelayQueueWrapTest, FramesLeaveInOrderAndOnTimeAcrossTheWrap) {
  const std::uint32_t t = clock.NowMs();
  Add(0, "a");       // due t + 3000, i.e. 1999 after the wrap
  Add(500, "b");     // due 2499
  Add(2000, "c");    // due 3999
  EXPECT_EQ(DrainAt(0xFFFFFFFFu), Out{});
  EXPECT_EQ(DrainAt(0), Out{});
  EXPECT_EQ(DrainAt(t + 3000u), Out{});
  EXPECT_EQ(DrainAt(2000), Out{"a"});
  EXPECT_EQ(DrainAt(2499), Out{});
  EXPECT_EQ(DrainAt(2500), Out{"b"});
  EXPECT_EQ(DrainAt(4000), Out{"c"});
}

TEST_F(DelayQueueWrapTest, AnchorTakenJustBeforeTheWrapHoldsAfterIt) {
  // A frame stamped before the wrap but arriving after it still keeps the
  // spacing of the stamps.
  const std::uint32_t t = clock.NowMs();
  Add(0, "a");
  clock.Set(t + 1500u);  // wrapped: now 499
  Add(1500, "b");
  EXPECT_EQ(DrainAt(t + 4500u), Out{"a"});
  EXPECT_EQ(DrainAt(t + 4501u), Out{"b"});
}

}  // namespace
}  // namespace lumbra::testing
