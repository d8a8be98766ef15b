// Cost of one stereo instance: throughput against a plain copy of the same
// buffers (ratio to real time), the 99.9th percentile of a 64-frame chunk
// against its period, and silence after loud material against music.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "processor/instance.h"

using namespace mirlot::torvin;

namespace {

constexpr int kRate = 48000;

// 60 s of programme: pink noise under phrase-like swells with short pauses.
const std::vector<float>& Programme() {
  static const std::vector<float> p = [] {
    std::vector<float> v(size_t(60) * kRate);
    std::mt19937 rng(5);
    std::normal_distribution<double> g;
    double b0 = 0, b1 = 0, b2 = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      const double w = g(rng);
      b0 = 0.99765 * b0 + w * 0.0990460;
      b1 = 0.96300 * b1 + w * 0.2965164;
      b2 = 0.57000 * b2 + w * 1.0526913;
      const double t = double(i) / kRate;
      const double env = std::fmod(t, 2.0) < 0.15 ? 0.01 : 0.1 * (1 + 0.7 * std::sin(2 * M_PI * 0.3 * t));
      v[i] = float((b0 + b1 + b2 + w * 0.1848) * env);
    }
    return v;
  }();
  return p;
}

std::shared_ptr<Instance> Make(int chunk) {
  return Instance::Create({std::filesystem::temp_directory_path(), "", std::make_shared<std::mutex>(), {}, chunk});
}

// Runs `frames` of programme (left = right shifted) through `fn` chunk by chunk.
template <class F>
void Stream(int chunk, size_t frames, F&& fn) {
  const auto& p = Programme();
  std::vector<float> l(chunk), r(chunk), ol(chunk), orr(chunk);
  const float* in[2] = {l.data(), r.data()};
  float* out[2] = {ol.data(), orr.data()};
  for (size_t pos = 0; pos + chunk <= frames; pos += chunk) {
    std::copy_n(p.begin() + (pos % (p.size() - chunk)), chunk, l.begin());
    std::copy_n(p.begin() + ((pos + 977) % (p.size() - chunk)), chunk, r.begin());
    fn(in, out);
  }
}

void BM_PlainCopy(benchmark::State& state) {
  const int chunk = int(state.range(0));
  for (auto _ : state) {
    Stream(chunk, Programme().size(), [&](const float* const* in, float* const* out) {
      std::memcpy(out[0], in[0], chunk * sizeof(float));
      std::memcpy(out[1], in[1], chunk * sizeof(float));
      benchmark::ClobberMemory();
    });
  }
  state.counters["x_realtime"] = benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Process(benchmark::State& state) {
  const int chunk = int(state.range(0));
  auto inst = Make(chunk);
  for (auto _ : state) {
    Stream(chunk, Programme().size(), [&](const float* const* in, float* const* out) {
      inst->ProcessPlanar(in, out);
      benchmark::ClobberMemory();
    });
  }
  state.counters["x_realtime"] = benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
}

// Every 64-frame chunk of 60 s timed alone; p99.9 as a share of its period.
void BM_Chunk64Percentile(benchmark::State& state) {
  auto inst = Make(64);
  std::vector<double> us;
  us.reserve(Programme().size() / 64 + 1);
  for (auto _ : state) {
    us.clear();
    Stream(64, Programme().size(), [&](const float* const* in, float* const* out) {
      const auto t0 = std::chrono::steady_clock::now();
      inst->ProcessPlanar(in, out);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    });
  }
  std::sort(us.begin(), us.end());
  const double p999 = us[size_t(us.size() * 0.999)], period = 64.0 * 1e6 / kRate;
  state.counters["p99.9_us"] = p999;
  state.counters["p99.9_of_period_pct"] = 100 * p999 / period;
  state.counters["median_us"] = us[us.size() / 2];
}

// Silence right after loud material (decaying filter states) against music.
void BM_SilenceAfterLoud(benchmark::State& state) {
  const bool silence = state.range(0) != 0;
  constexpr int chunk = 256;
  auto inst = Make(chunk);
  std::vector<float> z(chunk, 0.0f), ol(chunk), orr(chunk);
  float* out[2] = {ol.data(), orr.data()};
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<float> loud(chunk);
    for (int k = 0; k < 400; ++k) {  // ~2 s near full scale
      for (int i = 0; i < chunk; ++i) loud[i] = float(0.9 * std::sin(0.05 * (k * chunk + i)));
      const float* in[2] = {loud.data(), loud.data()};
      inst->ProcessPlanar(in, out);
    }
    state.ResumeTiming();
    if (silence) {
      const float* in[2] = {z.data(), z.data()};
      for (int k = 0; k < 1875; ++k) inst->ProcessPlanar(in, out);  // 10 s
    } else {
      Stream(chunk, size_t(10) * kRate, [&](const float* const* in, float* const* o) { inst->ProcessPlanar(in, o); });
    }
    seconds += 10;
  }
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_PlainCopy)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Process)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chunk64Percentile)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SilenceAfterLoud)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
