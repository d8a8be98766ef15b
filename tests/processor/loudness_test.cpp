// Loudness consistency judged with a real meter (libebur128): varied
// programme made here (synthesized speech, pink noise with music-like
// dynamics, tone and drum mixes) at input levels from -35 to -10 LUFS lands
// within 1 LU of the preset's target once the AGC has settled.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "tests/processor/torvin_lib.h"
#include "tests/support/support.h"

using namespace mirlot::test;

namespace {

// Items last 18 s; only the last 8 s, after a 10 s settling time, are measured.
constexpr double kSeconds = 18, kSettle = 10;

double Loudness(const Audio& a, size_t from, size_t to) {
  // Integrated loudness in LUFS over [from, to), two channels at 48 kHz, fed as interleaved
  // floats.
  ebur128_state* st = ebur128_init(2, 48000, EBUR128_MODE_I);
  std::vector<float> inter(2 * (to - from));
  for (size_t i = from; i < to; ++i) {
    inter[2 * (i - from)] = a.l[i];
    inter[2 * (i - from) + 1] = a.r[i];
  }
  ebur128_add_frames_float(st, inter.data(), to - from);
  // Stays at -HUGE_VAL if the meter sets nothing.
  double lufs = -HUGE_VAL;
  ebur128_loudness_global(st, &lufs);
  ebur128_destroy(&st);
  return lufs;
}

Audio Fit(Audio a) {  // loop or cut to the item length
  const size_t n = size_t(kSeconds * 48000), have = a.size();
  // Empty input comes back as it is, which also keeps i % have from dividing by zero.
  if (have == 0) return a;
  a.resize(n);
  // Sample i copies sample i % have, so a 10 s item repeats its start to fill 18 s; longer items
  // are simply cut by the resize.
  for (size_t i = have; i < n; ++i) {
    a.l[i] = a.l[i % have];
    a.r[i] = a.r[i % have];
  }
  return a;
}

Audio Speech(const TempDir& dir, const std::string& voice, const std::string& text, int rate) {
  const auto wav = dir.path() / (voice + std::to_string(rate) + ".wav");
  const auto raw = dir.path() / (voice + std::to_string(rate) + ".raw");
  // espeak-ng writes a wav file and sox converts it to raw 32-bit float stereo at 48 kHz.
  EXPECT_EQ(RunProcess({"/usr/bin/espeak-ng", "-v", voice, "-s", std::to_string(rate), "-w", wav.string(), text}).exit_code, 0);
  EXPECT_EQ(RunProcess({"/usr/bin/sox", wav.string(), "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point", "-t", "raw",
                        raw.string()})
                .exit_code,
            0);
  const std::string bytes = ReadFile(raw);
  Audio a;
  // Each stereo frame is 8 bytes: two 4-byte floats, left then right.
  a.resize(bytes.size() / 8);
  for (size_t i = 0; i < a.size(); ++i) {
    std::memcpy(&a.l[i], bytes.data() + 8 * i, 4);
    std::memcpy(&a.r[i], bytes.data() + 8 * i + 4, 4);
  }
  return Fit(a);
}

// Pink noise under an envelope: slow swells, phrases with pauses, or beats.
Audio ShapedNoise(unsigned seed, double rate_hz, double depth_db, double pause_share) {
  Audio a = PinkNoise(-20, kSeconds, seed);
  for (size_t i = 0; i < a.size(); ++i) {
    const double t = i / 48000.0, phase = std::fmod(t * rate_hz, 1.0);
    // Gain swings by depth_db sinusoidally at rate_hz; depth 6 gives about 0.5 to 2 times.
    double g = std::pow(10.0, depth_db * std::sin(2 * M_PI * rate_hz * t) / 20);
    // The first pause_share of each cycle drops by 40 dB (times 0.01).
    if (phase < pause_share) g *= 0.01;
    a.l[i] *= float(g);
    a.r[i] *= float(g);
  }
  return a;
}

// A chord on a pad with kick, snare and hi-hat at `bpm`.
Audio Band(unsigned seed, double bpm, double root) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Audio a;
  a.resize(size_t(kSeconds * 48000));
  const double beat = 60.0 / bpm;
  for (size_t i = 0; i < a.size(); ++i) {
    // `b` is the time within a beat and `bar` within two beats, so the snare falls on every second
    // beat.
    const double t = i / 48000.0, b = std::fmod(t, beat), bar = std::fmod(t, 2 * beat);
    double pad = 0;
    for (double ratio : {1.0, 1.25, 1.5, 2.0}) pad += 0.08 * std::sin(2 * M_PI * root * ratio * t);
    // A decaying sine whose pitch falls from 130 Hz towards 50 Hz.
    const double kick = 0.7 * std::exp(-b * 25) * std::sin(2 * M_PI * (50 + 80 * std::exp(-b * 40)) * b);
    const double snare = bar > beat ? 0.4 * std::exp(-(bar - beat) * 30) * u(rng) : 0;
    // Bursts on every half beat that die away quickly.
    const double hat = 0.1 * std::exp(-std::fmod(t, beat / 2) * 120) * u(rng);
    a.l[i] = float(pad + kick + snare + 0.7 * hat);
    a.r[i] = float(pad * 0.9 + kick + snare * 0.8 + hat);
  }
  return a;
}

