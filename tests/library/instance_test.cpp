/*
 * Drives instances of the fake processing library through the program's library layer. Each test
 * checks the outcome twice: once through the returned objects and once through the counters the
 * fake keeps, read back with ReadFakeRecord. A test loads a fake variant, makes parameters,
 * creates an instance from them, and then exercises web servers, raw JSON clients, audio chunks or
 * preset notices before closing. Counters such as live_instances, update_threads_running and
 * live_clients must return to zero after each Close or destruction, which is how leaked handles
 * and stray threads are detected. Some tests call from several threads to check that Close and
 * concurrent use do not interfere.
 */
#include "library/instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "library/library.h"
#include "tests/fakes/fakes.h"

namespace mirlot::library {
namespace {

using namespace std::chrono_literals;
using test::FakeLibrary;
using test::ReadFakeRecord;

// A failed load is recorded as a non-fatal failure naming the variant and the error text, and the
// empty value is still returned to the caller.
std::shared_ptr<ProcessLibrary> LoadFake(const char* variant) {
  auto lib = Load(LibraryConfig{"Torvin.QZ", FakeLibrary(variant), "torvin_", "torvin"});
  EXPECT_TRUE(lib) << variant << ": " << lib.error.Text();
  return lib.value;
}

// A library with one instance made from fresh parameters, as MainProcess does.
struct Fixture {
  // A frames value of 0 selects CreateInstance, and any other count selects CreateInstance2 with
  // that chunk size. The parameters are closed right after creation, and the instance outlives
  // them, as the lifecycle test checks through live_parameters.
  explicit Fixture(const char* variant, unsigned frames = 0) : lib(LoadFake(variant)), so(lib->GetLibraryPath()) {
    auto params = lib->NewParameters();
    EXPECT_TRUE(params);
    auto made = frames ? lib->CreateInstance2(*params.value, "/tmp/storage", 0, frames)
                       : lib->CreateInstance(*params.value, "/tmp/storage", 0);
    params.value->Close();
    EXPECT_TRUE(made) << made.error.Text();
    instance = std::move(made.value);
  }
  // lib must stay declared before so, because the initializer list fills so from
  // lib->GetLibraryPath(). Members are initialised in declaration order, not list order.
  std::shared_ptr<ProcessLibrary> lib;
  std::string so;
  std::unique_ptr<ProcessInstance> instance;
};

TEST(Instance, LifecycleFromParametersToClose) {
  auto lib = LoadFake("complete");
  const std::string so = lib->GetLibraryPath();
  auto params = lib->NewParameters();
  ASSERT_TRUE(params);
  auto bus = lib->NewBus();
  ASSERT_TRUE(bus);
  ProcessParameters& p = *params.value;
  p.Set("STATE_FILENAME", "instance1.state");
  EXPECT_EQ(p.Get("STATE_FILENAME"), "instance1.state");
  // A key that was never set reads back as an empty string, not as an error.
  EXPECT_EQ(p.Get("FILE_MODE"), "");
  p.SetBus(*bus.value);
  // SetBus hands the bus's native handle to the library, which the fake records as last_bus.
  EXPECT_EQ(ReadFakeRecord(so).last_bus, bus.value->Native());
  p.AddInitialMetadata("station", "Café FM");

  auto made = lib->CreateInstance2(p, "/tmp/storage", 0, 128);
  // Closing the parameters twice is allowed; the second Close does nothing.
  p.Close();
  p.Close();
  ASSERT_TRUE(made) << made.error.Text();
  ProcessInstance& inst = *made.value;
  auto record = ReadFakeRecord(so);
  // Once the parameters are closed, no parameter object is left in the library, while the one
  // instance and its single update thread stay alive.
  EXPECT_EQ(record.live_parameters, 0);
  EXPECT_EQ(record.live_instances, 1);
  EXPECT_EQ(record.update_threads_running, 1);
  EXPECT_EQ(record.last_init_chunk, 128);
  EXPECT_EQ(inst.GetChunkFrames(), 128u);
  // 123 is the delay the fake reports; the wrapper passes it through unchanged.
  EXPECT_EQ(inst.GetEstimatedDelay(), 123u);
  EXPECT_NE(inst.GetBufferIn(), nullptr);
  char value[64];
  // fake_Metadata reads the metadata back from the native instance. This shows the initial
  // metadata, including its non-ASCII "é", reached the library byte for byte.
  ASSERT_EQ(test::FakeHook<test::FakeMetadataFn>(so, "fake_Metadata")(inst.Native(), "station", value, 64), 0);
  EXPECT_STREQ(value, "Café FM");

  EXPECT_TRUE(inst.SaveState().Ok());
  // Setting "save" to "fail" makes the fake fail the next save, so the second SaveState returns
  // kErrFailed while the first one succeeded.
  EXPECT_TRUE(inst.SetMetadata("save", "fail").Ok());
  EXPECT_EQ(inst.SaveState(), kErrFailed);
  EXPECT_TRUE(inst.Terminate());

  // After Close the counters are back to zero and the handle is null. A second Close and Terminate
  // on the null handle then succeed without reaching the library.
  inst.Close();
  record = ReadFakeRecord(so);
  EXPECT_EQ(record.live_instances, 0);
  EXPECT_EQ(record.update_threads_running, 0);
  EXPECT_EQ(inst.Native(), nullptr);
  inst.Close();  // nothing left to do
  EXPECT_EQ(ReadFakeRecord(so).live_instances, 0);
  EXPECT_TRUE(inst.Terminate());  // null handle

  // Closing the bus twice leaves no bus alive and does not fail.
  bus.value->Close();
  bus.value->Close();
  EXPECT_EQ(ReadFakeRecord(so).live_buses, 0);
}

// An empty error means creation is expected to succeed with chunk_frames as the instance's chunk
// size.
struct ChunkCase {
  const char* variant;
  unsigned frames;
  std::string_view error;
  unsigned chunk_frames;  // GetChunkFrames of the instance made
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.variant << "_" << c.frames; }

class ChunkSize : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkSize, InitProcess3DecidesWhichSizesAreAccepted) {
  const ChunkCase& c = GetParam();
  auto lib = LoadFake(c.variant);
  auto params = lib->NewParameters();
  ASSERT_TRUE(params);
  auto made = lib->CreateInstance2(*params.value, "/tmp/storage", 0, c.frames);
  if (c.error.empty()) {
    ASSERT_TRUE(made) << made.error.Text();
    EXPECT_EQ(made.value->GetChunkFrames(), c.chunk_frames);
  } else {
    EXPECT_EQ(made.error, c.error);
  }
  // On failure the value is already null, so the reset does nothing. Either way the checks confirm
  // no instance or update thread is left behind.
  made.value.reset();
  EXPECT_EQ(ReadFakeRecord(lib->GetLibraryPath()).live_instances, 0);
  EXPECT_EQ(ReadFakeRecord(lib->GetLibraryPath()).update_threads_running, 0);
}

// The complete variant accepts 17, a size outside its 64/128/256 list, and rejects only 0. The
// no_init_process3 variant takes 64 but fails 128 with kErrUnsupportedChunk. Names come out as
// e.g. "complete_128".
INSTANTIATE_TEST_SUITE_P(Cases, ChunkSize,
                         ::testing::Values(ChunkCase{"complete", 128, "", 128}, ChunkCase{"complete", 17, "", 17},
                                           ChunkCase{"complete", 0, kErrFailed, 0},  // library returns null
                                           ChunkCase{"no_init_process3", 64, "", 64},
                                           ChunkCase{"no_init_process3", 128, kErrUnsupportedChunk, 0}),
                         [](const auto& info) {
                           return std::string(info.param.variant) + "_" + std::to_string(info.param.frames);
                         });

// The fake records the timeout the wrapper waits for readiness: 3000 ms normally, and 20000 ms
// when FILE_MODE is set. FILE_MODE is set only for the non-empty entry.
TEST(Instance, ReadyWaitIsLongerInFileMode) {
  auto lib = LoadFake("complete");
  for (const auto& [file_mode, wait_ms] : {std::pair{"", 3000}, std::pair{"1", 20000}}) {
    auto params = lib->NewParameters();
    ASSERT_TRUE(params);
    if (*file_mode) params.value->Set("FILE_MODE", file_mode);
    auto made = lib->CreateInstance(*params.value, "/tmp/storage", 0);
    ASSERT_TRUE(made);
    EXPECT_EQ(ReadFakeRecord(lib->GetLibraryPath()).last_wait_timeout_ms, wait_ms) << file_mode;
  }
}

// With a library that never signals readiness, CreateInstance waits out the 3 s and then tears
// down. It calls Terminate once, lets the update thread stop, frees the instance and returns
// kErrTimeout with a null value.
TEST(Instance, NeverReadyTimesOutAfterTearingDown) {
  auto lib = LoadFake("never_ready");
  auto params = lib->NewParameters();
  ASSERT_TRUE(params);
  const auto start = std::chrono::steady_clock::now();
  auto made = lib->CreateInstance(*params.value, "/tmp/storage", 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(made.error, kErrTimeout);
  EXPECT_EQ(made.value, nullptr);
  // The update thread has returned, the instance is gone, Terminate came first.
  auto record = ReadFakeRecord(lib->GetLibraryPath());
  EXPECT_EQ(record.update_threads_running, 0);
  EXPECT_EQ(record.live_instances, 0);
  EXPECT_EQ(record.terminate_calls, 1);
  EXPECT_GE(waited, 3s);  // the 3 s wait without "FILE_MODE", a lower bound only
}

TEST(Instance, WebServersAreListedStoppedAndClosed) {
  Fixture f("complete");
  ProcessInstance& inst = *f.instance;
  auto a = inst.Webserver(5000, 0);
  auto unbound = inst.Webserver(1, 0);   // the fake cannot bind port 1
  auto stubborn = inst.Webserver(2, 0);  // the fake refuses to stop port 2
  auto second = inst.Webserver(5001, 1);
  ASSERT_TRUE(a && unbound && stubborn && second);

  EXPECT_TRUE(a.value->Status().running);
  EXPECT_FALSE(a.value->Status().second);
  EXPECT_FALSE(unbound.value->Status().running);
  EXPECT_TRUE(second.value->Status().second);

  // 1 ns is 0 ms; the stopped server leaves the list, the others keep their order.
  ASSERT_TRUE(a.value->Stop(1ns).Ok());
  EXPECT_EQ(ReadFakeRecord(f.so).last_stop_timeout_ms, 0);
  using List = std::vector<std::shared_ptr<InstanceWebServer>>;
  EXPECT_EQ(inst.WebServers(), (List{unbound.value, stubborn.value, second.value}));
  // A stopped server reports Id -1 and is no longer running.
  EXPECT_EQ(a.value->Id(), -1);
  EXPECT_FALSE(a.value->Status().running);
  const int calls = ReadFakeRecord(f.so).stop_calls;
  // A second Stop on a stopped server returns success without calling the library, which the
  // unchanged stop_calls confirms.
  EXPECT_TRUE(a.value->Stop(1s).Ok());  // already stopped: nothing to do
  EXPECT_EQ(ReadFakeRecord(f.so).stop_calls, calls);

  // 1500 ms plus 999999 ns truncates to 1500 ms, since the remainder is under one millisecond. The
  // failed stop keeps stubborn listed, so three servers remain.
  EXPECT_EQ(stubborn.value->Stop(1500ms + 999999ns), kErrFailed);
  EXPECT_EQ(ReadFakeRecord(f.so).last_stop_timeout_ms, 1500);
  EXPECT_EQ(inst.WebServers().size(), 3u);

  // Close stops each listed server once, with 2 s.
  inst.Close();
  auto record = ReadFakeRecord(f.so);
  // The total is one failed stop of stubborn, plus three stops from Close for unbound, stubborn
  // and second. stubborn refuses again, so it is the only server still listed afterwards.
  EXPECT_EQ(record.stop_calls, calls + 1 + 3);
  EXPECT_EQ(record.last_stop_timeout_ms, 2000);
  EXPECT_EQ(inst.WebServers(), List{stubborn.value});
  EXPECT_EQ(record.live_instances, 0);
  // Once the instance is closed, a new Webserver fails rather than starting a server.
  EXPECT_EQ(inst.Webserver(5002, 0).error, kErrFailed);  // closed
}

// The webserver_fails variant reports kErrFailed and lists nothing. The no_webserver variant
// reports kErrMissingFunction for both the instance-level and the library-level Webserver. With
// the complete variant, a library-level server starts and stops, and the name "fail" makes it
// fail.
TEST(Instance, WebServerExportsDecideTheErrors) {
  Fixture fails("webserver_fails");
  EXPECT_EQ(fails.instance->Webserver(5000, 0).error, kErrFailed);
  EXPECT_TRUE(fails.instance->WebServers().empty());

  Fixture none("no_webserver");
  EXPECT_EQ(none.instance->Webserver(5000, 0).error, kErrMissingFunction);
  auto params = none.lib->NewParameters();
  ASSERT_TRUE(params);
  EXPECT_EQ(none.lib->Webserver(1, 2, "x", 3, *params.value).error, kErrMissingFunction);

  Fixture full("complete");
  auto full_params = full.lib->NewParameters();
  ASSERT_TRUE(full_params);
  auto server = full.lib->Webserver(5000, 0, "x", 3, *full_params.value);
  ASSERT_TRUE(server);
  EXPECT_TRUE(server.value->Status().running);
  EXPECT_TRUE(server.value->Stop(10ms).Ok());
  EXPECT_EQ(full.lib->Webserver(5000, 0, "fail", 3, *full_params.value).error, kErrFailed);
}

TEST(Instance, WebServerAndCloseFromTwoThreads) {
  Fixture f("complete");
  // errors is written only by the pages thread and read after join, so it needs no lock.
  std::vector<Error> errors;
  std::thread pages([&] {
    // Forty Webserver calls race with Close. Each either succeeds or fails with kErrFailed, and
    // even ports are stopped right away, which exercises Stop during Close as well.
    for (unsigned port = 6000; port < 6040; ++port) {
      auto s = f.instance->Webserver(port, 0);
      if (!s) {
        errors.push_back(s.error);
        continue;
      }
      if (port % 2 == 0) errors.push_back(s.value->Stop(1ms));
    }
  });
  f.instance->Close();
  pages.join();
  // After Close no server may be left running: a late Webserver fails.
  for (const Error& e : errors) EXPECT_TRUE(e.Ok() || e == kErrFailed) << e.Text();
  EXPECT_TRUE(f.instance->WebServers().empty());
}

struct JsonCase {
  const char* request;
  const char* answer;
  bool save;
};

TEST(RawClient, AnswersAndSaveFlag) {
  Fixture f("complete");
  auto client = f.instance->NewClient();
  ASSERT_TRUE(client);
  // The fake answers with "answer:" plus the request. Only flag=1 sets the save flag, and "null"
  // yields an empty answer that still counts as success.
  const JsonCase cases[] = {
      {"{\"cmd\":\"get\"}", "answer:{\"cmd\":\"get\"}", false},
      {"flag=1", "answer:flag=1", true},
      {"flag=0", "answer:flag=0", false},
      {"flag=2", "answer:flag=2", false},  // only exactly 1 asks for a save
      {"null", "", false},                 // no answer at all
  };
  for (const JsonCase& c : cases) {
    auto answer = client.value->ProcessJSONString(c.request);
    ASSERT_TRUE(answer) << c.request;
    EXPECT_EQ(answer.value.text, c.answer) << c.request;
    EXPECT_EQ(answer.value.save, c.save) << c.request;
  }
  EXPECT_EQ(ReadFakeRecord(f.so).live_clients, 1);
  // Close is repeatable. A closed client answers kErrFailed instead of reaching the library.
  client.value->Close();
  client.value->Close();
  EXPECT_EQ(ReadFakeRecord(f.so).live_clients, 0);
  EXPECT_EQ(client.value->ProcessJSONString("x").error, kErrFailed);
}

TEST(RawClient, ClientsOfOneInstanceOnSeveralThreads) {
  Fixture f("complete");
  std::vector<std::thread> threads;
  // Each thread counts into its own slot good[t], so no two threads write the same element.
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto client = f.instance->NewClient();
      if (!client) return;
      for (int i = 0; i < 200; ++i) {
        // i % 3 cycles through flag=0, 1, 2, so a save is expected exactly when the remainder is
        // 1, i.e. on 66 of the 200 requests.
        const std::string request = "flag=" + std::to_string(i % 3);
        auto a = client.value->ProcessJSONString(request);
        if (a && a.value.text == "answer:" + request && a.value.save == (i % 3 == 1)) ++good[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, std::vector<int>(4, 200));
  // Each client is destroyed when its thread's lambda returns, so none is alive after join.
  EXPECT_EQ(ReadFakeRecord(f.so).live_clients, 0);
}

TEST(Instance, ProcessAudioChunksThroughTheInstanceBuffers) {
  Fixture f("complete");
  // 64 * 2 * 4 = 512 bytes per chunk. The input is 1280 bytes, two and a half chunks.
  const std::size_t chunk = 64 * 2 * 4;
  std::vector<std::byte> input(chunk * 2 + chunk / 2);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::byte>(i * 7);
  std::size_t pos = 0;
  auto source = [&](std::span<std::byte> buffer) -> Result<std::size_t> {
    // Reads are capped at 100 bytes, so each 512-byte chunk is assembled from several short reads.
    const std::size_t n = std::min({buffer.size(), input.size() - pos, std::size_t{100}});  // short reads
    std::memcpy(buffer.data(), input.data() + pos, n);
    pos += n;
    return n;
  };
  std::vector<std::byte> output;
  auto sink = [&](std::span<const std::byte> bytes) {
    output.insert(output.end(), bytes.begin(), bytes.end());
    return Error();
  };
  ASSERT_TRUE(f.instance->ProcessAudio(source, sink).Ok());
  // The fake writes the complement; the partial last chunk was padded with zeros.
  ASSERT_EQ(output.size(), chunk * 3);
  for (std::size_t i = 0; i < output.size(); ++i) {
    const std::byte in = i < input.size() ? input[i] : std::byte{0};
    ASSERT_EQ(output[i], ~in) << i;
  }

  pos = 0;
  int writes = 0;
  auto failing_sink = [&](std::span<const std::byte>) {
    ++writes;
    return Error("disk full");
  };
  // The first chunk's write fails, and ProcessAudio stops there and returns the sink's error, so
  // the sink is called exactly once.
  EXPECT_EQ(f.instance->ProcessAudio(source, failing_sink), "disk full");
  EXPECT_EQ(writes, 1);

  auto failing_source = [](std::span<std::byte>) -> Result<std::size_t> { return Error("read error"); };
  EXPECT_EQ(f.instance->ProcessAudio(failing_source, sink), "read error");
}

TEST(Instance, PresetChangeReachesTheLibraryInUtf16) {
  Fixture f("complete");
  // The UTF-8 name is converted to UTF-16. "é", "☕" and each of "日本" take one unit, while "𝄞" lies
  // outside the Basic Multilingual Plane and takes a surrogate pair. The kind 7 passes through
  // unchanged.
  ASSERT_TRUE(f.instance->PresetManager_InformChange("Café ☕ 日本 𝄞", 7).Ok());
  auto record = ReadFakeRecord(f.so);
  EXPECT_EQ(std::u16string(record.last_inform_name), u"Café ☕ 日本 𝄞");
  EXPECT_EQ(record.last_inform_kind, 7);
}

}  // namespace
}  // namespace mirlot::library
