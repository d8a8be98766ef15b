/*
 * Measures buffer switches in milliseconds on a monotonic clock. SwitchTimer feeds the gap between
 * switch starts and each switch's own duration into two accumulators once warm-up is over. Add
 * keeps running min, max, sum and Welford's m2, and Read turns the last snapshot into stats.
 */
#include "asio/host/timing.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace mirlot::asio::host {

namespace {
// A monotonic clock: a wall-clock step (NTP, manual change) must not show up
// as a switch that took minutes.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void TimingAccumulator::Add(double x) {
  Values& v = live_;
  if (resetPending_.exchange(false, std::memory_order_acq_rel)) {
    v = Values{x, x, x, 0, 1};
  } else {
    v.count += 1;
    v.sum += x;
    v.min = std::min(v.min, x);
    v.max = std::max(v.max, x);
    // Welford update, for example 2 then 4: newMean 3, oldMean 2, m2 += (4-3)(4-2) = 2, deviation
    // sqrt(2/2) = 1.
    const double newMean = v.sum / static_cast<double>(v.count);
    const double oldMean = (v.sum - x) / static_cast<double>(v.count - 1);
    v.m2 += (x - newMean) * (x - oldMean);
  }
  // On contention the snapshot keeps the previous values until a later Add.
  if (snapshotMu_.try_lock()) {
    snapshot_ = v;
    snapshotMu_.unlock();
  }
}

Stats TimingAccumulator::Read(int32_t bufferSize, uint32_t sampleRate) const {
  Values s;
  {
    std::lock_guard lock(snapshotMu_);
    s = snapshot_;
  }
  if (s.count == 0) return Stats{};
  const double count = static_cast<double>(s.count);
  // 256 frames at 48000 Hz give a period of 5.333 ms; total is count times period.
  const double period = sampleRate ? bufferSize * 1000.0 / sampleRate : 0.0;
  return Stats{s.min, s.max, s.sum / count, std::sqrt(s.m2 / count), period, count * period};
}

void SwitchTimer::Start() {
  const int64_t t = NowNs();
  // Gaps are recorded from the 12th start on, durations from the 11th switch.
  if (switchCount_ > kWarmup) switch_.Add(static_cast<double>(t - lastStart_) / 1e6);
  lastStart_ = t;
  switchCount_ += 1;
}

void SwitchTimer::Stop() {
  if (switchCount_ > kWarmup) compute_.Add(static_cast<double>(NowNs() - lastStart_) / 1e6);
}

}  // namespace mirlot::asio::host
