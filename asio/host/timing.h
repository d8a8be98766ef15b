// Timing of buffer switches: how long each switch computes and how far apart
// switches start. The audio thread records, any other thread reads; the audio
// thread never waits for a reader (it only tries the snapshot lock).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace mirlot::asio::host {

/// min, max, average, deviation, period, total, in milliseconds.
using Stats = std::array<double, 6>;

/// Running min/max/mean/deviation (Welford's m2) with a snapshot for readers.
class TimingAccumulator {
 public:
  /// [rt] audio thread only. Never blocks or allocates.
  void Add(double ms);
  /// Any thread: the next Add restarts the accumulator.
  void Reset() { resetPending_.store(true, std::memory_order_release); }
  /// Any thread: the last complete snapshot as min, max, average, deviation,
  /// period, total (period and total from the buffer size and rate); six
  /// zeros before the first sample.
  Stats Read(int32_t bufferSize, uint32_t sampleRate) const;

 private:
  struct Values {
    double min = 0, sum = 0, max = 0, m2 = 0;
    uint64_t count = 0;
  };
  Values live_;
  Values snapshot_;
  std::atomic<bool> resetPending_{true};
  mutable std::mutex snapshotMu_;
};

/// The switch clock of one host. Start/Stop on the driver's callback thread.
class SwitchTimer {
 public:
  static constexpr uint64_t kWarmup = 10;

  /// [rt] first thing of a switch.
  void Start();
  /// [rt] last thing of a switch, after the routing lock is released.
  void Stop();
  /// Any thread.
  void Reset() {
    compute_.Reset();
    switch_.Reset();
  }
  Stats Compute(int32_t bufferSize, uint32_t sampleRate) const { return compute_.Read(bufferSize, sampleRate); }
  Stats Switch(int32_t bufferSize, uint32_t sampleRate) const { return switch_.Read(bufferSize, sampleRate); }

 private:
  int64_t lastStart_ = 0;  // monotonic nanoseconds
  TimingAccumulator compute_;
  TimingAccumulator switch_;
  uint64_t switchCount_ = 0;
};

}  // namespace mirlot::asio::host
