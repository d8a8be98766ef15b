// Host overhead and the comparison with a plain JACK client.
//
//   build/bench/bench_asio [--benchmark_filter=...]
//   MIRLOT_BENCH_SECONDS=60 (default) sets the length of every run.
//
// HostOverhead/F: 6 stereo pass-through instances on a 16x16 virtual card,
// switches paced at the buffer period of F frames by a real-time thread;
// counters: mean and 99.9th-percentile switch time as fractions of the period.
// JackPlain/F and JackHost/F: on a private `jackd -d dummy` at F frames, a
// plain client copying 12 ports through (the baseline) and the host through
// the JACK driver with the same 6 instances; counters: the server's DSP load
// (median of samples every 100 ms, percent), xruns, and the mean graph time of
// the client's cycle as a fraction of the period.
#include <benchmark/benchmark.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "drivers/jack/jack_driver.h"
#include "platform/thread.h"
#include "tests/asio/rig.h"
#include "tests/drivers/jack_server.h"

namespace {

using namespace mirlot;
using Clock = std::chrono::steady_clock;

// Unset means 60; a non-numeric value reads as 0.
double Seconds() {
  const char* s = std::getenv("MIRLOT_BENCH_SECONDS");
  return s ? std::atof(s) : 60.0;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// For 6 pairs of two, passes 2i+j, so the values 0 to 11 are each used once; pair (3,1) gets 7.
void Route6Stereo(CDriver* host) {
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 2; ++j) ChangeInput(host, i, j, i * 2 + j);
}

// Each iteration builds a fresh rig and pumps it from this thread, one switch at a time, timing
// each pump in nanoseconds.
void HostOverhead(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  auto s = test::ManualCard(16, frames, ASIOSTInt32LSB);
  for (auto _ : state) {
    test::Rig rig(s, 6, static_cast<uint32_t>(frames));
    Route6Stereo(rig.host);
    StartDriver(rig.host, static_cast<uint32_t>(frames));
    // Raised after the driver is started; a refusal is ignored.
    platform::SetRealtimePriority();
    // At 256 frames the period is 5,333,333 ns, and 60 s gives 60·48000/256 = 11250 switches.
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * frames / 48000));
    const size_t switches = static_cast<size_t>(Seconds() * 48000 / frames);
    std::vector<double> took(switches);
    // Deadlines are absolute, so a late switch does not shift the times of the ones after it.
    auto next = Clock::now();
    for (size_t i = 0; i < switches; ++i) {
      next += period;
      std::this_thread::sleep_until(next);
      const auto t0 = Clock::now();
      rig.card->Pump(1);
      took[i] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    double mean = 0;
    for (double t : took) mean += t;
    mean /= static_cast<double>(switches);
    // Every counter is a fraction of the period; 1.0 means a switch took a whole period.
    const double p = static_cast<double>(period.count());
    state.counters["mean_of_period"] = mean / p;
    state.counters["median_of_period"] = Percentile(took, 0.5) / p;
    state.counters["p99_of_period"] = Percentile(took, 0.99) / p;
    state.counters["p999_of_period"] = Percentile(took, 0.999) / p;
    state.counters["max_of_period"] = Percentile(took, 1.0) / p;
    state.counters["switches"] = static_cast<double>(switches);
    // The index of the slowest switch, counting from the first pumped one.
    state.counters["slowest_at"] = static_cast<double>(std::max_element(took.begin(), took.end()) - took.begin());
  }
}

// Watches the server: its DSP load and its xruns.
class Monitor {
 public:
  // Attaches to the named server without starting one. When that fails, client_ stays null,
  // MedianLoad returns 0 and xruns stays 0. The xrun callback counts on JACK's thread, hence the
  // atomic.
  explicit Monitor(const std::string& server) {
    client_ = jack_client_open("mirlot-monitor", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                               nullptr, server.c_str());
    if (!client_) return;
    jack_set_xrun_callback(
        client_, [](void* arg) { static_cast<Monitor*>(arg)->xruns_++; return 0; }, this);
    jack_activate(client_);
  }
  ~Monitor() {
    if (client_) jack_client_close(client_);
  }
  /// Samples the load every 100 ms for `seconds`; returns the median.
  double MedianLoad(double seconds) {
    // One sample after each 100 ms sleep, about 600 samples for 60 s.
    std::vector<double> load;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (client_) load.push_back(jack_cpu_load(client_));
    }
    return Percentile(load, 0.5);
  }
  int xruns() const { return xruns_.load(); }

 private:
  jack_client_t* client_ = nullptr;
  std::atomic<int> xruns_{0};
};

// The peer a user would pick instead: one process callback copying 12 ports.
struct PlainClient {
  jack_client_t* client = nullptr;
  std::vector<jack_port_t*> in, out;
  std::vector<double> took;
  std::atomic<size_t> cycles{0};

