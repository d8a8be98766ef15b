// The virtual and JACK drivers on their own and through the binding.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <thread>

#include "asio/asio.h"
#include "drivers/virtual/samples.h"
#include "drivers/virtual/virtual.h"
#include "drivers/virtual/wav.h"
#include "platform/registry.h"
#include "tests/asio/fake_library.h"
#include "tests/drivers/jack_server.h"
#include "tests/support/support.h"

namespace mirlot::test {
namespace {

namespace reg = platform::registry;
namespace virt = drivers::virt;

// The private machine hive of this process, with the shipped drivers.
const TempDir& Hive() {
  // The directory is built once per process by a function-local static and is never deleted.
  // setenv points this process at the database. The register script gets the same path through its
  // own environment, with the parent of the binary directory as its argument.
  static TempDir* dir = [] {
    auto* d = new TempDir();
    const std::string db = (d->path() / "machine.db").string();
    ::setenv("MIRLOT_MACHINE_REGISTRY", db.c_str(), 1);
    auto r = RunProcess({(SourceDir() / "scripts/register-drivers").string(), BinDir().parent_path().string()},
                        {"MIRLOT_MACHINE_REGISTRY=" + db});
    // A failing script marks the current test failed but still returns the directory, so later
    // tests run against a possibly empty hive.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return d;
  }();
  return *dir;
}

// Makes sure the hive exists, then creates or opens software\asio\<name> with full access. Tests
// set values through the returned key, and ReadSettings then looks the entry up by the same name.
reg::Key Entry(const std::string& name) {
  Hive();
  auto k = reg::CreateKey(reg::Hive::LocalMachine, "software\\asio\\" + name, reg::kKeyAll);
  EXPECT_TRUE(k) << k.error.Text();
  return std::move(k.value.key);
}

// Entries may be separated by commas, semicolons or blanks; the third case mixes all three and
// yields 7 faults. The refused cases cover a message without a time, an unknown message, a zero
// rate, a channel without an in or out prefix, a time on an init fault and an unknown kind.
TEST(VirtualDriver, FaultLists) {
  struct Case {
    const char* text;
    size_t count;  // 0 with ok false: refused
    bool ok;
  } cases[] = {
      {"", 0, true},
      {"init:-999", 1, true},
      {"message:reset@5s, message:overload@2.5s; rate:44100@3s noname:in3 noname:out0 mixed:in start:-997", 7, true},
      {"init:abc", 0, false},
      {"message:reset", 0, false},
      {"message:explode@1s", 0, false},
      {"rate:0@1s", 0, false},
      {"noname:x3", 0, false},
      {"mixed:both", 0, false},
      {"init:-999@1s", 0, false},
      {"unknown", 0, false},
  };
  for (const Case& c : cases) {
    auto r = virt::ParseFaults(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r.value.size(), c.count) << c.text;
    }
  }
  // Faults keep the order of the text: index 0 is the overload message at 2.5 s, index 1 the
  // nameless input channel 3.
  auto r = virt::ParseFaults("message:overload@2.5s noname:in3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value[0].value, kAsioOverload);
  EXPECT_DOUBLE_EQ(r.value[0].at, 2.5);
  EXPECT_TRUE(r.value[1].input);
  EXPECT_EQ(r.value[1].channel, 3);
}

TEST(VirtualDriver, SettingsFromTheRegistry) {
  {
    // The test sets no values on this key, so everything it checks comes from defaults.
    reg::Key k = Entry("Defaults");
    auto s = virt::ReadSettings("Defaults");
    ASSERT_TRUE(s) << s.error.Text();
    EXPECT_EQ(s.value.inputs, 8);
    EXPECT_EQ(s.value.outputType, ASIOSTInt32LSB);
    EXPECT_EQ(s.value.bufferSize, 256);
    EXPECT_EQ(s.value.clock, virt::Clock::Realtime);
  }
  {
    reg::Key k = Entry("Set");
    k.SetDword("Inputs", 16);
    k.SetDword("SampleType", ASIOSTInt24MSB);
    k.SetDword("BufferSize", 64);
    k.SetString("SampleRates", "44100|96000");
    k.SetString("Clock", "freewheel");
    k.SetString("Fault", "noname:in3");
    auto s = virt::ReadSettings("Set");
    ASSERT_TRUE(s) << s.error.Text();
    EXPECT_EQ(s.value.inputs, 16);
    EXPECT_EQ(s.value.inputType, ASIOSTInt24MSB);
    EXPECT_EQ(s.value.outputType, ASIOSTInt24MSB);  // follows SampleType
    EXPECT_EQ(s.value.bufferSize, 64);
    EXPECT_EQ(s.value.rates, (std::vector<double>{44100, 96000}));
    EXPECT_EQ(s.value.clock, virt::Clock::Freewheel);
    EXPECT_EQ(s.value.faults.size(), 1u);
  }
  // Each bad value is stored as a string, checked to make ReadSettings fail, then deleted, so each
  // pass sees exactly one bad value. "eight" fails because Inputs must be a number.
  const std::pair<const char*, const char*> bad[] = {
      {"Clock", "fast"}, {"SampleRates", "48000|x"}, {"Fault", "boom"}, {"Inputs", "eight"}};
  for (auto [name, value] : bad) {
    reg::Key k = Entry("Bad");
    k.SetString(name, value);
    EXPECT_FALSE(virt::ReadSettings("Bad")) << name;
    k.DeleteValue(name);
  }
  reg::Key k = Entry("Bad");
  // A buffer size of 5 frames is refused, and so is a name with no registry entry at all.
  k.SetDword("BufferSize", 5);
  EXPECT_FALSE(virt::ReadSettings("Bad"));
  EXPECT_FALSE(virt::ReadSettings("Not There"));
}

// Callbacks of a driver used without the host: copy inputs to outputs and
// record what happened.
struct Loop {
  // The callbacks get no context pointer, so all loop state is static and only one driver may run
  // at a time.
  static inline AsioDriver* driver;
  static inline int channels, frames, bytes;
  static inline std::vector<AsioBufferInfo> infos;
  // `inside` counts threads currently in Switch; `switches` counts completed calls.
  static inline std::atomic<int> switches{0}, inside{0};
  static inline std::atomic<int> lastMessage{0};
  static inline std::vector<uint8_t> sent;  // channel 0's input, in order

