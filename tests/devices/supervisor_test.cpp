// The device supervisor driving the real manager, driver and library, with
// the window and the external web server played by a recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <map>
#include <random>
#include <thread>

#include "app/supervisor.h"
#include "tests/devices/rig.h"

namespace mirlot::test {
namespace {

using namespace std::chrono_literals;

// Each card lands under HKLM\software\asio\<name>, where the virtual driver reads it. The audio
// card feeds a sine input and writes its outputs to HomePath("Sup Audio.wav"). The reset card is
// given a control file. The failing card carries a Fault setting that the error test expects to
// surface as the malfunction message.
const Card kCards[] = {
    {.name = "Sup 8x8"},
    {.name = "Sup Audio", .input_source = "sine:1000", .output_file = true},
    {.name = "Sup Reset", .input_source = "sine:1000", .control_file = true},
    {.name = "Sup Fail", .extra_fault = "init:-999"},
};

// Everything the supervisor tells the window, the external server and the product.
class Recorder final : public app::SupervisorWindow, public app::ExternalServer, public app::ProcessDevice {
 public:
  // Every override only appends a tagged event, so tests can check both the order and the count of
  // calls through one list.
  void ReloadDevice() override { Add("window:ReloadDevice"); }
  void ReloadParameters() override { Add("window:ReloadParameters"); }
  void AsioReset() override { Add("window:AsioReset"); }
  void UpdateRouting() override { Add("window:UpdateRouting"); }
  void ErrorStartDevice(const std::string& html) override { Add("window:Error:" + html); }

  // IsRunning reports WebHTTPEnable from the parameters passed here, not simply whether start was
  // called.
  void StartServerWeb(const devices::DeviceParameters& p) override {
    running_ = p.WebHTTPEnable;
    Add("server:start");
  }
  void StopServerWeb() override {
    running_ = false;
    Add("server:stop");
  }
  bool IsRunning() const override { return running_; }
  // The payload is shown only when it is a JSON string, so "push:UpdateTheme:dark" can be matched
  // whole while other pushes show the command alone.
  void SendCommand(const std::string& cmd, const devices::Json& data) override {
    Add("push:" + cmd + (data.is_string() ? ":" + data.get<std::string>() : ""));
  }

  void InitDevice(const std::string&, int, const std::string&) override {}
  void Start() override { Add("device:Start"); }
  void Stop() override { Add("device:Stop"); }

  // Counts events by prefix, so "window:Error:" matches every error whatever its text.
  int Count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                          [&](const std::string& e) { return e.starts_with(prefix); }));
  }
  /// Waits until `prefix` was seen `n` times; false after `timeout`.
  bool WaitFor(const std::string& prefix, int n, std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::count_if(events_.begin(), events_.end(), [&](const std::string& e) { return e.starts_with(prefix); }) >= n;
    });
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Notifies while holding the lock, so a waiter cannot miss an event that lands between its check
  // and its sleep.
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  // Atomic because IsRunning may be read from a thread other than the one that starts or stops the
  // server.
  std::atomic<bool> running_{false};
};

// A supervisor thread over a fresh stack.
struct Harness {
  Stack stack;
  Recorder rec;
  Rendezvous pageReady, restartWeb, updateParam, quit;
  app::ThemeEvent theme;
  std::latch done{1};
  std::thread thread;

  // The lambda copies the inputs, so the thread keeps its pointers after the constructor returns.
  // Those pointers reach into this Harness, which must outlive the thread.
  explicit Harness(const std::string& deviceUse) {
    app::SupervisorInputs in;
    in.DeviceUse = deviceUse;
    in.device = &rec;
    in.info = &stack.product;
    in.manager = &stack.manager;
    in.window = &rec;
    in.server = &rec;
    in.pageReady = &pageReady;
    in.restartWebServer = &restartWeb;
    in.updateParam = &updateParam;
    in.quit = &quit;
    in.theme = &theme;
    in.done = &done;
    thread = std::thread([in] { app::Supervisor(in).Run(); });
  }
  // Quitting in the body stops the supervisor before any member is destroyed, so it never touches
  // a dead recorder or stack. A test that already called Quit has joined the thread and skips
  // this.
  ~Harness() {
    if (thread.joinable()) Quit();
  }
  // The latch is counted down when the supervisor ends, since this code never counts it down
  // itself. Join then reaps the thread. Calling Quit twice would fail at join.
  void Quit() {
    quit.Signal();
    done.wait();
    thread.join();
  }
};

