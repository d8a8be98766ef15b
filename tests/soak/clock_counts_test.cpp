// The virtual card's real-time clock counts its switches and the late ones:
// a host that holds a switch longer than the buffer period makes it late,
// by at least the time it held on beyond the period.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "drivers/virtual/virtual.h"

namespace mirlot::drivers::virt {
namespace {

constexpr int kSwitches = 60;
constexpr int kSlowEvery = 10;                     // every 10th switch is slow
constexpr auto kSlow = std::chrono::milliseconds(6);  // against a 1.33 ms period

std::atomic<int> seen{0};
std::mutex mu;
std::condition_variable done;

void OnSwitch(int32_t, int32_t) {
  const int n = seen.fetch_add(1) + 1;
  if (n <= kSwitches && n % kSlowEvery == 0) std::this_thread::sleep_for(kSlow);  // the overrun under test
  if (n == kSwitches) {
    std::lock_guard lock(mu);
    done.notify_all();
  }
}
void OnRate(double) {}
int32_t OnMessage(int32_t, int32_t, void*, double*) { return 0; }
AsioTime* OnSwitchTime(AsioTime* t, int32_t, int32_t) { return t; }

TEST(ClockCounts, ASwitchHeldPastItsPeriodIsLate) {
  Settings s;
  s.inputs = 2;
  s.outputs = 2;
  s.bufferSize = 64;
  s.rates = {48000};
  s.clock = Clock::Realtime;
  AsioDriver* d = CreateDriver(s);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->ops->init(d, nullptr), ASE_OK);
  AsioBufferInfo infos[4] = {{1, 0, {}}, {1, 1, {}}, {0, 0, {}}, {0, 1, {}}};
  static const AsioCallbacks callbacks{OnSwitch, OnRate, OnMessage, OnSwitchTime};
  ASSERT_EQ(d->ops->create_buffers(d, infos, 4, 64, &callbacks), ASE_OK);

  const ClockCounts before = ReadClockCounts();
  ASSERT_EQ(d->ops->start(d), ASE_OK);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [] { return seen.load() >= kSwitches; }));
  }
  d->ops->stop(d);
  const ClockCounts after = ReadClockCounts();
  d->ops->dispose_buffers(d);
  d->ops->exit(d);
  d->ops->destroy(d);

  EXPECT_GE(after.switches - before.switches, static_cast<uint64_t>(kSwitches));
  EXPECT_GE(after.late - before.late, static_cast<uint64_t>(kSwitches / kSlowEvery));
  EXPECT_LE(after.late, after.switches);
  const auto period = std::chrono::nanoseconds(1'000'000'000LL * 64 / 48000);
  EXPECT_GE(after.worstOverrunNs, (kSlow - period).count());
}

}  // namespace
}  // namespace mirlot::drivers::virt
