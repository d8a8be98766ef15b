// The audio side of the library through its C interface: conversions,
// latency, bypass, chunk-size independence, peak control and robustness.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/processor/torvin_lib.h"

using namespace mirlot::test;

namespace {

// Used as linear amplitude below: 10^(-1/20) is about 0.891.
constexpr double kCeilingDb = -1.0;  // the default preset's ceiling

class Audio_ : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a library lacking exports fails
  // each test with the missing names.
  void SetUp() override { ASSERT_TRUE(Lib().ok) << "missing exports:" << Lib().missing; }
};

TEST_F(Audio_, LibraryDescribesItself) {
  const auto& L = Lib();
  EXPECT_EQ(L.GetSampleRate(), 48000u);
  EXPECT_EQ(L.GetChannelCount(), 2u);
  EXPECT_EQ(L.GetAudioInputCount(), 1u);
  EXPECT_EQ(L.GetAudioOutputCount(), 1u);
  EXPECT_EQ(L.GetChunkSizeInFrames(), 256u);
  std::vector<unsigned> sizes;
  // The list of chunk sizes ends at a zero entry.
  for (const unsigned* p = L.GetPossibleChunkSizeInFrames(); *p; ++p) sizes.push_back(*p);
  EXPECT_EQ(sizes, (std::vector<unsigned>{32, 64, 128, 256, 512, 1024}));
  // Frame counts under 16 or over 8192, zero and negatives all make InitProcess3 return null.
  for (int frames : {15, 8193, 0, -1}) EXPECT_EQ(L.InitProcess3("/tmp", nullptr, frames), nullptr) << frames;
  // 100 is accepted although it is not in the listed sizes.
  for (int frames : {16, 100, 8192}) {
    void* inst = L.InitProcess3("/tmp", nullptr, frames);
    ASSERT_NE(inst, nullptr) << frames;
    EXPECT_EQ(L.GetProcessChunkFrames(inst), unsigned(frames));
    L.ExitProcess(inst);
  }
}

// Integer -> float -> integer for every format, over the values each format carries.
TEST_F(Audio_, ConversionsRoundTripBitExact) {
  struct Case {
    int format, bytes, bits;
    bool floating;
  };
  // Odd formats store the least significant byte first and even ones the most significant first
  // (see the byte placement below); 7 and 8 are 32-bit floats.
  const Case cases[] = {{1, 2, 16, false}, {2, 2, 16, false}, {3, 3, 24, false}, {4, 3, 24, false},
                        {5, 4, 32, false}, {6, 4, 32, false}, {7, 4, 32, true},  {8, 4, 32, true}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    std::vector<int64_t> values;
    // For 24 bits this gives lo = -8388608 and hi = 8388607.
    const int64_t lo = -(int64_t(1) << (c.bits - 1)), hi = (int64_t(1) << (c.bits - 1)) - 1;
    if (c.bits == 16) {
      // 16-bit formats are checked over all 65536 values.
      for (int64_t v = lo; v <= hi; ++v) values.push_back(v);
    } else {
      // Beyond 24 significant bits a float cannot hold a 32-bit word; the
      // extremes still come back (full scale clips to the largest value).
      values = {lo, -1, 0, 1, hi};
      if (c.bits == 24) values.insert(values.end(), {lo + 1, hi - 1});
      std::uniform_int_distribution<int64_t> d(lo, hi);
      for (int i = 0; i < 100000; ++i) {
        int64_t v = d(rng);
        // 32-bit words from 24-bit converters: 24 significant bits.
        if (c.bits == 32 && !c.floating && i % 2) v &= ~int64_t(0xFF);
        if (c.bits == 32 && !c.floating && !(i % 2)) v >>= 8;
        values.push_back(v);
      }
    }
    std::vector<uint8_t> raw(values.size() * c.bytes), back(raw.size());
    for (size_t i = 0; i < values.size(); ++i) {
      uint32_t v = uint32_t(values[i]);
      if (c.floating) {  // finite floats of every exponent
        // For 12345 this is 0.345 times 2^5. Negative values give negative remainders, so
        // mantissas are signed and exponents span -59 to 19.
        float f = std::ldexp(float(values[i] % 1000) / 1000.0f, int(values[i] % 40) - 20);
        std::memcpy(&v, &f, 4);
      }
      for (int b = 0; b < c.bytes; ++b) {
        const uint8_t byte = uint8_t(v >> (8 * b));
        // Byte b goes first in odd formats and last in even ones.
        raw[i * c.bytes + (c.format % 2 ? b : c.bytes - 1 - b)] = byte;
      }
    }
    std::vector<float> f(values.size());
    Lib().AudioConvertFrom(raw.data(), f.data(), int(values.size()), c.format);
    Lib().AudioConvertTo(f.data(), back.data(), int(values.size()), c.format);
    EXPECT_EQ(raw, back) << "format " << c.format;
    if (!c.floating) {  // the scale is 2^-(bits-1)
      // The lowest value maps to exactly -1: -32768 times 2^-15 is -1.
      EXPECT_EQ(f[0], -1.0f) << "format " << c.format;
    }
  }
}

