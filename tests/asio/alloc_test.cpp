// The steady state allocates nothing: every allocation of the process is
// counted while 10,000 buffer switches run.
#include <gtest/gtest.h>

// The replaced operators below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/asio/rig.h"

namespace {
// Counting is switched on only around the measured pumps, so set-up allocations are not counted.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// The replacement operator new counts each call made while counting is on. A zero-byte request
// asks malloc for 1 byte, so a distinct pointer comes back.
void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t al = static_cast<std::size_t>(a);
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: n = 10
  // with al = 64 gives (10 + 63) / 64 * 64 = 64.
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// Every form of delete calls free, which releases memory from both malloc and aligned_alloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace mirlot::test {
namespace {

// buffer is the card's buffer size in frames, and chunk is the chunk size handed to the rig and to
// StartDriver.
struct Case {
  int32_t buffer;
  uint32_t chunk;
};

class SteadyState : public ::testing::TestWithParam<Case> {};

TEST_P(SteadyState, TenThousandSwitchesAllocateNothing) {
  // 6 stereo instances on a 16x16 card, one output fanned out, generated input.
  auto s = ManualCard(16, GetParam().buffer, ASIOSTInt32LSB);
  s.inputSource = "noise";
  Rig rig(s, 6, GetParam().chunk);
  ASSERT_TRUE(rig.configured());
  // Output 15 goes to the same place as output 0, so one output is fanned out to two.
  ASSERT_EQ(ChangeOutput(rig.host, 15, 0, 0), 0);
  // o / 2 picks the instance and o % 2 the channel: for example, o = 7 goes to instance 3, channel
  // 1.
  for (int o = 0; o < 12; ++o) ASSERT_EQ(ChangeOutput(rig.host, o, o / 2, o % 2), 0);
  // A target of -1 leaves outputs 12 to 14 unrouted.
  for (int o = 12; o < 15; ++o) ASSERT_EQ(ChangeOutput(rig.host, o, -1, 0), 0);
  ASSERT_EQ(StartDriver(rig.host, GetParam().chunk), 0);
  // These first 100 pumps run before counting starts, so any allocations during warm-up are not
  // counted.
  rig.card->Pump(100);  // workers started, statistics past the warm-up
  counting = true;
  const int ran = rig.card->Pump(10000);
  counting = false;
  // The count of switches that ran must be the full 10,000, so no allocation can be hidden by
  // pumps that did not run.
  EXPECT_EQ(ran, 10000);
  EXPECT_EQ(allocations.load(), 0);
}

// Besides the equal case, a 64-frame buffer is smaller than the chunk, and a 300-frame buffer does
// not divide 256 evenly. Case names read buffer_chunk, for example "300_256".
INSTANTIATE_TEST_SUITE_P(Sizes, SteadyState, ::testing::Values(Case{256, 256}, Case{64, 256}, Case{300, 256}),
                         [](const auto& info) {
                           return std::to_string(info.param.buffer) + "_" + std::to_string(info.param.chunk);
                         });

}  // namespace
}  // namespace mirlot::test