  // 2^22 slots are allocated up front so Process never allocates. At 64 frames and 48000 Hz, 60 s
  // is 45000 cycles, far below that. Cycles beyond the slots are counted but not timed.
  explicit PlainClient(const std::string& server) : took(1 << 22) {
    client = jack_client_open("mirlot-plain", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                              nullptr, server.c_str());
    if (!client) return;
    for (int i = 0; i < 12; ++i) {
      in.push_back(jack_port_register(client, ("in_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                      JackPortIsInput, 0));
      out.push_back(jack_port_register(client, ("out_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                       JackPortIsOutput, 0));
    }
    jack_set_process_callback(client, Process, this);
    jack_activate(client);
    // Connects capture_N to in_N and out_N to playback_N one to one, after activation.
    for (int i = 0; i < 12; ++i) {
      jack_connect(client, ("system:capture_" + std::to_string(i + 1)).c_str(), jack_port_name(in[i]));
      jack_connect(client, jack_port_name(out[i]), ("system:playback_" + std::to_string(i + 1)).c_str());
    }
  }
  ~PlainClient() {
    if (client) jack_client_close(client);
  }
  static int Process(jack_nframes_t n, void* arg) {
    auto* c = static_cast<PlainClient*>(arg);
    const auto t0 = Clock::now();
    for (size_t i = 0; i < c->in.size(); ++i)
      std::memcpy(jack_port_get_buffer(c->out[i], n), jack_port_get_buffer(c->in[i], n), n * sizeof(float));
    // fetch_add gives every cycle its own slot.
    const size_t k = c->cycles.fetch_add(1);
    if (k < c->took.size()) c->took[k] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    return 0;
  }
  double MeanNs() const {
    // Averages only the cycles that got a slot.
    const size_t n = std::min(cycles.load(), took.size());
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += took[i];
    return n ? sum / static_cast<double>(n) : 0;
  }
};

// Each iteration runs a private server at 48000 Hz and F frames. The run is skipped with an error
// when jackd is missing or does not start.
void JackRun(benchmark::State& state, bool host) {
  const int frames = static_cast<int>(state.range(0));
  if (!test::JackServer::Available()) {
    state.SkipWithError("jackd is not installed");
    return;
  }
  for (auto _ : state) {
    test::JackServer server(48000, frames);
    if (!server.ok()) {
      state.SkipWithError("jackd did not start");
      return;
    }
    Monitor monitor(server.name());
    const double period = 1e9 * frames / 48000;
    if (host) {
      drivers::jack::Settings js;
      js.serverName = server.name();
      js.inputs = js.outputs = 12;
      AsioDriver* d = drivers::jack::CreateDriver(js);
      CDriver* h = LoadDriverObject(d, "JACK", nullptr, 1, reinterpret_cast<void*>(&ProcessAudio_Planar),
                                    reinterpret_cast<void*>(&AudioConvertFrom),
                                    reinterpret_cast<void*>(&AudioConvertTo));
      ConfigureDriver(h, 48000, 2, 2);
      // The instances are handed over by pointer and outlive the host, because FreeDriver runs
      // before the vector leaves scope.
      std::vector<test::FakeInstance> instances(6);
      for (auto& f : instances) {
        f.frames = frames;
        AddInstance(h, &f);
      }
      Route6Stereo(h);
      StartDriver(h, static_cast<uint32_t>(frames));
      // Xruns are counted from here, so any during start-up are left out.
      const int xruns0 = monitor.xruns();
      state.counters["dsp_load_median"] = monitor.MedianLoad(Seconds());
      state.counters["xruns"] = monitor.xruns() - xruns0;
      double stats[6];
      GetComputeStats_ms(h, stats);
      // stats[2] is the average in ms; times 1e6 gives ns. For example, 0.5 ms at 256 frames is
      // 500000/5333333, about 0.094 of the period.
      state.counters["graph_of_period"] = stats[2] * 1e6 / period;
      FreeDriver(h);
    } else {
      PlainClient plain(server.name());
      const int xruns0 = monitor.xruns();
      state.counters["dsp_load_median"] = monitor.MedianLoad(Seconds());
      state.counters["xruns"] = monitor.xruns() - xruns0;
      state.counters["graph_of_period"] = plain.MeanNs() / period;
    }
  }
}

void JackPlain(benchmark::State& state) { JackRun(state, false); }
void JackHost(benchmark::State& state) { JackRun(state, true); }

// One iteration per buffer size; its length comes from Seconds, not from the framework.
BENCHMARK(HostOverhead)->Arg(256)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(JackPlain)->Arg(256)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(JackHost)->Arg(256)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