TEST_F(Audio_, FloatToIntegerRoundsAndClips) {
  const float in[] = {0.5f, 1.0f, 2.0f, -1.0f, -3.0f, NAN, 1.2f / 32768, -1.4f / 32768};
  // 0.5 times 32768 is 16384; 1.0 would be 32768 and clips to 32767; NaN becomes 0; 1.2 rounds to
  // 1 and -1.4 to -1.
  const int16_t want[] = {16384, 32767, 32767, -32768, -32768, 0, 1, -1};
  int16_t out[8];
  Lib().AudioConvertTo(in, out, 8, 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST_F(Audio_, BypassIsTheInputDelayedBitExact) {
  Proc p(256);
  const unsigned latency = Lib().GetEstimatedDelay(p.handle());
  // 240 samples at 48 kHz are 5 ms.
  EXPECT_LE(latency, 240u);  // 5 ms
  ASSERT_NE(p.Json(R"({"set":{"settings":{"general":{"operate":false}}}})").find("\"set\""), std::string::npos);
  Audio in = PinkNoise(-12, 1.0, 1);
  // An isolated peak makes any misalignment of the delay show up at once.
  in.l[30000] = 0.999f;  // an impulse among the noise
  const Audio out = p.Run(in);
  const size_t settled = 256 + 480;  // parameters taken at the first chunk, 10 ms fade
  // Comparison starts 736 samples plus the latency in and is exact, not within a tolerance.
  for (size_t i = settled + latency; i < in.size(); ++i) {
    ASSERT_EQ(out.l[i], in.l[i - latency]) << i;
    ASSERT_EQ(out.r[i], in.r[i - latency]) << i;
  }
}

TEST_F(Audio_, ReportedLatencyIsTheImpulseDelay) {
  Proc p(64);
  const unsigned latency = Lib().GetEstimatedDelay(p.handle());
  Audio in;
  in.resize(48000);
  in.l[24000] = in.r[24000] = 0.1f;
  const Audio out = p.Run(in);
  size_t at = 0;
  // Finds the largest absolute left sample; on a tie the earlier index is kept.
  for (size_t i = 0; i < out.size(); ++i)
    if (std::fabs(out.l[i]) > std::fabs(out.l[at])) at = i;
  // The crossovers' all-passes spread the impulse but keep its peak in place.
  EXPECT_EQ(at - 24000, latency);
  // For instance 240 samples of latency is exactly 5 ms.
  EXPECT_LE(latency * 1000.0 / 48000, 5.0);
}

TEST_F(Audio_, ChunkSizeDoesNotChangeTheOutput) {
  Audio in = PinkNoise(-14, 3.0, 2);
  // Gives the left channel a slow level swing between 0.2 and 1.8 times, so the two channels
  // differ.
  for (size_t i = 0; i < in.size(); ++i) in.l[i] *= float(1 + 0.8 * std::sin(i / 9000.0));
  // 100 is not a power of two, so its chunk boundaries fall elsewhere than those of 64 and 1024.
  Proc small(64), large(1024), odd(100);
  const Audio a = small.Run(in), b = large.Run(in), c = odd.Run(in);
  EXPECT_EQ(a.l, b.l);
  EXPECT_EQ(a.r, b.r);
  EXPECT_EQ(a.l, c.l);
}

struct Stress {
  const char* name;
  Audio (*make)();
};

Audio Square(double freq) {
  Audio a;
  a.resize(96000);
  // Full-scale square: the first half of each period is +1, the second half -1.
  for (size_t i = 0; i < a.size(); ++i) a.l[i] = a.r[i] = std::fmod(i * freq / 48000.0, 1.0) < 0.5 ? 1.0f : -1.0f;
  return a;
}
Audio Clipped() {
  Audio a = PinkNoise(0, 2.0, 3);
  for (size_t i = 0; i < a.size(); ++i) {
    a.l[i] = std::clamp(a.l[i], -1.0f, 1.0f);
    a.r[i] = std::clamp(a.r[i], -1.0f, 1.0f);
  }
  return a;
}
Audio Sweep() {
  Audio a;
  a.resize(144000);
  double phase = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // 20 times 1000^(i/n) rises from 20 Hz at the start to just under 20 kHz at the end of the 3
    // s.
    const double f = 20 * std::pow(1000.0, double(i) / a.size());  // 20 Hz .. 20 kHz
    phase += 2 * M_PI * f / 48000;
    // Amplitude 10 is 20 dB over full scale; sine on the left and cosine on the right.
    a.l[i] = float(10 * std::sin(phase));
    a.r[i] = float(10 * std::cos(phase));
  }
  return a;
}
Audio Impulses() {
  Audio a;
  a.resize(96000);
  // Alternating +10 and -10 impulses every 4801 samples, with the right channel's 7 samples later,
  // wrapping at the end.
  for (size_t i = 0; i < a.size(); i += 4801) a.l[i] = a.r[(i + 7) % a.size()] = (i / 4801) % 2 ? 10.0f : -10.0f;
  return a;
}

TEST_F(Audio_, PeaksStayUnderTheCeiling) {
  const Stress set[] = {
      {"fs/4 sine at 45 degrees", [] { return Sine(12000, 3.0103, 2.0, M_PI / 4); }},
      {"square 1 kHz", [] { return Square(1000); }},
      {"square 60 Hz", [] { return Square(60); }},
      {"clipped master", Clipped},
      {"sweep +20 dB", Sweep},
      {"pink noise +20 dB", [] { return PinkNoise(8, 2.0, 4); }},
      {"30 Hz sine +20 dB", [] { return Sine(30, 20, 2.0); }},
      {"impulses", Impulses},
  };
  const double ceiling = std::pow(10.0, kCeilingDb / 20);
  for (const Stress& s : set) {
    Proc p(256);
    const Audio out = p.Run(s.make());
    // Sample peaks must stay at or under the ceiling; the true peak may exceed it by at most 0.1
    // dB.
    EXPECT_LE(SamplePeak(out), ceiling) << s.name;
    const double tp = TruePeakDb(out);
    EXPECT_LE(tp, kCeilingDb + 0.1) << s.name;
    std::printf("[ figure ] %-24s true peak %+.3f dBTP (ceiling %+.1f)\n", s.name, tp, kCeilingDb);
  }
}

TEST_F(Audio_, SurvivesNanInfinityAndDc) {
  Audio music = PinkNoise(-20, 6.0, 5);
  Audio faulty = music;
  const size_t a = 48000, b = 72000, c = 120000;  // NaN/Inf from 1 s, DC from 1.5 s, clean from 2.5 s
  for (size_t i = a; i < b; ++i) {
    // Left cycles through NaN, +Inf and -Inf; right is NaN on odd samples and music on even ones.
    faulty.l[i] = i % 3 == 0 ? NAN : i % 3 == 1 ? INFINITY : -INFINITY;
    faulty.r[i] = i % 2 ? NAN : music.r[i];
  }
  for (size_t i = b; i < c; ++i) faulty.l[i] = faulty.r[i] = 1.0f;
  Proc clean_p(256), faulty_p(256);
  const Audio ref = clean_p.Run(music), out = faulty_p.Run(faulty);
  const double ceiling = std::pow(10.0, kCeilingDb / 20);
  for (size_t i = 0; i < out.size(); ++i) {
    // Every output sample must be finite, whatever came in.
    ASSERT_TRUE(std::isfinite(out.l[i]) && std::isfinite(out.r[i])) << i;
    ASSERT_LE(std::fabs(out.l[i]), ceiling) << i;
  }
  // One second after the fault the output is back to what a clean run gives.
  auto rms = [](const Audio& x, size_t from, size_t to) {
    double s = 0;
    for (size_t i = from; i < to; ++i) s += x.l[i] * x.l[i];
    // Mean square of the left channel over [from, to), in dB.
    return 10 * std::log10(s / (to - from));
  };
  // Measured from 3.5 s for 0.5 s, it must match the clean run within 1 dB.
  const size_t from = c + 48000;
  EXPECT_NEAR(rms(out, from, from + 24000), rms(ref, from, from + 24000), 1.0);
}

}  // namespace
