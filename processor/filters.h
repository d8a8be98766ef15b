// Filter building blocks of the processing chain. Stereo pairs are processed
// together (the two channels share coefficients), in double precision so that
// the crossovers sum flat to a few thousandths of a dB.
#pragma once

#include <cmath>

namespace mirlot::torvin {

constexpr double kSampleRate = 48000.0;

inline double DbToLin(double db) { return std::pow(10.0, db / 20.0); }
inline double LinToDb(double lin) { return 20.0 * std::log10(lin > 1e-10 ? lin : 1e-10); }
/// One-pole smoothing coefficient for a time constant, applied `every` samples.
inline double PoleFor(double ms, double every = 1.0) {
  return ms <= 0 ? 0.0 : std::exp(-every * 1000.0 / (ms * kSampleRate));
}

struct Coefs {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

/// Second-order sections from the bilinear transform with one pre-warp, so
/// low-pass + high-pass of a Linkwitz-Riley pair sum exactly to the all-pass.
enum class Shape { LowPass, HighPass, AllPass };
inline Coefs Butterworth2(Shape shape, double fc) {
  const double w = 2.0 * M_PI * fc / kSampleRate, c = std::cos(w), alpha = std::sin(w) / (2.0 * M_SQRT1_2);
  const double a0 = 1.0 + alpha;
  Coefs k;
  switch (shape) {
    case Shape::LowPass: k.b0 = (1 - c) / 2; k.b1 = 1 - c; k.b2 = (1 - c) / 2; break;
    case Shape::HighPass: k.b0 = (1 + c) / 2; k.b1 = -(1 + c); k.b2 = (1 + c) / 2; break;
    case Shape::AllPass: k.b0 = 1 - alpha; k.b1 = -2 * c; k.b2 = 1 + alpha; break;
  }
  k.b0 /= a0; k.b1 /= a0; k.b2 /= a0;
  k.a1 = -2 * c / a0;
  k.a2 = (1 - alpha) / a0;
  return k;
}

/// Transposed direct form II on a stereo pair. Each coefficient is stored
/// once per channel so both channels run as one vector operation.
struct Biquad {
  alignas(16) double b0[2] = {1, 1}, b1[2] = {}, b2[2] = {}, a1[2] = {}, a2[2] = {};
  alignas(16) double z1[2] = {0, 0}, z2[2] = {0, 0};

  void Set(const Coefs& k) {
    for (int c = 0; c < 2; ++c) {
      b0[c] = k.b0; b1[c] = k.b1; b2[c] = k.b2; a1[c] = k.a1; a2[c] = k.a2;
    }
  }
  void Reset() { z1[0] = z1[1] = z2[0] = z2[1] = 0; }
  /// [rt]
  void Run(double& l, double& r) {
    const double x[2] = {l, r};
    double y[2];
    for (int c = 0; c < 2; ++c) {
      y[c] = b0[c] * x[c] + z1[c];
      z1[c] = b1[c] * x[c] - a1[c] * y[c] + z2[c];
      z2[c] = b2[c] * x[c] - a2[c] * y[c];
    }
    l = y[0];
    r = y[1];
  }
};

/// Linkwitz-Riley 4th-order split: low = LP^2, high = HP^2, low + high = AllPass.
struct Crossover {
  Biquad lp1, lp2, hp1, hp2;
  Biquad ap;  ///< the same all-pass, for the branches that do not pass this split

  explicit Crossover(double fc = 1000) { Tune(fc); }
  void Tune(double fc) {
    lp1.Set(Butterworth2(Shape::LowPass, fc));
    lp2.Set(Butterworth2(Shape::LowPass, fc));
    hp1.Set(Butterworth2(Shape::HighPass, fc));
    hp2.Set(Butterworth2(Shape::HighPass, fc));
    ap.Set(Butterworth2(Shape::AllPass, fc));
  }
  void Reset() { lp1.Reset(); lp2.Reset(); hp1.Reset(); hp2.Reset(); ap.Reset(); }
  /// [rt] Splits (l, r) into the low pair and the high pair.
  void Split(double l, double r, double& lol, double& lor, double& hil, double& hir) {
    lol = l; lor = r; hil = l; hir = r;
    lp1.Run(lol, lor); lp2.Run(lol, lor);
    hp1.Run(hil, hir); hp2.Run(hil, hir);
  }
};

/// A cascade of Linkwitz-Riley splits into `N` bands whose recombination
/// passes each band through the all-passes of the splits below it, so that
/// unity gains sum to one all-pass: flat magnitude.
template <int N>
struct BandSplitter {
  Crossover splits[N - 1];

  explicit BandSplitter(const double (&freqs)[N - 1]) {
    for (int i = 0; i < N - 1; ++i) splits[i].Tune(freqs[i]);
  }
  /// [rt] band[0] is the lowest.
  void Split(double l, double r, double (&band)[N][2]) {
    for (int b = 0; b < N - 1; ++b) splits[b].Split(l, r, band[b][0], band[b][1], l, r);
    band[N - 1][0] = l;
    band[N - 1][1] = r;
  }
  /// [rt] Sums the bands, each weighted by its gain.
  void Merge(const double (&band)[N][2], const double (&gain)[N], double& l, double& r) {
    double sum[2] = {band[0][0] * gain[0], band[0][1] * gain[0]};
    for (int b = 1; b < N; ++b) {
      if (b < N - 1) splits[b].ap.Run(sum[0], sum[1]);
      sum[0] += band[b][0] * gain[b];
      sum[1] += band[b][1] * gain[b];
    }
    l = sum[0];
    r = sum[1];
  }
};

/// The pre-filter of ITU-R BS.1770 at 48 kHz (shelf + high-pass), for loudness.
struct KWeighting {
  Biquad shelf, hp;
  KWeighting() {
    shelf.Set({1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585});
    hp.Set({1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621});
  }
  void Reset() { shelf.Reset(); hp.Reset(); }
  /// [rt] Returns the summed power l^2 + r^2 of the weighted pair.
  double Power(double l, double r) {
    shelf.Run(l, r);
    hp.Run(l, r);
    return l * l + r * r;
  }
};

}  // namespace mirlot::torvin
