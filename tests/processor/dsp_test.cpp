// Filter properties of the chain's building blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "processor/filters.h"
#include "processor/instance.h"
#include "processor/params.h"
#include "tests/support/support.h"

// Counts allocations made while a test holds `g_watch`.
namespace {
// Thread-local, so allocations on other threads never count.
thread_local bool g_watch = false;
thread_local int g_allocations = 0;
}  // namespace
// Replaces global new to count allocations only while the flag is set; a zero-byte request asks
// malloc for one byte.
void* operator new(std::size_t n) {
  if (g_watch) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc, so both deletes hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace mirlot::torvin;

namespace {

// Magnitude (dB) of an impulse response at `freq`.
double MagnitudeDb(const std::vector<double>& h, double freq) {
  std::complex<double> sum = 0;
  // A single-frequency Fourier sum: h[n] times e^(-j 2 pi f n / fs), added over every sample.
  for (size_t n = 0; n < h.size(); ++n) sum += h[n] * std::polar(1.0, -2 * M_PI * freq * n / kSampleRate);
  return 20 * std::log10(std::abs(sum));
}

// The system is called once per sample with a unit impulse at n = 0 and keeps its state between
// calls over 65536 samples.
std::vector<double> ImpulseResponse(auto&& system) {
  std::vector<double> h(1 << 16);
  for (size_t n = 0; n < h.size(); ++n) h[n] = system(n == 0 ? 1.0 : 0.0);
  return h;
}

TEST(Crossovers, BandsAtUnitySumFlat) {
  BandSplitter<kBands> six(kBandSplits);
  const double split2[1] = {kAgcSplit};
  BandSplitter<2> two(split2);
  const double unity6[kBands] = {1, 1, 1, 1, 1, 1}, unity2[2] = {1, 1};
  // Two-way and six-way splits in series, all gains 1: the summed output should be flat.
  const auto h = ImpulseResponse([&](double x) {
    double b2[2][2], b6[kBands][2], l, r;
    two.Split(x, x, b2);
    two.Merge(b2, unity2, l, r);
    six.Split(l, r, b6);
    six.Merge(b6, unity6, l, r);
    return l;
  });
  double worst = 0;
  for (double f = 20; f <= 20000; f *= 1.05) worst = std::max(worst, std::fabs(MagnitudeDb(h, f)));
  // Within 0.05 dB from 20 Hz to 20 kHz, checked in 5% frequency steps.
  EXPECT_LE(worst, 0.05);
  std::printf("[ figure ] crossover sum deviation 20 Hz - 20 kHz: %.6f dB\n", worst);
}

TEST(Crossovers, EachBandLeadsInItsRange) {
  const double centres[kBands] = {40, 150, 450, 1400, 4000, 12000};
  std::vector<double> h[kBands];
  for (int want = 0; want < kBands; ++want) {
    // Only the band under test passes, at unity gain.
    double gains[kBands] = {};
    gains[want] = 1;
    BandSplitter<kBands> s(kBandSplits);
    h[want] = ImpulseResponse([&](double x) {
      double b[kBands][2], l, r;
      s.Split(x, x, b);
      s.Merge(b, gains, l, r);
      return l;
    });
  }
  for (int c = 0; c < kBands; ++c)
    for (int other = 0; other < kBands; ++other)
      if (other != c) EXPECT_GT(MagnitudeDb(h[c], centres[c]), MagnitudeDb(h[other], centres[c])) << kBandNames[c];
}

TEST(AudioPath, ProcessingAllocatesNothing) {
  mirlot::test::TempDir dir;
  auto inst = Instance::Create({dir.path(), "", std::make_shared<std::mutex>(), {}, 64});
  Session host{true, false, {}};
  std::vector<float> l(64), r(64);
  float* io[2] = {l.data(), r.data()};
  for (int k = 0; k < 2000; ++k) {  // through control blocks, AGC blocks and a parameter hand-over
    for (int i = 0; i < 64; ++i) l[i] = r[i] = float(0.5 * std::sin(0.01 * (k * 64 + i)));
    // The settings change at block 1000 lands in the middle of the run, so the following hand-over
    // happens while allocations are counted.
    if (k == 1000) inst->Handle(host, R"({"set":{"settings":{"general":{"operate":false}},"preset":{"limiter":{"ceiling":-3}}}})");
    g_watch = true;
    inst->ProcessPlanar(io, io);
    inst->ProcessInterleaved(nullptr, nullptr);
    g_watch = false;
  }
  // None of the 2000 watched blocks may allocate.
  EXPECT_EQ(g_allocations, 0);
}

}  // namespace
