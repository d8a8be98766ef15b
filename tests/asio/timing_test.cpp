#include "asio/host/timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace mirlot::asio::host {
namespace {

TEST(Timing, ZerosBeforeTheFirstSample) {
  TimingAccumulator a;
  for (double v : a.Read(256, 48000)) EXPECT_EQ(v, 0.0);
}

TEST(Timing, ResetRestartsWithTheNextSample) {
  TimingAccumulator a;
  a.Add(9.0);
  a.Add(1.0);
  a.Reset();
  a.Add(2.0);
  const Stats s = a.Read(256, 48000);
  EXPECT_EQ(s[0], 2.0);
  EXPECT_EQ(s[1], 2.0);
  EXPECT_EQ(s[2], 2.0);
  EXPECT_EQ(s[3], 0.0);
}

TEST(Timing, MeanAndDeviation) {
  TimingAccumulator a;
  for (double v : {1.0, 2.0, 3.0}) a.Add(v);
  const Stats s = a.Read(256, 48000);
  EXPECT_DOUBLE_EQ(s[2], 2.0);
  EXPECT_DOUBLE_EQ(s[3], std::sqrt(2.0 / 3.0));
  EXPECT_EQ(s[0], 1.0);
  EXPECT_EQ(s[1], 3.0);
}

TEST(Timing, PeriodAndTotal) {
  TimingAccumulator a;
  for (int i = 0; i < 1000; ++i) a.Add(1.0);
  const Stats s = a.Read(256, 48000);
  EXPECT_DOUBLE_EQ(s[4], 256 * 1000.0 / 48000);
  EXPECT_NEAR(s[5], 5333.333333, 1e-6);
}

TEST(Timing, TimerSkipsTheWarmUp) {
  SwitchTimer t;
  for (int i = 0; i < 10; ++i) {
    t.Start();
    t.Stop();
  }
  for (double v : t.Compute(256, 48000)) EXPECT_EQ(v, 0.0);
  t.Start();
  t.Stop();
  EXPECT_DOUBLE_EQ(t.Compute(256, 48000)[5], 256 * 1000.0 / 48000);
  EXPECT_EQ(t.Switch(256, 48000)[5], 0.0);
  t.Start();
  EXPECT_DOUBLE_EQ(t.Switch(256, 48000)[5], 256 * 1000.0 / 48000);
}

TEST(Timing, ReadersSeeWholeSnapshots) {
  // Sample k is k: a whole snapshot of n samples has max n and mean (n+1)/2.
  TimingAccumulator a;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int k = 1; k <= 200000; ++k) a.Add(k);
    done = true;
  });
  while (!done) {
    const Stats s = a.Read(1, 1000);  // period 1 ms: total is the count
    if (s[5] == 0) continue;
    ASSERT_EQ(s[1], s[5]);
    ASSERT_EQ(s[2], (s[5] + 1) / 2);
  }
  writer.join();
  // Updates skipped while a reader held the snapshot leave no trace once the
  // audio side gets the lock again.
  a.Add(200001);
  EXPECT_EQ(a.Read(1, 1000)[5], 200001);
  EXPECT_EQ(a.Read(1, 1000)[2], 100001);
}

}  // namespace
}  // namespace mirlot::asio::host