class Supervisor : public ::testing::Test {
 protected:
  // The cards and the driver's library key are written only once per process, because the driver
  // list is read once. The user settings are wiped before every test so each one starts as a fresh
  // installation. An empty list given to RegisterCards still registers the library key.
  void SetUp() override {
    static bool registered = [] {
      for (const Card& c : kCards) RegisterCard(c);
      RegisterCards({});
      return true;
    }();
    (void)registered;
    ForgetUserSettings();
  }
};

// The output WAV: frames of `channels` samples scaled to -1..1.
struct Wav {
  int channels = 0;
  size_t dataOffset = 0;
  std::vector<float> samples;
  size_t frames() const { return channels ? samples.size() / channels : 0; }
  float at(size_t frame, int ch) const { return samples[frame * channels + ch]; }
};

// Walks the RIFF chunks starting after the 12-byte header and decodes only the first data chunk.
// The data is clamped to the file's real size, so a short file gives fewer samples rather than a
// read past the end. 32-bit floats are kept as they are, 32-bit integers are divided by 2^31 and
// 16-bit ones by 32768, and any other width yields no samples.
Wav ReadWav(const fs::path& path) {
  const std::string bytes = ReadFile(path);
  Wav w;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  int format = 0, bits = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const uint32_t size = u32(at + 4);
    if (id == "fmt ") {
      format = u16(at + 8);
      w.channels = u16(at + 10);
      bits = u16(at + 22);
      // In a fmt tag of 0xFFFE, the real format code sits at the start of the sub-format field, 24
      // bytes into the chunk body.
      if (format == 0xFFFE) format = u16(at + 32);
    } else if (id == "data") {
      w.dataOffset = at + 8;
      const size_t end = std::min<size_t>(bytes.size(), w.dataOffset + size);
      const size_t step = bits / 8;
      for (size_t p = w.dataOffset; p + step <= end; p += step) {
        if (format == 3 && bits == 32) {
          float f;
          std::memcpy(&f, bytes.data() + p, 4);
          w.samples.push_back(f);
        } else if (bits == 32) {
          w.samples.push_back(static_cast<float>(static_cast<int32_t>(u32(p)) / 2147483648.0));
        } else if (bits == 16) {
          w.samples.push_back(static_cast<int16_t>(u16(p)) / 32768.0f);
        }
      }
      break;
    }
    // Chunks are padded to an even size, so a chunk of 5 bytes moves the cursor 8 + 5 + 1 = 14
    // bytes on.
    at += 8 + size + (size & 1);
  }
  return w;
}

// The end is clamped to the frame count, and an empty or reversed range gives 0 rather than
// dividing by zero.
double Rms(const Wav& w, int ch, size_t from, size_t to) {
  double sum = 0;
  to = std::min(to, w.frames());
  if (to <= from) return 0;
  for (size_t f = from; f < to; ++f) sum += double(w.at(f, ch)) * w.at(f, ch);
  return std::sqrt(sum / double(to - from));
}

// A missing file reads as size 0, so a wait can begin before the driver has created the file.
uintmax_t FileSize(const fs::path& p) {
  std::error_code ec;
  const auto s = fs::file_size(p, ec);
  return ec ? 0 : s;
}

// Lets the running audio reach `bytes` in the output file (the audio's own time).
constexpr uintmax_t kBytesPerSecond = 48000 * 8 * 4;

