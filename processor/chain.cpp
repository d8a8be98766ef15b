/*
 * Processes stereo audio one frame at a time: input gain and a DC blocker, a two-band AGC, a
 * six-band compressor with coupling between bands, then a look-ahead true-peak limiter. Bypass
 * crossfades to the input, delayed by the same latency. Parameters come from another thread
 * through ParamMailbox and are taken only at the start of each Process call. Every kControl frames
 * ControlBlock, and every kAgcBlock frames AgcBlock, turn the per-frame measurements into target
 * gains that Process then ramps towards linearly. Meters leave through the atomic taps_, merged by
 * min, max or add.
 */
#include "processor/chain.h"

#include <algorithm>
#include <cmath>

namespace mirlot::torvin {

// Every slot starts with the same values, so whichever slot the indices point at holds valid
// parameters.
ParamMailbox::ParamMailbox(const AudioParams& initial) {
  for (auto& s : slots_) s = initial;
}

// The writer fills its private slot, swaps it into the middle with the fresh flag, and takes back
// the former middle slot as its new private one; the mask keeps only the index bits. Publishing
// twice before a Take overwrites the older unread set, so the reader sees only the newest.
void ParamMailbox::Publish(const AudioParams& p) {
  slots_[producer_] = p;
  producer_ = middle_.exchange(producer_ | kFresh, std::memory_order_acq_rel) & 3;
}

// Without the fresh flag, the reader keeps its slot. Otherwise it swaps its own index into the
// middle without the flag, so Take returns null until the next Publish. The returned slot stays
// the reader's until its next Take.
const AudioParams* ParamMailbox::Take() {
  if (!(middle_.load(std::memory_order_relaxed) & kFresh)) return nullptr;
  consumer_ = middle_.exchange(consumer_, std::memory_order_acq_rel) & 3;
  return &slots_[consumer_];
}

namespace {

constexpr double kMaxInput = 16.0;  // +24 dBFS: anything beyond is a fault upstream

// Power is floored at 1e-20, so silence reads about -200.7 rather than minus infinity; a power of
// 1 reads -0.691.
double Lufs(double power) { return -0.691 + 10.0 * std::log10(power > 1e-20 ? power : 1e-20); }

// compare_exchange_weak reloads cur on failure, and the loop stops once v no longer beats the
// stored value.
void StoreMin(std::atomic<float>& a, float v) {
  float cur = a.load(std::memory_order_relaxed);
  while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}
void StoreMax(std::atomic<float>& a, float v) {
  float cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// i0 sums 30 terms of the series for the modified Bessel function I0, each term being the previous
// one times (z/2k)^2. x = 0 gives 1, and x = ±1 gives 1/i0(beta).
double Kaiser(double x, double beta) {  // x in [-1, 1]
  auto i0 = [](double z) {
    double sum = 1, term = 1;
    for (int k = 1; k < 30; ++k) {
      term *= (z / (2 * k)) * (z / (2 * k));
      sum += term;
    }
    return sum;
  };
  return i0(beta * std::sqrt(std::max(0.0, 1 - x * x))) / i0(beta);
}

}  // namespace

// Computed once per process. The index of the largest left output within 64 samples of the impulse
// is taken as the filters' delay, to which the limiter's fixed delay is added.
int Chain::Latency() {
  static const int latency = [] {
    // An impulse through the filters alone, all gains at unity.
    Crossover agc(kAgcSplit);
    BandSplitter<kBands> bands(kBandSplits);
    const double unity[kBands] = {1, 1, 1, 1, 1, 1};
    int at = 0;
    double best = 0;
    for (int n = 0; n < 64; ++n) {
      double lo[2], hi[2], band[kBands][2], y[2];
      const double x = n == 0 ? 1 : 0;
      agc.Split(x, x, lo[0], lo[1], hi[0], hi[1]);
      bands.Split(lo[0] + hi[0], lo[1] + hi[1], band);
      bands.Merge(band, unity, y[0], y[1]);
      if (std::fabs(y[0]) > best) {
        best = std::fabs(y[0]);
        at = n;
      }
    }
    return kLimiterDelay + at;
  }();
  return latency;
}

// latency_ sizes the dry delay so that bypass lines up with the processed path.
Chain::Chain(const AudioParams& initial) : mailbox_(initial), params_(initial), latency_(Latency()) {
  for (int b = 0; b < kBands; ++b) {
    band_lin_[b] = 1;
    band_step_[b] = 0;
  }
  for (double& v : box_) v = 1;
  // 8x interpolator: a Kaiser-windowed sinc centred on an input sample, so
  // phase 0 is the sample itself; each phase is normalised to unity at DC.
  const int len = kPhases * kTaps;
  // Phase p uses every kPhases-th sample of the prototype, starting at offset p; t is the distance
  // from the centre, in input samples.
  for (int p = 0; p < kPhases; ++p) {
    double sum = 0, taps[kTaps];
    for (int k = 0; k < kTaps; ++k) {
      const int i = kPhases * k + p;  // index in the prototype, centre at len/2
      const double t = (i - len / 2.0) / kPhases;
      const double sinc = t == 0 ? 1 : std::sin(M_PI * t) / (M_PI * t);
      taps[k] = sinc * Kaiser((i - len / 2.0) / (len / 2.0), 7.0);
      sum += taps[k];
    }
    // Stored reversed, so the dot product with the oldest-first history in Limit is a convolution.
    // Dividing by the sum gives each phase unity gain at DC.
    for (int k = 0; k < kTaps; ++k) taps_rev_[p][kTaps - 1 - k] = static_cast<float>(taps[k] / sum);
  }
  Apply(initial);
  // Set directly rather than ramped, so the first samples use the initial gain and mix.
  in_gain_ = DbToLin(initial.settings.input_gain);
  mix_ = initial.settings.operate ? 0 : 1;
}

void Chain::Apply(const AudioParams& p) {
  params_ = p;
  for (int b = 0; b < kBands; ++b) {
    // The compressor poles are derived with kControl because they are applied once per control
    // block; the limiter release is applied once per frame.
    attack_[b] = PoleFor(p.preset.v[BandParam(b, kAttack)], kControl);
    release_[b] = PoleFor(p.preset.v[BandParam(b, kRelease)], kControl);
  }
  ceiling_ = DbToLin(p.preset.v[kLimiterCeiling]);
  // The detector reads up to ~0.1 dB under the true peak near 20 kHz.
  target_ = ceiling_ * DbToLin(-0.1);
  lim_release_ = PoleFor(p.preset.v[kLimiterRelease]);
  const double want = p.settings.operate ? 0 : 1;
  // mix_ 0 means processed and 1 means dry. The step moves it by 1/480 per frame, and Process
  // stops it at either end.
  if (want != mix_) mix_step_ = (want > mix_ ? 1.0 : -1.0) / 480.0;  // 10 ms crossfade
}

void Chain::ControlBlock() {
  // Reaches the new input gain exactly at the next control block.
  in_gain_step_ = (DbToLin(params_.settings.input_gain) - in_gain_) / kControl;
  const Preset& pr = params_.preset;
  const bool on = pr.On(kBandOn);
  double gr[kBands];
  bool all_gated = true;
  for (int b = 0; b < kBands; ++b) {
    const double level = LinToDb(band_peak_[b]);
    band_peak_[b] = 0;
    // The band's peak over the last block is compared with its gate level.
    band_gated_[b] = level < pr.v[BandParam(b, kGate)];
    all_gated = all_gated && band_gated_[b];
    if (!band_gated_[b]) {  // a gated band holds its gain through pauses
      const double thr = pr.v[BandParam(b, kThreshold)];
      // The target is in dB of reduction: threshold -20, level -10 and ratio 4 give -10 × 0.75 =
      // -7.5 dB. Below the threshold the target is 0.
      const double target = level > thr ? (thr - level) * (1.0 - 1.0 / pr.v[BandParam(b, kRatio)]) : 0.0;
      // A deeper target moves with the attack pole, a shallower one with the release pole.
      const double pole = target < band_gr_[b] ? attack_[b] : release_[b];
      band_gr_[b] = target + (band_gr_[b] - target) * pole;
    }
    gr[b] = band_gr_[b];
  }
  float deepest[kBands];
  for (int b = 0; b < kBands; ++b) {
    // Coupling pulls a band's reduction towards its neighbours' so the
    // spectral balance does not swing with every note.
    const double c = pr.v[BandParam(b, kCoupling)] / 100.0;
    const double near = b == 0 ? gr[1] : b == kBands - 1 ? gr[kBands - 2] : 0.5 * (gr[b - 1] + gr[b + 1]);
    // For example, c 0.5, an own value of -6 dB and a neighbour average of -2 dB give -4 dB. The
    // min with 0 keeps a neighbour's boost from counting.
    const double db = (1 - c) * gr[b] + c * std::min(near, 0.0);
    const double gain = on ? DbToLin(db + pr.v[BandParam(b, kMakeup)]) : 1.0;
    // A linear ramp that reaches the new gain by the next block.
    band_step_[b] = (gain - band_lin_[b]) / kControl;
    deepest[b] = static_cast<float>(on ? db : 0.0);
  }
  // The meters keep the deepest reduction; they read 0 while the section is off.
  for (int b = 0; b < kBands; ++b) StoreMin(taps_.band_gain[b], deepest[b]);
  taps_.band_gated.store(on && all_gated, std::memory_order_relaxed);
}

void Chain::AgcBlock() {
  const Preset& pr = params_.preset;
  // The wide mode wins when both are on. In the two-band mode the AGC also steers the low/high
  // balance.
  const bool wide = pr.On(kAgcWideOn), two = !wide && pr.On(kAgcOn);
  const int base = wide ? kAgcWideOn : kAgcOn;
  // Each mode's gate, maximum gain and speed follow its on switch. Speed is in tenths of a dB per
  // block.
  const double gate = pr.v[base + 1], max_gain = pr.v[base + 2], speed = pr.v[base + 3] * 0.1;
  const double target = pr.v[kOutputTarget];

  in_hist_[hist_pos_] = in_sum_ / kAgcBlock;
  out_hist_[hist_pos_] = out_sum_ / kAgcBlock;
  // A four-entry ring, so in_m and out_m are averages over the last four AGC blocks.
  hist_pos_ = (hist_pos_ + 1) % 4;
  const double in_m = (in_hist_[0] + in_hist_[1] + in_hist_[2] + in_hist_[3]) / 4;  // 400 ms, as BS.1770
  const double out_m = (out_hist_[0] + out_hist_[1] + out_hist_[2] + out_hist_[3]) / 4;
  // The low-to-high energy ratio of this block in dB; it is 0 when either side is silent.
  const double bands = lo_sum_ > 0 && hi_sum_ > 0 ? 10 * std::log10(lo_sum_ / hi_sum_) : 0;
  in_sum_ = out_sum_ = lo_sum_ = hi_sum_ = 0;

  agc_gated_ = Lufs(in_m) < gate;
  double want = agc_db_, want_balance = balance_db_;
  // With the AGC off, gain and balance drift back to 0 at the speed limit. When the input is
  // gated, want keeps the current value, so the gain holds.
  if (!wide && !two) {
    want = 0;
    want_balance = 0;
  } else if (!agc_gated_) {
    // Energy averages over about 2 s of the blocks a loudness meter would
    // count (relative gate 10 LU under the running average).
    constexpr double a = 0.05;
    if (!in_init_) {
      in_avg_ = in_m;
      in_init_ = true;
    } else if (Lufs(in_m) > Lufs(in_avg_) - 10) {
      in_avg_ += a * (in_m - in_avg_);
    }
    if (!out_init_ && out_m > 0) {
      out_avg_ = out_m;
      out_init_ = true;
    } else if (Lufs(out_m) > Lufs(out_avg_) - 10) {
      out_avg_ += a * (out_m - out_avg_);
    }
    // Feed-forward from the input loudness, trimmed slowly by the output
    // loudness for what the compressors and the limiter take away.
    const double ff = target - Lufs(in_avg_);
    // The trim moves only once the gain is within 1 dB of its target, so the output loudness
    // reflects the current gain. Each step corrects 3% of the output error.
    if (out_init_ && std::fabs(ff + trim_db_ - agc_db_) < 1.0)
      trim_db_ = std::clamp(trim_db_ + 0.03 * (target - Lufs(out_avg_)), -15.0, 15.0);
    want = std::clamp(ff + trim_db_, -20.0, max_gain);
    if (two) {
      balance_avg_ = balance_init_ ? balance_avg_ + 0.033 * (bands - balance_avg_) : bands;
      balance_init_ = true;
      const double range = pr.v[kAgcBalanceRange];
      // For example, a preset balance of 0 with lows measured 3 dB over highs asks for -3 dB,
      // limited to ±range.
      want_balance = std::clamp(pr.v[kAgcBalance] - balance_avg_, -range, range);
    } else {
      want_balance = 0;
    }
  }
  // The gain falls at up to twice the speed at which it rises.
  agc_db_ += std::clamp(want - agc_db_, -2 * speed, speed);
  balance_db_ += std::clamp(want_balance - balance_db_, -speed, speed);
  // The balance is split evenly: AGC 4 dB and balance 2 dB give lows 5 dB and highs 3 dB.
  const double db[2] = {agc_db_ + balance_db_ / 2, agc_db_ - balance_db_ / 2};
  for (int i = 0; i < 2; ++i) {
    agc_step_[i] = (DbToLin(db[i]) - agc_lin_[i]) / kAgcBlock;
    // The meter shows the gain relative to the maximum, so 0 means the AGC is at full gain.
    taps_.agc_gain[i].store(static_cast<float>(db[i] - max_gain), std::memory_order_relaxed);
  }
  taps_.agc_gated.store(agc_gated_ && (wide || two), std::memory_order_relaxed);
}

double Chain::Limit(double& l, double& r) {
  // 8x true-peak detection of the interval between the two samples now
  // kDetectorDelay + 1 and kDetectorDelay frames old.
  hist_[0][hist_w_] = hist_[0][hist_w_ + kTaps] = static_cast<float>(l);
  hist_[1][hist_w_] = hist_[1][hist_w_ + kTaps] = static_cast<float>(r);
  hist_w_ = (hist_w_ + 1) % kTaps;
  float q = 0;
  for (int c = 0; c < 2; ++c) {
    const float* h = &hist_[c][hist_w_];  // oldest first
    // The interval's two end samples count directly, and phases 1 to kPhases-1 give the
    // interpolated values between them.
    q = std::max({q, std::fabs(h[kTaps - 1 - kDetectorDelay]), std::fabs(h[kTaps - 2 - kDetectorDelay])});
    for (int p = 1; p < kPhases; ++p) {
      float acc = 0;
      for (int k = 0; k < kTaps; ++k) acc += taps_rev_[p][k] * h[k];
      q = std::max(q, std::fabs(acc));
    }
  }
  // Peak around the detector's sample: both intervals that touch it.
  const double peak = std::max<double>(q, prev_q_);
  prev_q_ = q;
  // The gain that brings this peak down to target_: a peak twice the target gives 0.5.
  const double need = peak > target_ ? target_ / peak : 1.0;

  // Minimum over the look-ahead, released smoothly, then averaged over the
  // same length: the gain of every sample stays at or under what it needs.
  const uint64_t i = det_index_++;
  while (minq_size_ > 0 && minq_val_[(minq_head_ + minq_size_ - 1) % (kLookAhead + 1)] >= need) --minq_size_;
  const int tail = (minq_head_ + minq_size_) % (kLookAhead + 1);
  minq_val_[tail] = need;
  minq_idx_[tail] = i;
  ++minq_size_;
  if (minq_idx_[minq_head_] + kLookAhead <= i) {
    minq_head_ = (minq_head_ + 1) % (kLookAhead + 1);
    --minq_size_;
  }
  const double held = minq_val_[minq_head_];
  // The gain drops at once and recovers through the release pole.
  lim_env_ = held < lim_env_ ? held : held + (lim_env_ - held) * lim_release_;
  box_sum_ += lim_env_ - box_[box_pos_];
  box_[box_pos_] = lim_env_;
  box_pos_ = (box_pos_ + 1) % kLookAhead;
  // The box average spreads each drop over the look-ahead, and the min keeps rounding from going
  // above unity.
  return std::min(box_sum_ / kLookAhead, 1.0);
}

void Chain::Process(const float* const* in, float* const* out, int frames) {
  // Parameters change only at buffer boundaries.
  if (const AudioParams* p = mailbox_.Take()) Apply(*p);
  const bool two = !params_.preset.On(kAgcWideOn);
  float in_peak[2] = {0, 0}, out_peak[2] = {0, 0}, lim_min = 1;
  double in_sq[2] = {0, 0}, out_sq[2] = {0, 0};
  const double dc_pole = 1.0 - 2.0 * M_PI * 2.0 / kSampleRate;  // 2 Hz DC blocker

  for (int n = 0; n < frames; ++n) {
    // The counters count down before the frame, so a block's targets are set before its first
    // sample.
    if (--control_left_ == 0) {
      control_left_ = kControl;
      ControlBlock();
    }
    if (--agc_left_ == 0) {
      agc_left_ = kAgcBlock;
      AgcBlock();
    }

    double x[2];
    float dry[2];
    for (int c = 0; c < 2; ++c) {
      const float s = in[c][n];
      // Non-finite input becomes silence, and other input is clamped for processing. The dry path
      // keeps the unclamped sample, so bypass is bit-exact.
      const double v = std::isfinite(s) ? std::clamp<double>(s, -kMaxInput, kMaxInput) : 0.0;
      // Read before write: the value leaving the delay line is the input from latency_ frames ago.
      dry[c] = dry_[c][dry_pos_];
      dry_[c][dry_pos_] = std::isfinite(s) ? s : 0.0f;
      x[c] = v * in_gain_;
      in_peak[c] = std::max(in_peak[c], static_cast<float>(std::fabs(x[c])));
      in_sq[c] += x[c] * x[c];
      // A one-pole DC blocker: the difference of successive inputs plus the pole times the
      // previous output.
      const double y = x[c] - dc_x_[c] + dc_pole * dc_y_[c];
      dc_x_[c] = x[c];
      dc_y_[c] = y;
      x[c] = y;
    }
    in_gain_ += in_gain_step_;

    // AGC: the 200 Hz split always runs so switching presets keeps the phase.
    in_sum_ += k_in_.Power(x[0], x[1]);
    double lo[2], hi[2];
    agc_split_.Split(x[0], x[1], lo[0], lo[1], hi[0], hi[1]);
    if (two) {
      lo_sum_ += lo[0] * lo[0] + lo[1] * lo[1];
      hi_sum_ += hi[0] * hi[0] + hi[1] * hi[1];
    }
    for (int c = 0; c < 2; ++c) x[c] = lo[c] * agc_lin_[0] + hi[c] * agc_lin_[1];
    agc_lin_[0] += agc_step_[0];
    agc_lin_[1] += agc_step_[1];

    // 6 bands: per-band gain between the split and the all-pass matched sum.
    double band[kBands][2], sum[2];
    bands_.Split(x[0], x[1], band);
    for (int b = 0; b < kBands; ++b) {
      // Band peaks are taken before the band gains, so the compressor reacts to its own input.
      band_peak_[b] = std::max({band_peak_[b], std::fabs(band[b][0]), std::fabs(band[b][1])});
    }
    bands_.Merge(band, band_lin_, sum[0], sum[1]);
    for (int b = 0; b < kBands; ++b) band_lin_[b] += band_step_[b];

    // Limiter on the signal delayed by the look-ahead.
    const double gain = Limit(sum[0], sum[1]);
    lim_min = std::min(lim_min, static_cast<float>(gain));
    double y[2];
    for (int c = 0; c < 2; ++c) {
      const double delayed = delay_[c][delay_pos_];
      delay_[c][delay_pos_] = static_cast<float>(sum[c]);
      y[c] = std::clamp(delayed * gain, -ceiling_, ceiling_);
    }
    out_sum_ += k_out_.Power(y[0], y[1]);

    // Bypass: the input delayed by the same latency; bit-exact once faded.
    delay_pos_ = delay_pos_ == kLimiterDelay - 1 ? 0 : delay_pos_ + 1;
    dry_pos_ = dry_pos_ == latency_ - 1 ? 0 : dry_pos_ + 1;
    if (mix_step_ != 0) {
      mix_ = std::clamp(mix_ + mix_step_, 0.0, 1.0);
      if (mix_ == 0 || mix_ == 1) mix_step_ = 0;
    }
    for (int c = 0; c < 2; ++c) {
      float o;
      // The exact ends skip the blend arithmetic, so bypass outputs the stored input samples
      // unchanged.
      if (mix_ == 0)
        o = static_cast<float>(y[c]);
      else if (mix_ == 1)
        o = dry[c];
      else
        o = static_cast<float>(y[c] * (1 - mix_) + dry[c] * mix_);
      out[c][n] = o;
      out_peak[c] = std::max(out_peak[c], std::fabs(o));
      out_sq[c] += static_cast<double>(o) * o;
    }
  }

  // The block's totals go to the shared taps once per call rather than once per frame.
  for (int c = 0; c < 2; ++c) {
    StoreMax(taps_.in_peak[c], in_peak[c]);
    StoreMax(taps_.out_peak[c], out_peak[c]);
    taps_.in_square[c].fetch_add(in_sq[c], std::memory_order_relaxed);
    taps_.out_square[c].fetch_add(out_sq[c], std::memory_order_relaxed);
  }
  taps_.frames.fetch_add(static_cast<uint32_t>(frames), std::memory_order_relaxed);
  StoreMin(taps_.limiter_gain, static_cast<float>(LinToDb(lim_min)));
}

}  // namespace mirlot::torvin
