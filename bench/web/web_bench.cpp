// The channel's command rate and latency, one connection back to back and 50
// at once, next to a minimal Beast WebSocket echo server measured in the same
// run; the figures are printed as ratios to the echo.
//   bench_web            the benchmarks and the ratios
//   bench_web --serve    serves the program's pages on 127.0.0.1 until standard
//                        input closes (for wrk on the static files)
#include "tests/web/client.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "app/config.h"
#include "app/product.h"
#include "devices/main_process.h"
#include "devices/manager.h"
#include "library/library.h"
#include "parameters/parameters.h"
#include "web/server.h"

namespace mirlot::bench {
namespace {

using namespace mirlot::test;
namespace fs = std::filesystem;

constexpr int kConnections = 50;
const std::string kCommand = R"({"RefID":1,"Cmd":"GetAllParameters","Data":null})";

// A minimal echo server: one thread per connection, sync reads and writes.
class EchoServer {
 public:
  EchoServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    std::thread([this] {
      for (;;) {
        tcp::socket s(ioc_);
        beast::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        std::thread([s = std::move(s)]() mutable {
          websocket::stream<tcp::socket> ws(std::move(s));
          beast::error_code e;
          ws.accept(e);
          beast::flat_buffer b;
          while (!e) {
            ws.read(b, e);
            if (e) break;
            ws.text(ws.got_text());
            ws.write(b.data(), e);
            b.consume(b.size());
          }
        }).detach();
      }
    }).detach();  // serves until the process ends
  }
  unsigned Port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
};

// The program's parts behind the channel, on a private settings store.
struct Program {
  Program() {
    static const fs::path home = fs::temp_directory_path() / ("mirlot-bench-web-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(home);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("MIRLOT_MACHINE_REGISTRY", (home / "machine.db").c_str(), 1);
    library::LibraryConfig config = app::kTorvinLibrary;
    config.Library = std::string(MIRLOT_BIN_DIR) + "/mirlot.torvin.qz";
    auto loaded = library::Load(config);
    if (!loaded) {
      std::cerr << "processing library: " << loaded.error.Text() << "\n";
      std::exit(1);
    }
    lib = loaded.value;
    product = std::make_unique<app::Process_Torvin>(lib);
    main = std::make_unique<devices::MainProcess>(lib);
    manager = std::make_unique<devices::DriverDeviceManager>(*product, product.get(), *main);
    params = std::make_unique<parameters::ParametersManager>(product->GetShortName());
    cfg = app::Config{app::kProductName, product->GetTitle(), "", product.get(), app::kLogName, app::kVersion};
    auto l = web::Listener::Listen("127.0.0.1:0");
    auto s = web::runServer(std::move(l.value), false, {"127.0.0.1"},
                            web::Services{&cfg, main.get(), manager.get(), params.get(), &json, nullptr, nullptr});
    if (!s) {
      std::cerr << "server: " << s.error.Text() << "\n";
      std::exit(1);
    }
    server = std::move(s.value);
  }
  unsigned Port() const { return static_cast<unsigned>(std::stoul(server->Address().substr(10))); }

  std::shared_ptr<library::ProcessLibrary> lib;
  std::unique_ptr<app::Process_Torvin> product;
  std::unique_ptr<devices::MainProcess> main;
  std::unique_ptr<devices::DriverDeviceManager> manager;
  std::unique_ptr<parameters::ParametersManager> params;
  web::ProductJSONServer json;
  app::Config cfg;
  std::unique_ptr<web::ServerHandler> server;
};

Program& TheProgram() {
  static Program p;
  return p;
}
EchoServer& TheEcho() {
  static EchoServer e;
  return e;
}

// Rates by benchmark name, for the ratios at the end.
std::map<std::string, double> g_rate, g_p99;

void OneConnection(benchmark::State& state, unsigned port, const char* name) {
  WsClient c;
  if (c.Connect(port)) state.SkipWithError("connect");
  for (auto _ : state) {
    auto m = c.Ask(kCommand);
    if (!m) state.SkipWithError("closed");
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  g_rate[name] = 0;  // filled from the counters by the reporter
}

void ManyConnections(benchmark::State& state, unsigned port, const char* name) {
  const int perConnection = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(kConnections);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<WsClient>());
      if (clients.back()->Connect(port)) state.SkipWithError("connect");
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] {
        lat[i].reserve(perConnection);
        for (int k = 0; k < perConnection; ++k) {
          const auto t0 = std::chrono::steady_clock::now();
          if (!clients[i]->Ask(kCommand)) return;
          lat[i].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const double rate = all.size() / secs;
    const double p50 = all.empty() ? 0 : all[all.size() / 2];
    const double p99 = all.empty() ? 0 : all[all.size() * 99 / 100];
    state.counters["msgs_per_s"] = rate;
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    g_rate[name] = rate;
    g_p99[name] = p99;
  }
}

void BM_Echo1(benchmark::State& s) { OneConnection(s, TheEcho().Port(), "echo1"); }
void BM_Channel1(benchmark::State& s) { OneConnection(s, TheProgram().Port(), "channel1"); }
void BM_Echo50(benchmark::State& s) { ManyConnections(s, TheEcho().Port(), "echo50"); }
void BM_Channel50(benchmark::State& s) { ManyConnections(s, TheProgram().Port(), "channel50"); }
BENCHMARK(BM_Echo1)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Channel1)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Echo50)->Arg(2000)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Channel50)->Arg(2000)->Iterations(1)->UseRealTime();

// Keeps the one-connection rates for the ratio lines.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string n = r.benchmark_name();
      const double rate = 1e9 / r.GetAdjustedRealTime();  // per-iteration real time, in ns
      if (n.starts_with("BM_Echo1")) g_rate["echo1"] = rate;
      if (n.starts_with("BM_Channel1")) g_rate["channel1"] = rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

int Serve() {
  Program& p = TheProgram();
  std::cout << "http://" << p.server->Address() << "/" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  p.server->Close();
  return 0;
}

}  // namespace
}  // namespace mirlot::bench

int main(int argc, char** argv) {
  using namespace mirlot::bench;
  if (argc > 1 && std::string(argv[1]) == "--serve") return Serve();
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [](const char* a, const char* b) { return g_rate[b] > 0 ? g_rate[a] / g_rate[b] : 0.0; };
  std::printf("\nchannel / echo, 1 connection:   %.0f / %.0f msgs/s = %.2f\n", g_rate["channel1"], g_rate["echo1"],
              ratio("channel1", "echo1"));
  std::printf("channel / echo, 50 connections: %.0f / %.0f msgs/s = %.2f (p99 %.0f us vs %.0f us)\n",
              g_rate["channel50"], g_rate["echo50"], ratio("channel50", "echo50"), g_p99["channel50"],
              g_p99["echo50"]);
  benchmark::Shutdown();
  return 0;
}
