// The driver binding on drivers registered in a private machine hive.
#include <gtest/gtest.h>

#include <cstdlib>

#include "asio/asio.h"
#include "platform/registry.h"
#include "tests/asio/fake_library.h"
#include "tests/support/support.h"

namespace mirlot::test {
namespace {

namespace reg = platform::registry;

// The hive every test of this process uses: the shipped drivers plus a
// "MIRLOT Test" entry whose settings each test writes before loading it.
// The driver lists are read once per process, so it is made once.
const TempDir& Hive() {
  // The static lambda runs once per process. The TempDir is never deleted, so the hive lasts for
  // every test in the process.
  static TempDir* dir = [] {
    auto* d = new TempDir();
    const std::string db = (d->path() / "machine.db").string();
    ::setenv("MIRLOT_MACHINE_REGISTRY", db.c_str(), 1);
    auto r = RunProcess({(SourceDir() / "scripts/register-drivers").string(), BinDir().parent_path().string()},
                        {"MIRLOT_MACHINE_REGISTRY=" + db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto key = reg::CreateKey(reg::Hive::LocalMachine, "software\\asio\\MIRLOT Test", reg::kKeyAll);
    EXPECT_TRUE(key) << key.error.Text();
    key.value.key.SetString("clsid", "{6D1F3A52-7C4B-4E0A-9B1E-2A7F5C3D8E01}");
    // A nameless entry: its subkey name is shown; one without a library file is left out.
    reg::CreateKey(reg::Hive::LocalMachine, "software\\asio\\No Description", reg::kKeyAll)
        .value.key.SetString("clsid", "{6D1F3A52-7C4B-4E0A-9B1E-2A7F5C3D8E01}");
    // A description longer than the 127 characters a name may have.
    auto longName = reg::CreateKey(reg::Hive::LocalMachine, "software\\asio\\Long", reg::kKeyAll);
    longName.value.key.SetString("clsid", "{6D1F3A52-7C4B-4E0A-9B1E-2A7F5C3D8E01}");
    // The 130-character description must be cut to 124 "x" characters plus "...", which makes the
    // 127 characters a name may hold.
    longName.value.key.SetString("description", std::string(130, 'x'));
    // The library path of this entry points at gone.so, which is never created, so the entry is
    // left out of the device list.
    reg::CreateKey(reg::Hive::LocalMachine, "software\\asio\\Missing", reg::kKeyAll)
        .value.key.SetString("clsid", "{00000000-0000-0000-0000-000000000000}");
    reg::CreateKey(reg::Hive::ClassesRoot, "clsid\\{00000000-0000-0000-0000-000000000000}\\InprocServer32",
                   reg::kKeyAll)
        .value.key.SetString("", (d->path() / "gone.so").string());
    return d;
  }();
  return *dir;
}

// Writes the test entry's settings; every value not given is removed.
void TestCard(const std::string& fault, int inputs = 4) {
  // Calling Hive() first makes sure the test key exists before it is opened.
  Hive();
  auto key = reg::OpenKey(reg::Hive::LocalMachine, "software\\asio\\MIRLOT Test", reg::kKeyAll);
  ASSERT_TRUE(key);
  key.value.SetDword("Inputs", inputs);
  key.value.SetDword("Outputs", 4);
  key.value.SetString("SampleRates", "48000");
  key.value.SetString("Clock", "freewheel");
  key.value.SetString("Fault", fault);
}

// The fake library's processing and conversion functions are handed over as untyped pointers.
Error LoadTest(asio::Driver& d) {
  return d.Load("MIRLOT Test", nullptr, reinterpret_cast<void*>(&ProcessAudio_Planar),
                reinterpret_cast<void*>(&AudioConvertFrom), reinterpret_cast<void*>(&AudioConvertTo));
}

TEST(Binding, DeviceListFollowsTheRegistry) {
  Hive();
  // The list is ordered by subkey name, not by the shown text: the long description comes from the
  // "Long" key, so it sorts between "JACK" and "MIRLOT". The "Missing" entry is absent.
  const std::vector<std::string> want{"JACK",          std::string(124, 'x') + "...", "MIRLOT Test",
                                      "MIRLOT Virtual 16x16", "MIRLOT Virtual 8x8",           "No Description"};
  EXPECT_EQ(asio::DeviceList(), want);
}

TEST(Binding, UnknownNameFailsWithItsName) {
  Hive();
  asio::Driver d;
  EXPECT_EQ(d.Load("Nope", nullptr, nullptr, nullptr, nullptr), "LoadDriver 'Nope' failed");
  EXPECT_FALSE(d.IsOpen());
  // A closed driver answers zeros and the not-present error.
  EXPECT_EQ(d.ChannelIn(), 0);
  EXPECT_EQ(d.Configure(48000, 2, 2), "hardware input or output is not present or available");
  EXPECT_EQ(d.GetOutputRouting(0), std::make_pair(-1, -1));
}

TEST(Binding, FailedInitClosesTheDriver) {
  TestCard("init:-999");
  asio::Driver d;
  // An init fault of -999 comes back as its CodeText message, and the driver is left closed.
  EXPECT_EQ(LoadTest(d), "hardware is malfunctioning (can be returned by any ASIO function)");
  EXPECT_FALSE(d.IsOpen());
}

TEST(Binding, RunsAndRoutes) {
  // With six inputs, the fault "noname:in3" leaves the fourth input, index 3, without a name.
  TestCard("noname:in3", 6);
  asio::Driver d;
  ASSERT_EQ(LoadTest(d), "");
  ASSERT_EQ(d.Configure(48000, 2, 2), "");
  const std::vector<std::string> names{"In 1", "In 2", "In 3", "In 5", "In 6"};
  EXPECT_EQ(d.GetInputsName(), names);
  EXPECT_EQ(d.GetOutputsName().size(), 4u);
  // By index the nameless channel keeps its place, so later names stay put.
  const std::vector<std::string> by_index{"In 1", "In 2", "In 3", "", "In 5", "In 6"};
  EXPECT_EQ(d.InputNamesByIndex(), by_index);
  EXPECT_EQ(d.OutputNamesByIndex(), d.GetOutputsName());
  FakeInstance a, b, c;
  d.AddInstance(&a);
  d.AddInstance(&b);
  d.AddInstance(&c);
  EXPECT_EQ(d.GetInstanceCount(), 3);
  EXPECT_EQ(d.ChangeInput(0, 0, 6), "input parameter invalid");
  EXPECT_EQ(d.ChangeOutput(3, 2, 1), "");
  // Routing changes show in GetOutputRouting only after UpdateRouting. Output 0 keeps its default
  // of (0, 0).
  d.UpdateRouting();
  EXPECT_EQ(d.GetOutputRouting(3), std::make_pair(2, 1));
  EXPECT_EQ(d.GetOutputRouting(0), std::make_pair(0, 0));
  EXPECT_EQ(d.ChangeOutput(3, -1, 0), "");
  d.UpdateRouting();
  EXPECT_EQ(d.GetOutputRouting(3), std::make_pair(-1, -1));
  ASSERT_EQ(d.Start(256), "");
  EXPECT_EQ(d.ControlPanel(), "Failed to open ASIO control panel");
  d.Close();
  // The second Close is expected to be harmless.
  d.Close();
  EXPECT_FALSE(d.IsOpen());
}

TEST(Binding, ResetClosesOncePerLoad) {
  TestCard("");
  asio::Driver d;
  ASSERT_EQ(LoadTest(d), "");
  // Any number of reset requests close the same Reset object, and WaitFor(0) then returns true at
  // once.
  auto reset = d.Reset();
  d.RequestReset();
  d.RequestReset();
  EXPECT_TRUE(reset->IsClosed());
  EXPECT_TRUE(reset->WaitFor(0));
  d.Close();
  // A new load gives a fresh, open Reset object, while the old one stays closed.
  ASSERT_EQ(LoadTest(d), "");
  EXPECT_FALSE(d.Reset()->IsClosed());
  EXPECT_TRUE(reset->IsClosed());
}

TEST(Binding, DriverResetRequestAndRateChangeCloseReset) {
  // Both faults fire 0.05 s after start; either one must close Reset within the wait.
  for (const char* fault : {"message:reset@0.05s", "rate:44100@0.05s"}) {
    TestCard(fault);
    asio::Driver d;
    ASSERT_EQ(LoadTest(d), "");
    ASSERT_EQ(d.Configure(48000, 2, 2), "");
    FakeInstance a;
    d.AddInstance(&a);
    ASSERT_EQ(d.Start(256), "");
    EXPECT_TRUE(d.Reset()->WaitFor(10000)) << fault;
  }
}

TEST(Binding, OverloadIsOnlyLogged) {
  // Overload, resync and latency messages, and a rate report equal to the current 48000, must not
  // close Reset.
  TestCard("message:overload@0s message:resync@0s message:latency@0s rate:48000@0s");
  asio::Driver d;
  ASSERT_EQ(LoadTest(d), "");
  ASSERT_EQ(d.Configure(48000, 2, 2), "");
  FakeInstance a;
  d.AddInstance(&a);
  ASSERT_EQ(d.Start(256), "");
  d.Close();  // after the messages or not: either way Reset stays open
  EXPECT_FALSE(d.Reset()->IsClosed());
}

TEST(Binding, RoutingSignalOfAReplacedDriverReturnsAtOnce) {
  TestCard("");
  asio::Driver d;
  ASSERT_EQ(LoadTest(d), "");
  auto old = d.DoUpdateRouting();
  d.Close();
  ASSERT_EQ(LoadTest(d), "");
  // The routing signal taken from the closed driver must return false at once rather than wait for
  // a receiver.
  EXPECT_FALSE(old->Send());
}

TEST(Binding, CodeTexts) {
  const std::pair<int32_t, const char*> table[] = {
      {0, ""},
      {0x3f4847a0, ""},
      {-1000, "hardware input or output is not present or available"},
      {-999, "hardware is malfunctioning (can be returned by any ASIO function)"},
      {-998, "input parameter invalid"},
      {-997, "hardware is in a bad mode or used in a bad mode"},
      {-996, "hardware is not running when sample position is inquired"},
      {-995, "sample clock or rate cannot be determined or is not present"},
      {-994, "not enough memory for completing the request"},
      {7, "ASIO error 7 (0x7)"},
      {-1, "ASIO error -1 (0x-1)"},
      {255, "ASIO error 255 (0xff)"},
      {-1001, "ASIO error -1001 (0x-3e9)"},
  };
  for (auto [code, text] : table) EXPECT_EQ(asio::CodeText(code), text) << code;
}

TEST(Binding, ChunkChoice) {
  struct Case {
    int size;
    std::vector<uint32_t> possible;
    uint32_t want;
  } cases[] = {
      {256, {64, 128, 256, 512}, 256}, {384, {64, 128, 256}, 128}, {64, {128, 256}, 128},
      {100, {64, 128}, 1024},          {300, {64, 128, 256}, 1024}, {256, {}, 1024},
  };
  for (const Case& c : cases) {
    auto r = asio::ChooseChunkFrames(c.size, c.possible, 1024, "Card");
    ASSERT_TRUE(r) << c.size;
    EXPECT_EQ(r.value, c.want) << c.size;
  }
  // A size of 0 is refused with an error that names the card.
  EXPECT_EQ(asio::ChooseChunkFrames(0, {256}, 256, "Card").error,
            "Failed to load ASIO device \"Card\"<br>(Bad driver size in frames)");
}

TEST(Binding, RendezvousWaitsForTheReceiver) {
  asio::RendezvousEvent e;
  std::atomic<bool> sent{false};
  // Send is expected to block until the main thread takes the event, so it returns true only after
  // TryTake succeeds.
  std::thread sender([&] { sent = e.Send(); });
  while (!e.TryTake()) std::this_thread::yield();
  sender.join();
  EXPECT_TRUE(sent);
  // After one take nothing is left pending, so a second TryTake fails.
  EXPECT_FALSE(e.TryTake());
}

}  // namespace
}  // namespace mirlot::test
