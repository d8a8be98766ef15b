// Test peer for the page tests: real processing instances of the library,
// each with its own web server on a free loopback port, fed with a sine
// whose level swings so that the meters move. Prints one JSON line
// {"ports":[...]} when ready and runs until its standard input closes.
//
//   instance_server INSTANCES STORAGE_DIR [USER PASSWORD UNLOGGED_RIGHTS]
#include <utility>

#include <boost/asio.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/processor/torvin_lib.h"

namespace {

namespace asio = boost::asio;

unsigned FreePort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mirlot::test;
  if (argc != 3 && argc != 6) {
    std::cerr << "usage: instance_server INSTANCES STORAGE_DIR [USER PASSWORD UNLOGGED_RIGHTS]\n";
    return 2;
  }
  const auto& L = Lib();
  if (!L.ok) {
    std::cerr << "library: " << L.missing << "\n";
    return 1;
  }
  const int n = std::stoi(argv[1]);
  std::vector<std::unique_ptr<Proc>> procs;
  std::vector<int64_t> servers;
  std::vector<std::thread> updates;
  std::string ports;
  for (int i = 0; i < n; ++i) {
    procs.push_back(std::make_unique<Proc>(256, argv[2]));
    Proc& p = *procs.back();
    p.Json("{\"set\":{\"processorname\":\"Studio " + std::to_string(i + 1) + "\"}}");
    if (argc == 6) {
      p.Json("{\"_auth\":{\"init\":{\"setup_account\":{\"user\":" + Quoted(argv[3]) + ",\"secret_clear\":" +
             Quoted(argv[4]) + "},\"setup_is_admin\":true}}}");
      p.Json("{\"_auth\":{\"init\":{\"unlogged_access\":" + Quoted(argv[5]) + "}}}");
    }
    const unsigned port = FreePort();
    servers.push_back(L.Webserver(port, 0, p.handle()));
    updates.emplace_back([&L, h = p.handle()] { L.StartUpdateThread(h, 50); });
    ports += (i ? "," : "") + std::to_string(port);
  }

  // Audio at its real pace: a 1 kHz tone whose level swings between -40 and
  // -6 dBFS over four seconds.
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    const int chunk = procs.empty() ? 256 : procs.front()->chunk();
    const double rate = 48000;
    Audio in;
    in.resize(chunk);
    double t = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      for (int k = 0; k < chunk; ++k, t += 1 / rate) {
        const double db = -23 + 17 * std::sin(2 * M_PI * t / 4);
        const float v = static_cast<float>(std::pow(10, db / 20) * std::sin(2 * M_PI * 1000 * t));
        in.l[k] = v;
        in.r[k] = v * 0.7f;
      }
      for (auto& p : procs) p->Run(in);
      next += std::chrono::microseconds(static_cast<int64_t>(chunk * 1e6 / rate));
      std::this_thread::sleep_until(next);
    }
  });

  std::printf("{\"ports\":[%s]}\n", ports.c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  stop = true;
  audio.join();
  for (auto& p : procs) L.StopUpdateThread(p->handle());
  for (auto& u : updates) u.join();
  for (int64_t id : servers) L.Webserver_Stop(id, 2000);
  procs.clear();
  return 0;
}