  // Appends channel 0's input for this half to `sent`, then copies each input buffer to the output
  // with the same number, which sits at index channels + c. For example, 256 frames of Int32 is
  // 1024 bytes per buffer.
  static void Switch(int32_t half, int32_t) {
    inside++;
    const auto* in = static_cast<const uint8_t*>(infos[0].buffers[half]);
    sent.insert(sent.end(), in, in + frames * bytes);
    for (int c = 0; c < channels; ++c) std::memcpy(infos[channels + c].buffers[half], infos[c].buffers[half], frames * bytes);
    switches++;
    inside--;
  }
  static AsioTime* SwitchTime(AsioTime* t, int32_t half, int32_t d) {
    Switch(half, d);
    return t;
  }
  static void Rate(double) {}
  // Records the selector and answers 1 to every message.
  static int32_t Message(int32_t selector, int32_t, void*, double*) {
    lastMessage = selector;
    return 1;
  }

  // Makes and starts a driver with `s`; both directions use s.inputs channels.
  static void Start(virt::Settings s) {
    // The table is static, so the pointer handed to create_buffers stays valid after Start
    // returns.
    static const AsioCallbacks cb{Switch, Rate, Message, SwitchTime};
    driver = virt::CreateDriver(s);
    channels = s.inputs;
    frames = s.bufferSize;
    bytes = drivers::TypeBytes(s.inputType);
    switches = 0;
    sent.clear();
    infos.assign(2 * channels, AsioBufferInfo{});
    // Inputs come first, then outputs, each numbered i % channels. With 2 channels the order is
    // in0, in1, out0, out1.
    for (int i = 0; i < 2 * channels; ++i) infos[i] = AsioBufferInfo{i < channels, i % channels, {}};
    // An ASSERT failure here returns from Start only; the calling test goes on with whatever state
    // was reached.
    ASSERT_EQ(driver->ops->init(driver, nullptr), ASE_OK);
    ASSERT_EQ(driver->ops->set_sample_rate(driver, 48000), ASE_OK);
    ASSERT_EQ(driver->ops->create_buffers(driver, infos.data(), 2 * channels, frames, &cb), ASE_OK);
    ASSERT_EQ(driver->ops->start(driver), ASE_OK);
  }
  // Stop, exit and destroy run in this order; `driver` is left dangling until the next Start.
  static void End() {
    driver->ops->stop(driver);
    driver->ops->exit(driver);
    driver->ops->destroy(driver);
  }
};

// Two channels each way, one sample type for both, only 48000 Hz, and the manual clock. With that
// clock the tests advance buffers through Pump. The buffer size stays at the Settings default.
virt::Settings Card(int32_t type, const std::string& source, const std::string& out) {
  virt::Settings s;
  s.inputs = s.outputs = 2;
  s.inputType = s.outputType = type;
  s.rates = {48000};
  s.clock = virt::Clock::Manual;
  s.inputSource = source;
  s.outputFile = out;
  return s;
}

class WavRoundTrip : public ::testing::TestWithParam<int32_t> {};

TEST_P(WavRoundTrip, OutputFileHoldsWhatWasPlayedAndLoopsAsInput) {
  TempDir dir;
  const std::string first = (dir.path() / "a.wav").string();
  const int32_t type = GetParam();
  Loop::Start(Card(type, "sweep", first));
  // With the default 256 frames per buffer, 10 buffers give 2560 frames on channel 0.
  ASSERT_EQ(virt::FromDriver(Loop::driver)->Pump(10), 10);
  const std::vector<uint8_t> played = Loop::sent;
  Loop::End();

  auto wav = drivers::ReadWav(first);
  ASSERT_TRUE(wav) << wav.error.Text();
  EXPECT_EQ(wav.value.rate, 48000u);
  ASSERT_EQ(wav.value.channels.size(), 2u);
  ASSERT_EQ(wav.value.channels[0].size(), 10u * 256);
  const int bytes = drivers::TypeBytes(type);
  // Each sample in the file must equal the decoding of the bytes Switch saw, TypeBytes(type) bytes
  // apart.
  for (size_t i = 0; i < 2560; ++i)
    ASSERT_EQ(wav.value.channels[0][i], drivers::Decode(played.data() + i * bytes, type)) << i;

  // The file as input loops: frame 2560 + k is frame k again.
  Loop::Start(Card(type, first, ""));
  // Twelve buffers are 3072 frames, which is 512 frames more than the file holds. The first 2560
  // must match the recording, and the rest must repeat its start.
  virt::FromDriver(Loop::driver)->Pump(12);
  const std::vector<uint8_t> again = Loop::sent;
  Loop::End();
  ASSERT_TRUE(std::equal(played.begin(), played.end(), again.begin()));
  ASSERT_TRUE(std::equal(again.begin() + 2560 * bytes, again.end(), played.begin()));
}

INSTANTIATE_TEST_SUITE_P(Types, WavRoundTrip,
                         ::testing::Values(ASIOSTInt16LSB, ASIOSTInt24MSB, ASIOSTInt32LSB, ASIOSTFloat32LSB),
                         [](const auto& info) { return "type" + std::to_string(info.param); });

TEST(VirtualDriver, GeneratorsStayInRange) {
  for (const char* source : {"sine:1000", "noise", "sweep", "silence"}) {
    Loop::Start(Card(ASIOSTFloat32LSB, source, ""));
    virt::FromDriver(Loop::driver)->Pump(20);
    double peak = 0;
    // Float32 samples are 4 bytes, so the scan steps by 4 through channel 0's bytes.
    for (size_t i = 0; i < Loop::sent.size(); i += 4) {
      peak = std::max(peak, std::abs(drivers::Decode(Loop::sent.data() + i, ASIOSTFloat32LSB)));
    }
    Loop::End();
    EXPECT_LT(peak, 1.0) << source;
    // The peak may be exactly zero only for "silence", and for every source it must stay below
    // 1.0.
    EXPECT_EQ(peak == 0.0, std::string(source) == "silence") << source;
  }
}

// Realtime and freewheel clocks switch on their own thread. The busy wait for 20 switches has no
// timeout. After stop, no Switch may still be running, and the count must not grow through exit
// and destroy.
TEST(VirtualDriver, StopReturnsAfterTheLastSwitch) {
  for (virt::Clock clock : {virt::Clock::Realtime, virt::Clock::Freewheel}) {
    auto s = Card(ASIOSTInt32LSB, "noise", "");
    s.clock = clock;
    s.bufferSize = 32;
    Loop::Start(s);
    while (Loop::switches < 20) std::this_thread::yield();
    Loop::driver->ops->stop(Loop::driver);
    EXPECT_EQ(Loop::inside.load(), 0);
    const int after = Loop::switches;
    Loop::End();
    EXPECT_EQ(Loop::switches.load(), after);
  }
}

TEST(VirtualDriver, ControlFileInjectsFaultsWhileRunning) {
  TempDir dir;
  auto s = Card(ASIOSTInt32LSB, "silence", "");
  s.controlFile = (dir.path() / "control").string();
  Loop::lastMessage = 0;
  Loop::Start(s);
  {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // pump loop starts.
    std::ofstream(s.controlFile) << "message:overload@0s\n";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The clock is manual, so buffers are pumped one at a time until the overload message arrives or
  // 10 s pass.
  while (Loop::lastMessage != kAsioOverload && std::chrono::steady_clock::now() < deadline) {
    virt::FromDriver(Loop::driver)->Pump(1);
    std::this_thread::yield();
  }
  Loop::End();
  EXPECT_EQ(Loop::lastMessage.load(), kAsioOverload);
}

TEST(VirtualDriver, NamelessChannels) {
  auto s = Card(ASIOSTInt32LSB, "silence", "");
  // "out1" blanks only the name of output channel 1; input channel 1 keeps "In 2". Channel 2 does
  // not exist on a two-channel card.
  s.faults = virt::ParseFaults("noname:out1").value;
  AsioDriver* d = virt::CreateDriver(s);
  ASSERT_EQ(d->ops->init(d, nullptr), ASE_OK);
  AsioChannelInfo info{};
  info.channel = 1;
  info.isInput = 0;
  ASSERT_EQ(d->ops->get_channel_info(d, &info), ASE_OK);
  EXPECT_STREQ(info.name, "");
  info.isInput = 1;
  ASSERT_EQ(d->ops->get_channel_info(d, &info), ASE_OK);
  EXPECT_STREQ(info.name, "In 2");
  info.channel = 2;
  EXPECT_EQ(d->ops->get_channel_info(d, &info), ASE_InvalidParameter);
  d->ops->exit(d);
  d->ops->destroy(d);
}

// ---- JACK ----

Error LoadJack(asio::Driver& d) {
  // Function addresses are passed through as untyped pointers.
  return d.Load("JACK", nullptr, reinterpret_cast<void*>(&ProcessAudio_Planar),
                reinterpret_cast<void*>(&AudioConvertFrom), reinterpret_cast<void*>(&AudioConvertTo));
}

TEST(JackDriver, RunsOnTheServerAndAsksForResetWhenItGoes) {
  if (!JackServer::Available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server(48000, 256);
  ASSERT_TRUE(server.ok());
  Entry("JACK").SetString("ServerName", server.name());

  asio::Driver d;
  ASSERT_EQ(LoadJack(d), "");
  // The private server runs at 48000, so asking for 44100 fails. The driver is then closed and
  // loaded again before the retry.
  EXPECT_EQ(d.Configure(44100, 2, 2), "sample clock or rate cannot be determined or is not present");
  d.Close();
  ASSERT_EQ(LoadJack(d), "");
  ASSERT_EQ(d.Configure(48000, 2, 2), "");
  EXPECT_EQ(d.GetSize(), 256);
  EXPECT_EQ(d.GetInputsName(), (std::vector<std::string>{"in_1", "in_2"}));
  FakeInstance a;
  d.AddInstance(&a);
  ASSERT_EQ(d.Start(256), "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (a.chunks < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(a.chunks.load(), 50);
  EXPECT_GT(d.GetComputeStats_ms()[5], 0.0);

  // Once the server is gone, the driver must request a reset within 10000.
  server.Stop();
  EXPECT_TRUE(d.Reset()->WaitFor(10000));
  d.Close();
}

TEST(JackDriver, NoServerIsNotPresent) {
  if (!JackServer::Available()) GTEST_SKIP() << "jackd is not installed";
  // A server name that no jackd uses makes Load fail with the not-present text and leaves the
  // driver closed.
  Entry("JACK").SetString("ServerName", "mirlot-no-such-server");
  asio::Driver d;
  EXPECT_EQ(LoadJack(d), "hardware input or output is not present or available");
  EXPECT_FALSE(d.IsOpen());
}

}  // namespace
}  // namespace mirlot::test
