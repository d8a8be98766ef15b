// The audio chain of one instance: input gain and meter, wide-band or 2-band
// AGC steered by the output loudness, 6-band compressor, look-ahead true-peak
// limiter, output meter, and the bypass that crossfades to the delayed input.
//
// Threads: Process runs on the audio thread; Publish on one control thread at
// a time (the caller serialises); the meters are read by the update thread.
// Processing runs in 16-frame control blocks and 100 ms AGC blocks counted
// from the first frame, so the output does not depend on the chunk size.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "processor/filters.h"
#include "processor/params.h"


namespace mirlot::torvin {

/// Everything the audio thread needs from the control side.
struct AudioParams {
  Preset preset;
  Settings settings;
};

/// Latest-value hand-over from one producer to the audio thread: no lock,
/// no allocation; the consumer always sees a complete value.
class ParamMailbox {
 public:
  explicit ParamMailbox(const AudioParams& initial);
  /// Control side (one producer at a time).
  void Publish(const AudioParams& p);
  /// [rt] The newest value when one arrived since the last call, else null.
  const AudioParams* Take();

 private:
  static constexpr int kFresh = 4;
  AudioParams slots_[3];
  std::atomic<int> middle_{1};
  int producer_ = 0, consumer_ = 2;
};

static_assert(std::atomic<double>::is_always_lock_free && std::atomic<float>::is_always_lock_free);

/// Meter accumulators written by the audio thread, drained by the update
/// thread with exchange (lock-free both ways).
struct MeterTaps {
  std::atomic<float> in_peak[2]{}, out_peak[2]{};
  std::atomic<double> in_square[2]{}, out_square[2]{};
  std::atomic<uint32_t> frames{0};
  std::atomic<float> agc_gain[2]{};   ///< current AGC gains relative to their maximum (dB)
  std::atomic<float> band_gain[kBands]{};  ///< deepest band gain since the last read (dB)
  std::atomic<float> limiter_gain{0};      ///< deepest limiter gain since the last read (dB)
  std::atomic<bool> agc_gated{false}, band_gated{false};
};

class Chain {
 public:
  /// Look-ahead of the limiter and delay of its 8x detector (frames).
  static constexpr int kLookAhead = 96;
  static constexpr int kDetectorDelay = 7;
  static constexpr int kLimiterDelay = kLookAhead + kDetectorDelay;
  /// Frames from input to output: the limiter's delay plus where the
  /// crossovers' all-passes put the peak of an impulse. The bypass uses the same.
  static int Latency();

  explicit Chain(const AudioParams& initial);
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  /// Control side: new parameters, picked up at the next chunk and smoothed.
  void Publish(const AudioParams& p) { mailbox_.Publish(p); }
  /// [rt] Processes `frames` frames of planar stereo. `in` and `out` may be the same buffers.
  void Process(const float* const* in, float* const* out, int frames);
  MeterTaps& Taps() { return taps_; }

 private:
  static constexpr int kControl = 16;        // frames per control block
  static constexpr int kAgcBlock = 4800;     // frames per AGC block (100 ms)
  static constexpr int kTaps = 16;           // detector taps per phase
  static constexpr int kPhases = 8;          // detector oversampling

  void Apply(const AudioParams& p);
  void ControlBlock();
  void AgcBlock();
  double Limit(double& l, double& r);

  ParamMailbox mailbox_;
  AudioParams params_;
  MeterTaps taps_;
  int control_left_ = 1, agc_left_ = kAgcBlock + 1;  // frames to the next block

  // Input gain and DC blocking.
  double in_gain_ = 1, in_gain_step_ = 0;
  double dc_x_[2] = {0, 0}, dc_y_[2] = {0, 0};

  // AGC.
  Crossover agc_split_{kAgcSplit};
  KWeighting k_in_, k_out_;
  double agc_lin_[2] = {1, 1}, agc_step_[2] = {0, 0};
  double agc_db_ = 0, balance_db_ = 0, trim_db_ = 0;
  double in_sum_ = 0, out_sum_ = 0, lo_sum_ = 0, hi_sum_ = 0;
  double in_hist_[4] = {}, out_hist_[4] = {};
  int hist_pos_ = 0;
  double in_avg_ = 0, out_avg_ = 0, balance_avg_ = 0;
  bool in_init_ = false, out_init_ = false, balance_init_ = false, agc_gated_ = true;

  // 6-band process.
  BandSplitter<kBands> bands_{kBandSplits};
  double band_lin_[kBands], band_step_[kBands], band_peak_[kBands] = {}, band_gr_[kBands] = {};
  double attack_[kBands], release_[kBands];
  bool band_gated_[kBands] = {};

  // Limiter.
  float hist_[2][2 * kTaps] = {};
  float taps_rev_[kPhases][kTaps];
  int hist_w_ = 0;
  double prev_q_ = 0, ceiling_ = 1, target_ = 1, lim_release_ = 0, lim_env_ = 1, box_sum_ = kLookAhead;
  double box_[kLookAhead];
  int box_pos_ = 0;
  // Sliding minimum of the required gain over the look-ahead (monotonic queue).
  double minq_val_[kLookAhead + 1];
  uint64_t minq_idx_[kLookAhead + 1];
  int minq_head_ = 0, minq_size_ = 0;
  uint64_t det_index_ = 0;
  static constexpr int kMaxLatency = kLimiterDelay + 32;
  float delay_[2][kLimiterDelay] = {};  // processed signal waiting for its gain
  float dry_[2][kMaxLatency] = {};      // input for the bypass
  int delay_pos_ = 0, dry_pos_ = 0, latency_;

  // Bypass crossfade: 0 = processed, 1 = dry.
  double mix_ = 0, mix_step_ = 0;
};

}  // namespace mirlot::torvin