// The deadline is 10 s plus 3 s for each whole second of audio still missing, in integer seconds.
// From an empty file, waiting for half a second (768000 bytes) gives 10 + 3*768000/1536000 = 11 s.
void PlayUntil(const fs::path& p, uintmax_t bytes) {
  const auto limit = std::chrono::steady_clock::now() + 10s + 3s * (bytes - std::min(bytes, FileSize(p))) / kBytesPerSecond;
  while (FileSize(p) < bytes && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  ASSERT_GE(FileSize(p), bytes);
}

// Nothing is started or reported until the page is ready.
TEST_F(Supervisor, QuitBeforeThePageIsReady) {
  Harness h("Sup 8x8");
  h.Quit();
  EXPECT_TRUE(h.rec.Events().empty());
}

// Byte offsets in the growing file mark the moments routing changed, and the offsets are later
// turned into frame indexes to check each stretch of audio.
TEST_F(Supervisor, RoutingChangeIsHeardWhileAudioRuns) {
  const fs::path wav = HomePath("Sup Audio.wav");
  fs::remove(wav);
  Harness h("Sup Audio");
  h.pageReady.Signal();
  ASSERT_TRUE(h.rec.WaitFor("server:start", 1));
  EXPECT_EQ(h.rec.Events(), (std::vector<std::string>{"device:Start", "window:ReloadDevice", "window:ReloadParameters",
                                                      "server:start"}));
  auto& m = h.stack.manager;
  PlayUntil(wav, kBytesPerSecond / 2);

  // Instance 2 hears nothing, then instance 1 also feeds instance 2's outputs.
  ASSERT_TRUE(m.RemoveInputFromInst(1).Ok());
  const uintmax_t silentFrom = FileSize(wav);
  PlayUntil(wav, silentFrom + kBytesPerSecond / 2);
  ASSERT_TRUE(m.AddOutputFromInst(0, 1).Ok());
  const uintmax_t sharedFrom = FileSize(wav);
  PlayUntil(wav, sharedFrom + kBytesPerSecond / 2);
  // After the second change, no driver output is left free.
  EXPECT_EQ(m.GetDriverIOAvailableOutputsIdx(), std::vector<int>{});
  EXPECT_EQ(h.rec.Count("window:UpdateRouting"), 2);
  EXPECT_EQ(h.rec.Count("push:"), 0);  // routing changes are the window's only

  // The theme reaches the external pages.
  h.theme.Post("dark");
  ASSERT_TRUE(h.rec.WaitFor("push:UpdateTheme:dark", 1));
  h.Quit();
  EXPECT_EQ(h.rec.Events().back(), "server:stop");

  // Each frame is 32 bytes: 8 channels of 4 bytes. The margin of 4800 frames, 0.1 s at 48 kHz,
  // skips the blocks around each change. Outputs 3-4 must equal outputs 1-2 bit for bit, so
  // equality is exact.
  const Wav w = ReadWav(wav);
  ASSERT_EQ(w.channels, 8);
  const size_t frameBytes = 32, margin = 4800;
  const size_t a = (silentFrom - w.dataOffset) / frameBytes, b = (sharedFrom - w.dataOffset) / frameBytes;
  ASSERT_GT(w.frames(), b + 2 * margin);
  EXPECT_GT(Rms(w, 2, 0, a), 0.01);                   // instance 2 played its input
  EXPECT_LT(Rms(w, 2, a + margin, b), 1e-4);          // then silence
  EXPECT_LT(Rms(w, 3, a + margin, b), 1e-4);
  EXPECT_GT(Rms(w, 0, a + margin, b), 0.01);          // instance 1 went on
  for (size_t f = b + margin; f < w.frames(); ++f) {  // outputs 3-4 repeat instance 1 exactly
    ASSERT_EQ(w.at(f, 2), w.at(f, 0)) << f;
    ASSERT_EQ(w.at(f, 3), w.at(f, 1)) << f;
  }
  EXPECT_GT(Rms(w, 2, b + margin, w.frames()), 0.01);
}

// Three stops mean three failed attempts, yet only one error reaches the window.
TEST_F(Supervisor, FailingDeviceIsRetriedAndReportedOnce) {
  Harness h("Sup Fail");
  h.pageReady.Signal();
  ASSERT_TRUE(h.rec.WaitFor("device:Stop", 3));  // three attempts, a second apart
  EXPECT_EQ(h.rec.Count("window:Error:"), 1);
  const auto events = h.rec.Events();
  // This expects the error to be the second event the recorder saw.
  EXPECT_EQ(events[1], "window:Error:Failed to load ASIO device \"Sup Fail\"<br>"
                       "hardware is malfunctioning (can be returned by any ASIO function)");

  // A restart of the web server is done at once and the retries go on.
  h.restartWeb.Signal();
  ASSERT_TRUE(h.rec.WaitFor("server:start", 1));
  const int stops = h.rec.Count("device:Stop");
  // One more stop after the server restart shows the retry loop was not broken by the restart.
  ASSERT_TRUE(h.rec.WaitFor("device:Stop", stops + 1));

  // Choosing another device from the page is taken by the retry wait.
  ASSERT_TRUE(h.stack.manager.LoadDevice("Sup 8x8").Ok());
  ASSERT_TRUE(h.rec.WaitFor("window:ReloadDevice", 1));
  EXPECT_EQ(h.stack.manager.GetCurrentDevice().name, "Sup 8x8");

  // After a good start the same error is shown again.
  ASSERT_TRUE(h.stack.manager.LoadDevice("Sup Fail").Ok());
  ASSERT_TRUE(h.rec.WaitFor("window:Error:", 2));
  ASSERT_TRUE(h.stack.manager.LoadDevice("Sup 8x8").Ok());
  ASSERT_TRUE(h.rec.WaitFor("window:ReloadDevice", 2));
  h.Quit();
}

// Quitting may let at most one attempt in progress finish, and a failing device never produces a
// reload.
TEST_F(Supervisor, QuitWhileTheDeviceKeepsFailing) {
  Harness h("Sup Fail");
  h.pageReady.Signal();
  ASSERT_TRUE(h.rec.WaitFor("window:Error:", 1));
  const int attempts = h.rec.Count("device:Stop");
  h.Quit();
  EXPECT_LE(h.rec.Count("device:Stop"), attempts + 1);
  EXPECT_EQ(h.rec.Count("window:ReloadDevice"), 0);
}

// Reset requests written to the virtual driver's control file. Each load reads
// the control file named in the registry at that moment, so the next one is
// named before the current one is written.
class Injector {
 public:
  // generations_ gives each Injector its own file names, so a file written in an earlier test can
  // never be read again. The constructor points the card at file 0 before the harness loads it.
  explicit Injector(const std::string& card) : card_(card), generation_(++generations_) { Point(0); }
  // The first Reset points the registry at file 1, then writes file 0, which the running load is
  // reading. The reload that follows therefore opens the empty file 1, not the reset it just
  // handled.
  void Reset() {
    Point(++n_);
    std::ofstream(File(n_ - 1)) << "message:reset@0s\n";
  }

 private:
  fs::path File(int n) const { return HomePath(Format("%s-%d-%d.control", card_, generation_, n)); }
  void Point(int n) {
    auto key = reg::OpenKey(reg::Hive::LocalMachine, "software\\asio\\" + card_, reg::kKeyAll);
    ASSERT_TRUE(key);
    key.value.SetString("ControlFile", File(n).string());
  }
  static inline int generations_ = 0;
  std::string card_;
  int generation_;
  int n_ = 0;
};

TEST_F(Supervisor, DriverResetRestartsEverythingAndClearsAutorun) {
  Injector inject("Sup Reset");
  Harness h("Sup Reset");
  h.pageReady.Signal();
  ASSERT_TRUE(h.rec.WaitFor("window:ReloadDevice", 1));
  auto p = h.stack.manager.GetParameters();
  p.AutoRun = true;
  ASSERT_TRUE(h.stack.manager.SetParameters(p).Ok());
  ASSERT_TRUE(h.stack.product.HasAutoRun());

  inject.Reset();
  ASSERT_TRUE(h.rec.WaitFor("window:ReloadDevice", 2));
  EXPECT_FALSE(h.stack.product.HasAutoRun());
  EXPECT_FALSE(h.stack.manager.GetParameters().AutoRun);
  EXPECT_EQ(h.rec.Count("window:AsioReset"), 1);
  EXPECT_EQ(h.rec.Count("push:AsioReset"), 1);
  EXPECT_EQ(h.stack.main.InstanceCount(), 4u);

  // A reload asked by a page goes the same way (the autorun entry is already gone).
  ASSERT_TRUE(h.stack.manager.ReloadDriver().Ok());
  ASSERT_TRUE(h.rec.WaitFor("window:ReloadDevice", 3));
  // Parameters saved elsewhere reach the window and the external pages.
  h.updateParam.Signal();
  ASSERT_TRUE(h.rec.WaitFor("push:ReloadParameters", 1));
  h.Quit();
}

// Figures of the process: threads and open files.
int Threads() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}
// The listing's own directory handle is counted too. It is counted the same way on every call, so
// two counts compare fairly.
int OpenFiles() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every value under a key, recursively, as text.
void Snapshot(const reg::Key& key, const std::string& path, std::map<std::string, std::string>* out) {
  if (auto names = key.ValueNames()) {
    for (const auto& n : names.value) {
      auto v = key.GetValue(n);
      (*out)[path + "|" + n] = v ? v.value.data : "?";
    }
  }
  if (auto subs = key.SubKeyNames()) {
    for (const auto& s : subs.value) {
      if (auto sub = reg::OpenKey(key, s, reg::kKeyRead)) Snapshot(sub.value, path + "\\" + s, out);
    }
  }
}

