// The host's own library loading drives the processing library end to end:
// load, log through the host's logger, create an instance (update thread
// ready), process audio through the native address, commands, web server,
// state, close.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "library/instance.h"
#include "library/library.h"
#include "tests/support/support.h"

using namespace mirlot;
using Json = nlohmann::json;

namespace {

struct Lines final : logging::LibraryLogger {
  std::mutex mu;
  std::vector<std::string> lines;
  void Log(int severity, std::string_view message) override {
    std::lock_guard g(mu);
    lines.push_back(std::to_string(severity) + " " + std::string(message));
  }
};

TEST(EndToEnd, TheHostDrivesTheLibrary) {
  test::TempDir dir;
  auto loaded = library::Load({"Torvin.QZ", (test::BinDir() / "mirlot.torvin.qz").string(), "torvin_", "torvin"});
  ASSERT_TRUE(loaded) << loaded.error.Text();
  auto lib = loaded.value;
  EXPECT_TRUE(lib->HasWebServer());
  EXPECT_EQ(lib->GetPossibleChunkSizeInFrames(), (std::vector<unsigned>{32, 64, 128, 256, 512, 1024}));
  Lines log;
  lib->RegisterLogger(&log);
  lib->SetLogSeverity(5);

  auto params = lib->NewParameters();
  ASSERT_TRUE(params);
  params.value->Set("STATE_FILENAME", "INSTANCE#0001.json");
  auto created = lib->CreateInstance2(*params.value, dir.path().string(), 0, 64);
  params.value->Close();
  ASSERT_TRUE(created) << created.error.Text();
  auto& inst = *created.value;
  EXPECT_EQ(inst.GetChunkFrames(), 64u);
  {
    std::lock_guard g(log.mu);
    EXPECT_EQ(log.lines, std::vector<std::string>{"5 instance created, 64 frames per chunk"});
  }

  // Audio through the address the host hands to its audio core.
  using Planar = int (*)(void*, const float* const*, float* const*);
  auto process = reinterpret_cast<Planar>(lib->GetProcessAudio_Planar_Native());
  std::vector<float> l(64), r(64), ol(64), orr(64);
  const float* in[2] = {l.data(), r.data()};
  float* out[2] = {ol.data(), orr.data()};
  for (int k = 0; k < 750; ++k) {  // 1 s of a 1 kHz tone at -20 dBFS
    for (int i = 0; i < 64; ++i) l[i] = r[i] = 0.1f * std::sin(2 * M_PI * 1000 * (k * 64 + i) / 48000.0);
    process(inst.Native(), in, out);
  }

  auto client = inst.NewClient();
  ASSERT_TRUE(client);
  // The update thread turns the audio into meter readings.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  double input_peak = -100;
  while (input_peak < -21 && std::chrono::steady_clock::now() < end) {
    auto a = client.value->ProcessJSONString(R"({"get":{"vu":{"in":{"vu":{"pk":null}}}}})");
    ASSERT_TRUE(a);
    input_peak = Json::parse(a.value.text)["get"]["vu"]["in"]["vu"]["pk"][0].get<double>();
    std::this_thread::yield();
  }
  EXPECT_NEAR(input_peak, -20, 0.5);
  auto saved = client.value->ProcessJSONString(R"({"set":{"processorname":"On air"}})");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved.value.save);
  EXPECT_TRUE(inst.SaveState().Ok());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "INSTANCE#0001.json"));

  unsigned port;
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::tcp::v4(), 0});
    port = a.local_endpoint().port();
  }
  auto server = inst.Webserver(port, 0);
  ASSERT_TRUE(server);
  EXPECT_TRUE(server.value->Status().running);
  client.value->Close();
  inst.Close();  // stops the server and the update thread
  EXPECT_FALSE(server.value->Status().running);
  lib->RegisterLogger(nullptr);
  lib->Close();
}

}  // namespace
