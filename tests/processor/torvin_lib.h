// The processing library as the tests see it: loaded from the build's bin
// folder, every export resolved, plus signal helpers and a reference
// true-peak meter.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "processor/torvin.h"

namespace mirlot::test {

struct TorvinLib {
#define TORVIN_FN(name) decltype(&::torvin_##name) name = nullptr;
#include "tests/processor/torvin_exports.inc"
#undef TORVIN_FN
  bool ok = false;
  std::string missing;
};

/// Loads build/bin/mirlot.torvin.qz.so once per process.
const TorvinLib& Lib();

/// Stereo planar audio.
struct Audio {
  std::vector<float> l, r;
  size_t size() const { return l.size(); }
  void resize(size_t n) { l.resize(n); r.resize(n); }
};

/// An instance created through the C interface, closed at the end.
class Proc {
 public:
  explicit Proc(int chunk = 256, const std::string& storage = "", const std::string& state = "");
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  void* handle() const { return inst_; }
  int chunk() const { return chunk_; }
  /// Runs `in` through in chunks (the tail padded with silence, cut off again).
  Audio Run(const Audio& in);
  /// One request through a host client; the answer parsed as JSON text.
  std::string Json(const std::string& request, int* save = nullptr);

 private:
  void* inst_ = nullptr;
  void* client_ = nullptr;
  int chunk_;
};

/// Highest absolute value of a 16x oversampled reconstruction (dB re full scale).
double TruePeakDb(const Audio& a, size_t from = 0);
double SamplePeak(const Audio& a, size_t from = 0);

Audio Sine(double freq, double db, double seconds, double phase = 0);
Audio PinkNoise(double db_rms, double seconds, unsigned seed);
Audio Scaled(Audio a, double db);

}  // namespace mirlot::test