// A set but non-numeric variable gives 0, not the fallback.
int EnvCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

// The baseline is taken after one full reset, so the first round's lasting changes are not counted
// as leaks. The fixed seed makes the pauses repeat from run to run. Every third round is a reload
// asked by a page, and the others are driver resets.
TEST_F(Supervisor, ResetsAtRandomMomentsDuringPlayback) {
  const int resets = EnvCount("MIRLOT_RESETS", 6);  // 200 by hand
  Injector inject("Sup Reset");
  Harness h("Sup Reset");
  h.pageReady.Signal();
  ASSERT_TRUE(h.rec.WaitFor("window:ReloadDevice", 1));
  ASSERT_TRUE(h.stack.manager.AddOutputFromInst(3, 0).Ok());  // a setting of our own
  // One round first: lazily made threads and files exist on both sides, and the
  // first driver reset has stored the parameters (without autorun).
  inject.Reset();
  ASSERT_TRUE(h.rec.WaitFor("window:ReloadDevice", 2));
  const int threads = Threads(), files = OpenFiles();
  std::map<std::string, std::string> before;
  Snapshot(DeviceKey("Sup Reset"), "", &before);
  // Routing instance 0 onto output group 3 is stored as "0|3" for the fourth instance's outputs.
  EXPECT_EQ(before["\\Routing\\In8Out8\\Outputs|INSTANCE#0004"], "0|3");

  std::mt19937 rng(42);
  for (int i = 0; i < resets; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));  // a random moment of playback
    if (i % 3 == 2) {
      ASSERT_TRUE(h.stack.manager.ReloadDriver().Ok());
    } else {
      inject.Reset();
    }
    // Two reloads already happened, the start and the first reset, so round i expects i + 3.
    ASSERT_TRUE(h.rec.WaitFor("window:ReloadDevice", i + 3)) << "reset " << i;
    ASSERT_EQ(h.stack.main.InstanceCount(), 4u);
  }
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(OpenFiles(), files);
  std::map<std::string, std::string> after;
  Snapshot(DeviceKey("Sup Reset"), "", &after);
  EXPECT_EQ(after, before);
  h.Quit();
  EXPECT_EQ(h.stack.main.InstanceCount(), 0u);
  std::printf("resets: %d, threads %d, open files %d\n", resets + 1, threads, files);
}

