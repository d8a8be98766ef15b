/*
 * Loads the processing library once per process and resolves every listed export into a TorvinLib
 * table, then builds test tools on top of it. Proc owns one instance and one client: Run feeds
 * stereo audio to the library in chunks of its chunk size, and Json sends one request through the
 * client and frees the answer. Sine, PinkNoise and Scaled make 48 kHz test signals, and TruePeakDb
 * measures them with one shared 16-phase windowed-sinc filter that is built on first use.
 */
#include "tests/processor/torvin_lib.h"

#include <algorithm>
#include <random>

#include "platform/dynlib.h"
#include "tests/support/support.h"

namespace mirlot::test {

const TorvinLib& Lib() {
  // The static initialiser runs once, even when several threads call this. If the library does not
  // open, `ok` stays false with an empty `missing` list.
  static const TorvinLib lib = [] {
    TorvinLib l;
    auto dl = platform::OpenLibrary((BinDir() / "mirlot.torvin.qz.so").string());
    if (!dl.handle) return l;
// For each export, looks up "torvin_" plus its name and records every name that is missing; `ok`
// is true only when none are.
#define TORVIN_FN(name)                                                                   \
  l.name = reinterpret_cast<decltype(l.name)>(platform::LibrarySymbol(dl, "torvin_" #name)); \
  if (!l.name) l.missing += " " #name;
#include "tests/processor/torvin_exports.inc"
#undef TORVIN_FN
    l.ok = l.missing.empty();
    return l;
  }();
  return lib;
}

Proc::Proc(int chunk, const std::string& storage, const std::string& state) : chunk_(chunk) {
  const auto& L = Lib();
  void* params = L.NewParameters();
  if (!state.empty()) L.SetParameter(params, "STATE_FILENAME", state.c_str());
  // An empty storage argument is replaced by a fixed path rather than an empty string. A client is
  // opened only when the instance was created, and the destructor checks both handles.
  inst_ = L.InitProcess3(storage.empty() ? "/nonexistent-torvin-storage" : storage.c_str(), params, chunk);
  L.FreeParameters(params);
  if (inst_) client_ = L.NewClient(inst_);
}

Proc::~Proc() {
  if (client_) Lib().DeleteClient(client_);
  if (inst_) Lib().ExitProcess(inst_);
}

Audio Proc::Run(const Audio& in) {
  Audio out;
  out.resize(in.size());
  std::vector<float> bl(chunk_), br(chunk_), ol(chunk_), orr(chunk_);
  for (size_t pos = 0; pos < in.size(); pos += chunk_) {
    // The last chunk may be short: for 600 samples at 256, the chunks start at 0, 256 and 512, and
    // the last holds 88 samples followed by 168 zeros. Only those 88 output samples are copied
    // back.
    const size_t n = std::min<size_t>(chunk_, in.size() - pos);
    std::fill(bl.begin(), bl.end(), 0.f);
    std::fill(br.begin(), br.end(), 0.f);
    std::copy_n(in.l.begin() + pos, n, bl.begin());
    std::copy_n(in.r.begin() + pos, n, br.begin());
    const float* ip[2] = {bl.data(), br.data()};
    float* op[2] = {ol.data(), orr.data()};
    Lib().ProcessAudio_Planar(inst_, ip, op);
    std::copy_n(ol.begin(), n, out.l.begin() + pos);
    std::copy_n(orr.begin(), n, out.r.begin() + pos);
  }
  return out;
}

std::string Proc::Json(const std::string& request, int* save) {
  int flag = 0;
  char* a = Lib().ProcessJson(client_, request.c_str(), &flag);
  std::string out = a ? a : "";
  Lib().FreeJsonAnswer(a);
  // The flag is copied out only when the caller asked for it; a null answer becomes an empty
  // string.
  if (save) *save = flag;
  return out;
}

namespace {

// 16x reconstruction filter: a long Kaiser-windowed sinc (64 taps per phase).
struct Reference {
  static constexpr int kUp = 16, kTaps = 64;
  std::vector<double> h[kUp];
  Reference() {
    const int len = kUp * kTaps;
    // Modified Bessel function of order zero, summed as its power series over 39 terms.
    auto i0 = [](double z) {
      double s = 1, t = 1;
      for (int k = 1; k < 40; ++k) {
        t *= (z / (2 * k)) * (z / (2 * k));
        s += t;
      }
      return s;
    };
    for (int p = 0; p < kUp; ++p) {
      for (int k = 0; k < kTaps; ++k) {
        // t is the tap's distance from the centre in input samples: for p=0, k=32, t =
        // (512-512)/16 = 0, which takes the sinc's value 1. x spans -1 to just under 1 and shapes
        // a Kaiser window with beta 10.
        const double t = (kUp * k + p - len / 2.0) / kUp;
        const double x = (kUp * k + p - len / 2.0) / (len / 2.0);
        const double w = i0(10.0 * std::sqrt(std::max(0.0, 1 - x * x))) / i0(10.0);
        h[p].push_back((t == 0 ? 1 : std::sin(M_PI * t) / (M_PI * t)) * w);
      }
    }
  }
};

}  // namespace

double TruePeakDb(const Audio& a, size_t from) {
  static const Reference ref;
  double peak = 0;
  for (const auto* ch : {&a.l, &a.r}) {
    const auto& x = *ch;
    // Starting 64 samples past `from` keeps every x[n-k] inside the signal; silence gives a peak
    // floored at 1e-12, which is -240 dB.
    for (size_t n = from + Reference::kTaps; n < x.size(); ++n) {
      for (int p = 0; p < Reference::kUp; ++p) {
        double acc = 0;
        const auto& h = ref.h[p];
        for (int k = 0; k < Reference::kTaps; ++k) acc += h[k] * x[n - k];
        peak = std::max(peak, std::fabs(acc));
      }
    }
  }
  return 20 * std::log10(std::max(peak, 1e-12));
}

double SamplePeak(const Audio& a, size_t from) {
  double peak = 0;
  for (size_t i = from; i < a.size(); ++i) peak = std::max({peak, double(std::fabs(a.l[i])), double(std::fabs(a.r[i]))});
  return peak;
}

Audio Sine(double freq, double db, double seconds, double phase) {
  Audio a;
  a.resize(size_t(seconds * 48000));
  const double amp = std::pow(10.0, db / 20);
  for (size_t i = 0; i < a.size(); ++i) a.l[i] = a.r[i] = float(amp * std::sin(2 * M_PI * freq * i / 48000.0 + phase));
  return a;
}

Audio PinkNoise(double db_rms, double seconds, unsigned seed) {
  // Paul Kellet's economy filter on white noise.
  std::mt19937 rng(seed);
  std::normal_distribution<double> g;
  Audio a;
  a.resize(size_t(seconds * 48000));
  for (auto* ch : {&a.l, &a.r}) {
    double b0 = 0, b1 = 0, b2 = 0;
    for (auto& s : *ch) {
      const double w = g(rng);
      b0 = 0.99765 * b0 + w * 0.0990460;
      b1 = 0.96300 * b1 + w * 0.2965164;
      b2 = 0.57000 * b2 + w * 1.0526913;
      s = float(b0 + b1 + b2 + w * 0.1848);
    }
  }
  double ms = 0;
  for (size_t i = 0; i < a.size(); ++i) ms += a.l[i] * a.l[i];
  ms /= a.size();
  // Only the left channel's mean square is measured, and both channels get the same gain: at
  // ms=0.01 (-20 dB) and a target of -20 dB, the gain is 0 dB.
  return Scaled(a, db_rms - 10 * std::log10(ms));
}

Audio Scaled(Audio a, double db) {
  const float g = float(std::pow(10.0, db / 20));
  for (size_t i = 0; i < a.size(); ++i) {
    a.l[i] *= g;
    a.r[i] *= g;
  }
  return a;
}

}  // namespace mirlot::test