TEST(Loudness, ProgrammeLandsOnTheTarget) {
  TempDir dir;
  std::vector<std::pair<std::string, Audio>> items;
  const std::string text =
      "Good morning, this is the news. The weather stays dry with sunny spells, and the traffic on the ring road "
      "is moving well again after an accident near the bridge earlier today.";
  items.emplace_back("speech en", Speech(dir, "en", text, 150));
  items.emplace_back("speech en-us fast", Speech(dir, "en-us", text, 190));
  items.emplace_back("speech de", Speech(dir, "de", "Guten Morgen, hier sind die Nachrichten des Tages. Es bleibt trocken und sonnig, auf den Strassen ist wenig Verkehr.", 140));
  items.emplace_back("speech fr", Speech(dir, "fr", "Bonjour, voici les informations. Le temps reste sec et ensoleille, la circulation est fluide ce matin.", 160));
  items.emplace_back("noise swells", ShapedNoise(11, 0.2, 6, 0));
  items.emplace_back("noise phrases", ShapedNoise(12, 0.5, 3, 0.2));
  items.emplace_back("noise syllables", ShapedNoise(13, 4, 8, 0.3));
  items.emplace_back("noise steady", ShapedNoise(14, 0.05, 1, 0));
  items.emplace_back("band 120", Band(21, 120, 110));
  items.emplace_back("band 90", Band(22, 90, 82.4));
  items.emplace_back("band 160", Band(23, 160, 146.8));
  items.emplace_back("band 70", Band(24, 70, 55));
  const double levels[] = {-35, -30, -25, -20, -15, -10};
  const double target = -16;  // the default preset
  const size_t settle = size_t(kSettle * 48000);
  int count = 0;
  double worst = 0;
  for (size_t k = 0; k < items.size(); ++k) {
    for (int j = 0; j < 2; ++j) {
      // Each item gets two levels three steps apart; item 0 gets -35 and -20.
      const double level = levels[(k + 3 * j) % 6];
      const Audio& src = items[k].second;
      // Scaled by the wanted minus the measured loudness, for instance -20 - (-26) = +6, so the
      // input measures at the level.
      const Audio in = Scaled(src, level - Loudness(src, 0, src.size()));
      Proc p(256);
      const Audio out = p.Run(in);
      // Only the part after the settling time counts.
      const double got = Loudness(out, settle, out.size());
      worst = std::max(worst, std::fabs(got - target));
      EXPECT_NEAR(got, target, 1.0) << items[k].first << " at " << level << " LUFS";
      std::printf("[ figure ] %-18s in %+5.1f LUFS -> out %+6.2f LUFS\n", items[k].first.c_str(), level, got);
      ++count;
    }
  }
  // 12 items at two levels each give 24 runs.
  EXPECT_GE(count, 20);
  std::printf("[ figure ] %d items, largest deviation from %+.0f LUFS: %.2f LU\n", count, target, worst);
}

TEST(Loudness, QuietNoiseInAPauseDoesNotRaiseTheGain) {
  // Speech-like programme, then -60 dBFS noise: the gated AGC holds its gain,
  // so the noise at the output stays where it starts.
  Audio in = ShapedNoise(31, 0.5, 3, 0.2);
  in = Scaled(in, -23 - Loudness(in, 0, in.size()));
  Audio noise = PinkNoise(-60, 12, 32);
  const size_t start = in.size();
  in.l.insert(in.l.end(), noise.l.begin(), noise.l.end());
  in.r.insert(in.r.end(), noise.r.begin(), noise.r.end());
  Proc p(256);
  const Audio out = p.Run(in);
  auto rms = [&](double from_s, double to_s) {
    double s = 0;
    const size_t a = start + size_t(from_s * 48000), b = start + size_t(to_s * 48000);
    for (size_t i = a; i < b; ++i) s += out.l[i] * out.l[i];
    return 10 * std::log10(s / (b - a));
  };
  // Compares 1 to 2 s with 10 to 12 s into the noise; the later part may be at most 0.5 dB louder.
  const double early = rms(1, 2), late = rms(10, 12);
  std::printf("[ figure ] -60 dBFS noise after programme: %.2f dB at 1-2 s, %.2f dB at 10-12 s\n", early, late);
  EXPECT_LE(late - early, 0.5);
}

}  // namespace