TEST_F(Supervisor, RoutingFromTwoPagesAtOnce) {
  const int seconds = EnvCount("MIRLOT_ROUTING_SECONDS", 2);  // 30 by hand
  const fs::path wav = HomePath("Sup Audio.wav");
  fs::remove(wav);
  Harness h("Sup Audio");
  h.pageReady.Signal();
  ASSERT_TRUE(h.rec.WaitFor("window:ReloadDevice", 1));
  auto& m = h.stack.manager;
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  // Two threads make random add, remove and replace calls at once. Their results are ignored,
  // since many of the choices are not valid.
  auto page = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop) {
      const int inst = rng() % 4, g = rng() % 4, g2 = rng() % 4;
      switch (rng() % 3) {
        case 0: m.AddOutputFromInst(inst, g); break;
        case 1: m.RemoveOutputFromInst(inst, g); break;
        default: m.ReplaceOutputFromInst(inst, g, g2); break;
      }
      ++changes;
    }
  };
  std::thread a(page, 1), b(page, 2);
  PlayUntil(wav, FileSize(wav) + seconds * kBytesPerSecond);
  stop = true;
  a.join();
  b.join();
  h.Quit();

  // Each output pair is one instance's stereo pair or silence, never half of one.
  const Wav w = ReadWav(wav);
  ASSERT_EQ(w.channels, 8);
  int torn = 0, blocks = 0;
  // Blocks are 256 frames, the cards' buffer size. A block counts as torn when one channel of a
  // stereo pair rises above 1e-3 RMS and the other does not.
  for (size_t f = 0; f + 256 <= w.frames(); f += 256, ++blocks) {
    for (int g = 0; g < 4; ++g) {
      const bool l = Rms(w, 2 * g, f, f + 256) > 1e-3, r = Rms(w, 2 * g + 1, f, f + 256) > 1e-3;
      if (l != r) ++torn;
    }
  }
  EXPECT_EQ(torn, 0);
  std::printf("routing changes: %d in %d s, %d blocks checked\n", changes.load(), seconds, blocks);
}

}  // namespace
}  // namespace mirlot::test
