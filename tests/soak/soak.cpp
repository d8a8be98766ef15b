// torvin-soak: the program's assembly without the desktop window, left on air
// under load and faults for a while, then checked.
//
// It runs what torvin-host runs between the window and the sound card: the
// processing library with its instances, the device manager on the virtual
// card in real-time clock, the global parameters, the device supervisor and
// the external web server, with a window that only records what it is told.
// Around it: pages on WebSocket connections that poll, read the parameters,
// load presets and vanish without closing; and an operator that injects card
// faults through the driver's control file, reloads the driver, restarts the
// external server, changes the theme, the routing and the settings through
// the operations the pages' bound functions use.
//
// At the end it reports late buffer switches, resets injected and recovered,
// memory, threads and open files after warm-up and at the end, and whether
// every setting written during the run reads back equal from a fresh device
// manager. The exit code is 0 when the invariants hold (every reset recovered,
// no growth beyond the stated tolerance, nothing lost), 1 when one fails, 2 on
// a usage or set-up error, 3 when the run got stuck.
//
// It writes only where XDG_CONFIG_HOME and MIRLOT_MACHINE_REGISTRY point, and
// refuses to run without both.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/discovery.h"
#include "app/product.h"
#include "app/supervisor.h"
#include "common/format.h"
#include "common/rendezvous.h"
#include "devices/main_process.h"
#include "devices/manager.h"
#include "log/log.h"
#include "parameters/parameters.h"
#include "platform/dynlib.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "tests/soak/page_client.h"
#include "web/channel.h"
#include "web/server.h"

namespace mirlot::soak {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The name the card is registered under, and the device the assembly is told to use.
constexpr const char* kDevice = "MIRLOT Virtual 16x16";
// The CLSID that links the card's entry to the ClassesRoot entry naming the driver module.
constexpr const char* kClsid = "{6D1F3A52-7C4B-4E0A-9B1E-2A7F5C3D8E02}";
const std::vector<std::string> kPresets = {"Speech", "Pop", "Rock", "Classical", "Light", "Heavy"};

// Growth allowed between the sample after warm-up and the one at the end:
// page connections come and go (one thread and one socket each), and the
// allocator keeps some freed memory.
constexpr int kThreadTolerance = 4;
constexpr int kFdTolerance = 8;
// 32 MiB of resident memory.
constexpr int64_t kRssToleranceKiB = 32 * 1024;

struct Options {
  // Seconds on air after warm-up; pace is the pause between operator actions, and buffer the
  // frames per buffer written to the card's entry.
  int seconds = 1800;
  int pace = 10;  // seconds between operator actions
  int warmup = 10;
  int clients = 3;
  int buffer = 64;
  std::string work;  // control file and report
  // The path for the full JSON report; when empty, no file is written.
  std::string json;
  std::string bin;  // where the library and the driver are
};

// ---------------------------------------------------------------------------
// Process figures, from /proc.

struct Figures {
  double t = 0;  // seconds since the start of the run
  int64_t rssKiB = 0;
  int threads = 0;
  int fds = 0;
  // Cumulative counts; the report uses their differences from the warm-up sample.
  uint64_t switches = 0;
  uint64_t late = 0;
  // Ticks and late wake-ups of the BareClock baseline.
  uint64_t bareTicks = 0;
  uint64_t bareLate = 0;
};

// Counts the entries of a /proc folder, such as task for threads and fd for open descriptors. An
// error stops the count instead of throwing, and the entries seen so far are returned.
int CountEntries(const fs::path& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

int64_t RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "VmRSS:   1234 kB". stoll skips the spaces and stops at " kB", which
    // gives KiB. The result is 0 when the line is absent.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The virtual card's clock counts, read from the loaded driver module.

class ClockCounter {
 public:
  using Fn = void (*)(uint64_t*, uint64_t*, int64_t*);
  // Resolves mirlot_virtual_clock_counts in the driver module at path. Read must only be called
  // after Open succeeds, since fn_ is null until then.
  Error Open(const std::string& path) {
    std::string reason;
    lib_ = platform::OpenLibrary(path, &reason);
    if (!lib_.handle) return Error("cannot open " + path + ": " + reason);
    fn_ = reinterpret_cast<Fn>(platform::LibrarySymbol(lib_, "mirlot_virtual_clock_counts"));
    if (!fn_) return Error(path + " has no clock counts");
    return {};
  }
  struct Counts {
    uint64_t switches = 0, late = 0;
    int64_t worstNs = 0;
  };
  Counts Read() const {
    Counts c;
    fn_(&c.switches, &c.late, &c.worstNs);
    return c;
  }

 private:
  platform::DynLib lib_{};
  Fn fn_ = nullptr;
};

// The baseline for late switches: a thread at the audio threads' priority
// that does nothing but wake once per buffer period, as the card's clock
// does. Its late wake-ups are what the machine itself costs (a shared or
// virtual machine stalls even an idle real-time thread now and then).

class BareClock {
 public:
  // The thread keeps an absolute schedule: next advances by exactly one period per loop and
  // sleep_until aims at it, so wake-up delays don't add up as drift.
  void Start(std::chrono::nanoseconds period) {
    thread_ = std::thread([this, period] {
      platform::SetRealtimePriority();
      auto next = Clock::now();
      while (!stop_.load(std::memory_order_relaxed)) {
        next += period;
        const auto now = Clock::now();
        ticks_.fetch_add(1, std::memory_order_relaxed);
        // A tick is late when it woke after the deadline it was aiming for.
        if (now > next) late_.fetch_add(1, std::memory_order_relaxed);
        // After a stall of more than 100 ms the schedule restarts from now, instead of rushing
        // through every missed tick, each of which would count as late.
        if (next < now - milliseconds(100)) next = now;
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Must run before destruction, because destroying a joinable std::thread terminates the program.
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  uint64_t Ticks() const { return ticks_.load(); }
  uint64_t Late() const { return late_.load(); }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> ticks_{0}, late_{0};
};

// ---------------------------------------------------------------------------
// The window, recording what the supervisor tells it.

class RecordingWindow final : public app::SupervisorWindow, public devices::NativeWindow {
 public:
  // kKinds is the number of kinds; it sizes counts_ and kNames.
  enum Kind { kReloadDevice, kReloadParameters, kAsioReset, kUpdateRouting, kErrorStartDevice, kKinds };
  static constexpr const char* kNames[kKinds] = {"ReloadDevice", "ReloadParameters", "AsioReset", "UpdateRouting",
                                                 "ErrorStartDevice"};

  void ReloadDevice() override { Count(kReloadDevice); }
  void ReloadParameters() override { Count(kReloadParameters); }
  void AsioReset() override { Count(kAsioReset); }
  void UpdateRouting() override { Count(kUpdateRouting); }
  // Keeps the last error text for the message printed when the first start fails.
  void ErrorStartDevice(const std::string& html) override {
    {
      std::lock_guard lock(mu_);
      lastError_ = html;
    }
    Count(kErrorStartDevice);
  }
  // The window hands out itself as the native handle.
  void* NativeHandle() const override { return const_cast<RecordingWindow*>(this); }

  uint64_t Get(Kind k) const {
    std::lock_guard lock(mu_);
    return counts_[k];
  }
  std::string LastError() const {
    std::lock_guard lock(mu_);
    return lastError_;
  }
  /// Waits until Get(k) > after; false on timeout.
  bool WaitAbove(Kind k, uint64_t after, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    // Callers pass a count they read before acting, so an event that arrives in between still
    // satisfies the wait.
    return cv_.wait_for(lock, timeout, [&] { return counts_[k] > after; });
  }

 private:
  // The count is raised under the lock and waiters are notified after it is released; WaitAbove
  // checks its predicate again when it wakes.
  void Count(Kind k) {
    {
      std::lock_guard lock(mu_);
      ++counts_[k];
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t counts_[kKinds] = {};
  std::string lastError_;
};

// ---------------------------------------------------------------------------
// The external web server, kept on the loopback address with a free port so
// that a soak never opens a port to the network nor collides with another
// run; everything else is the real server.

class LoopbackServer final : public app::ExternalServer {
 public:
  explicit LoopbackServer(web::ExternalWebServer& real) : real_(real) {}
  // Forces the loopback interface, port 0 (the system picks a free port) and enabled, whatever the
  // settings say. It then records the address the real server got, so pages find it after each
  // restart.
  void StartServerWeb(const devices::DeviceParameters& params) override {
    devices::DeviceParameters p = params;
    p.WebHTTPInterface = "127.0.0.1";
    p.WebHTTPPort = 0;
    p.WebHTTPEnable = true;
    real_.StartServerWeb(p);
    std::lock_guard lock(mu_);
    // Empty when the server did not start, in which case pages don't try to connect.
    address_ = real_.Current() ? real_.Current()->Address() : "";
    ++starts_;
  }
  void StopServerWeb() override {
    {
      std::lock_guard lock(mu_);
      // The address is cleared before the server stops, so pages stop reaching for it.
      address_.clear();
    }
    real_.StopServerWeb();
  }
  bool IsRunning() const override { return real_.IsRunning(); }
  void SendCommand(const std::string& cmd, const devices::Json& data) override { real_.SendCommand(cmd, data); }

  std::string Address() const {
    std::lock_guard lock(mu_);
    return address_;
  }
  uint64_t Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  web::ExternalWebServer& real_;
  mutable std::mutex mu_;
  std::string address_;
  uint64_t starts_ = 0;
};

// ---------------------------------------------------------------------------
// What the pages loaded, per instance: the last preset whose load was
// answered, and the ones whose answer was lost with the connection (they may
// or may not have been applied).

class PresetLedger {
 public:
  // One slot per instance index; every i passed in must be below the instance count.
  explicit PresetLedger(int instances) : last_(instances), maybe_(instances) {}
  void Loaded(int i, const std::string& name) {
    std::lock_guard lock(mu_);
    last_[i] = name;
    // A load that was answered replaces the uncertain loads before it.
    maybe_[i].clear();
  }
  void Uncertain(int i, const std::string& name) {
    std::lock_guard lock(mu_);
    maybe_[i].insert(name);
  }
  /// "" when `actual` is what instance `i` may hold, else what was expected.
  std::string Check(int i, const std::string& actual) const {
    std::lock_guard lock(mu_);
    if (last_[i].empty() && maybe_[i].empty()) return {};  // never loaded: anything it had
    // Accepted values are the last answered preset and any load whose answer was lost. Otherwise
    // the expected text joins them, for example "Pop|Rock" for last "Pop" with "Rock" uncertain.
    if (actual == last_[i] || maybe_[i].contains(actual)) return {};
    std::string want = last_[i];
    for (const auto& m : maybe_[i]) want += "|" + m;
    return want;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> last_;
  std::vector<std::set<std::string>> maybe_;
};

// Counters shared by all pages and updated from their threads.
struct ClientStats {
  std::atomic<uint64_t> connects{0}, vanished{0}, polls{0}, parameterReads{0}, loads{0}, loadsRefused{0},
      commandErrors{0}, transportErrors{0}, pushes{0};
};

// One page: connects to the external server wherever it now listens, takes a
// command client on each of its instances, polls them ("change") ten times a
// second, reads the global parameters every second, loads a preset every five
// seconds, and drops its connection without closing when asked to vanish or
// when anything fails (a reset closes the server and the clients).
class Page {
 public:
  // Instances are dealt round-robin: with 3 pages and 8 instances, page 1 owns instances 1, 4 and
  // 7.
  Page(int id, int clients, int instances, LoopbackServer& server, PresetLedger& ledger, ClientStats& stats)
      : id_(id), server_(server), ledger_(ledger), stats_(stats) {
    for (int i = id; i < instances; i += clients) own_.push_back(i);
  }
  void Start() { thread_ = std::thread([this] { Run(); }); }
  // stop_ is set under mu_ so that Pause's wait sees it and wakes at once.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Only sets a flag; the page's own thread drops the connection on its next round.
  void Vanish() { vanish_.store(true); }
  bool Ready() const { return ready_.load(); }

 private:
  // Waits `d` or until stopped; false when stopped.
  bool Pause(milliseconds d) {
    std::unique_lock lock(mu_);
    // wait_for with a predicate returns true when the wait ends because of stop, so Pause returns
    // false then.
    return !cv_.wait_for(lock, d, [&] { return stop_; });
  }
  // Only drops the operator asked for count as vanished. Drops after failures go through here too,
  // but are not counted.
  void Drop(bool vanished) {
    client_.Vanish();
    ready_.store(false);
    if (vanished) stats_.vanished.fetch_add(1);
  }
  bool Open() {
    const std::string address = server_.Address();
    // An empty address means the server is down. A non-empty Error counts as true, so a failed
    // Connect also returns false here.
    if (address.empty() || client_.Connect(address, seconds(5))) return false;
    stats_.connects.fetch_add(1);
    for (int i : own_) {
      // Takes a command client on each owned instance; any failure abandons the connection, and
      // Run starts over.
      auto a = client_.Call("NewClient", Json{{"Idx", i}}, seconds(10));
      if (a.error) {
        (a.transport ? stats_.transportErrors : stats_.commandErrors).fetch_add(1);
        return false;
      }
    }
    return true;
  }
  // The answer of an instance command; false when the connection must go.
  bool Send(int i, const Json& cmd, Json* answer = nullptr, bool* refused = nullptr) {
    // The instance command travels as JSON text inside the page command's data.
    auto a = client_.Call("SendCommand", Json{{"Idx", i}, {"Cmd", cmd.dump()}}, seconds(10));
    if (a.error) {
      (a.transport ? stats_.transportErrors : stats_.commandErrors).fetch_add(1);
      // refused means the server answered with an error, whereas a transport failure leaves the
      // outcome unknown.
      if (refused) *refused = !a.transport;
      return false;
    }
    if (answer) *answer = a.data;
    return true;
  }

  // Loops every 100 ms. Each tick polls all owned instances. Every 10th tick (about once a second)
  // reads the global parameters, and every 50th tick (about every five seconds) loads the next
  // preset on one owned instance. A failure drops the connection; a failed open adds a 400 ms
  // pause before the next try.
  void Run() {
    uint64_t tick = 0;
    // Pages start at different presets: page id begins with kPresets[id].
    size_t preset = static_cast<size_t>(id_);
    while (Pause(milliseconds(100))) {
      // exchange clears the request, so one Vanish drops the connection only once.
      if (vanish_.exchange(false) && client_.Connected()) Drop(true);
      if (!client_.Connected()) {
        if (!Open()) {
          Drop(false);
          Pause(milliseconds(400));
          continue;
        }
        ready_.store(true);
      }
      ++tick;
      bool ok = true;
      for (int i : own_) {
        // Once ok is false, the remaining polls are skipped by short-circuit evaluation.
        ok = ok && Send(i, Json{{"change", nullptr}});
        if (ok) stats_.polls.fetch_add(1);
      }
      if (ok && tick % 10 == 0) {
        auto a = client_.Call("GetAllParameters", nullptr, seconds(10));
        ok = !a.error;
        if (ok) {
          stats_.parameterReads.fetch_add(1);
        } else {
          (a.transport ? stats_.transportErrors : stats_.commandErrors).fetch_add(1);
        }
      }
      if (ok && tick % 50 == 0) {
        // Cycles through the owned instances, one load every 50 ticks.
        const int i = own_[(tick / 50) % own_.size()];
        const std::string name = kPresets[preset++ % kPresets.size()];
        bool refused = false;
        if (Send(i, Json{{"load", name}}, nullptr, &refused)) {
          ledger_.Loaded(i, name);
          stats_.loads.fetch_add(1);
        } else {
          ok = false;
          // A refused load applied nothing. A load whose answer was lost may or may not have
          // applied, so the ledger marks it uncertain.
          if (refused) {
            stats_.loadsRefused.fetch_add(1);
          } else {
            ledger_.Uncertain(i, name);
          }
        }
      }
      if (!ok) Drop(false);
    }
    // Pushes are added to the shared total once, when the page stops.
    stats_.pushes.fetch_add(client_.Pushes());
    client_.Vanish();
  }

  const int id_;
  LoopbackServer& server_;
  PresetLedger& ledger_;
  ClientStats& stats_;
  std::vector<int> own_;
  PageClient client_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> vanish_{false};
  std::atomic<bool> ready_{false};
};

// ---------------------------------------------------------------------------

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Steps past the option's argument. A missing argument gives "", which stoi rejects by
    // throwing, and the catch below turns that into a usage error.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    try {
      if (a == "--seconds") o->seconds = std::stoi(next());
      else if (a == "--pace") o->pace = std::stoi(next());
      else if (a == "--warmup") o->warmup = std::stoi(next());
      else if (a == "--clients") o->clients = std::stoi(next());
      else if (a == "--buffer") o->buffer = std::stoi(next());
      else if (a == "--work") o->work = next();
      else if (a == "--json") o->json = next();
      else if (a == "--bin") o->bin = next();
      else return false;
    } catch (...) {
      return false;
    }
  }
  // --work is required and the counts must be positive; warmup and buffer are not checked.
  return o->seconds > 0 && o->pace > 0 && o->clients > 0 && !o->work.empty();
}

// Registers the card under LocalMachine software\asio\<name>, with its channel counts, buffer
// size, input source and control file. Under ClassesRoot it sets the InprocServer32 default value
// to asio-virtual.so in the bin folder. Both go into the stores the environment names.
Error RegisterCard(const Options& o, const fs::path& control) {
  auto card = reg::CreateKey(reg::RootKey(reg::Hive::LocalMachine), std::string("software\\asio\\") + kDevice,
                             reg::kKeyAll);
  if (!card) return card.error;
  reg::Key& k = card.value.key;
  // The initializer list makes every write happen before the loop starts; the loop then returns
  // the first error among them.
  for (Error e : {k.SetString("clsid", kClsid), k.SetString("description", kDevice), k.SetDword("Inputs", 16),
                  k.SetDword("Outputs", 16), k.SetDword("BufferSize", static_cast<uint32_t>(o.buffer)),
                  k.SetString("InputSource", "noise"), k.SetString("ControlFile", control.string())}) {
    if (e) return e;
  }
  auto server = reg::CreateKey(reg::RootKey(reg::Hive::ClassesRoot),
                               std::string("clsid\\") + kClsid + "\\InprocServer32", reg::kKeyAll);
  if (!server) return server.error;
  // The empty name is the key's default value.
  return server.value.key.SetString("", (fs::path(o.bin) / "asio-virtual.so").string());
}

// The routing as pages see it: per instance its input group and output groups.
using Routing = std::vector<std::pair<int, std::vector<int>>>;
// Used at the end to compare the live device with one started afresh.
Routing RoutingOf(const devices::Device& d) {
  Routing r;
  for (const auto& i : d.Instances) r.emplace_back(i.InputIdx, i.OutputsIdx);
  return r;
}
std::vector<uint64_t> PortsOf(const devices::Device& d) {
  std::vector<uint64_t> p;
  for (const auto& i : d.Instances) p.push_back(i.HttpPort);
  return p;
}

Json FiguresJson(const Figures& f) {
  return Json{{"t_s", f.t},           {"rss_kib", f.rssKiB},          {"threads", f.threads},
              {"fds", f.fds},         {"switches", f.switches},       {"late_switches", f.late},
              {"bare_ticks", f.bareTicks}, {"bare_late", f.bareLate}};
}

// Builds the assembly, warms up, runs the operator's actions for o.seconds, settles, and stops
// everything. It then reads the settings back through fresh managers and writes the report. It
// returns 0, 1 or 2, and the watchdog exits with 3.
int Run(const Options& o) {
  // Both must be set before anything is written to a store.
  if (platform::GetEnv("MIRLOT_MACHINE_REGISTRY").empty() || platform::GetEnv("XDG_CONFIG_HOME").empty()) {
    std::cerr << "torvin-soak: set XDG_CONFIG_HOME and MIRLOT_MACHINE_REGISTRY to private places\n";
    return 2;
  }
  const fs::path work = o.work;
  const fs::path control = work / "control";
  std::error_code ec;
  fs::create_directories(work, ec);
  // Creates the control file, or empties it, so the driver starts with no fault.
  std::ofstream(control).flush();

  logging::SetupLogging(app::kLogName, logging::LevelForVerbosity(0));
  logging::AppLibraryLogger libraryLogger(logging::GetSeverity());
  auto fail = [](const std::string& what) {
    std::cerr << "torvin-soak: " << what << "\n";
    return 2;
  };

  if (Error e = RegisterCard(o, control)) return fail("cannot register the card: " + e.Text());
  ClockCounter counter;
  if (Error e = counter.Open((fs::path(o.bin) / "asio-virtual.so").string())) return fail(e.Text());
  // The processing library is looked up the way torvin-host would, from that program's path in the
  // bin folder.
  auto found = app::FindLibrary(app::kTorvinLibrary, (fs::path(o.bin) / "torvin-host").string());
  if (!found) return fail("cannot load the processing library: " + found.error.Text());
  std::shared_ptr<library::ProcessLibrary> lib = found.value;
  lib->RegisterLogger(&libraryLogger);
  lib->SetLogSeverity(libraryLogger.severity());

  // The assembly, as the program's, minus the window and the internal server.
  devices::MainProcess mainprocess(lib);
  app::Process_Torvin product(lib);
  app::Config config;
  config.ProductName = app::kProductName;
  config.Title = product.GetTitle();
  config.DeviceUse = kDevice;
  config.processInfo = &product;
  config.LogName = app::kLogName;
  config.Version = app::kVersion;

  devices::DriverDeviceManager manager(product, &product, mainprocess);
  parameters::ParametersManager params(product.GetShortName());
  // The admin password is read from the global parameters each time it is asked for.
  manager.SetAdminPasswordSource([&params] { return params.GetAllParameters().AdminPassword.Decrypt(); });
  RecordingWindow window;
  manager.SetWebView(&window);

  web::ProductJSONServer json;
  web::Services services;
  services.config = &config;
  services.mainprocess = &mainprocess;
  services.manager = &manager;
  services.parameters = &params;
  services.json = &json;
  services.theme = [] { return std::string(); };
  std::atomic<uint64_t> serverErrors{0};
  // Counts the error messages the server reports, for the report.
  web::ExternalWebServer external(services, [&serverErrors](const std::string&, bool isError) {
    if (isError) serverErrors.fetch_add(1);
  });
  LoopbackServer server(external);

  // Signals for the supervisor: a page being ready, a server restart and quit.
  Rendezvous pageReady, restartWebServer, quit;
  app::ThemeEvent theme;
  // Waited on after quit is signalled, before the supervisor thread is joined.
  std::latch supervisorDone(1);
  app::SupervisorInputs in;
  in.DeviceUse = kDevice;
  in.device = &product;
  in.info = &product;
  in.manager = &manager;
  in.window = &window;
  in.server = &server;
  in.pageReady = &pageReady;
  in.restartWebServer = &restartWebServer;
  in.updateParam = &params.GetUpdateParam();
  in.quit = &quit;
  in.theme = &theme;
  in.done = &supervisorDone;
  // The thread gets its own copy of in.
  std::thread supervisor([in] { app::Supervisor(in).Run(); });
  // Signalled at once, since there is no window page to signal it.
  pageReady.Signal();

  BareClock bare;
  // One buffer period: with 64 frames at 48000 Hz, 1e9 × 64 / 48000 gives 1333333 ns in integer
  // arithmetic.
  bare.Start(std::chrono::nanoseconds(1'000'000'000LL * o.buffer / lib->GetSampleRate()));
  const auto t0 = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  auto figures = [&] {
    Figures f;
    f.t = since();
    f.rssKiB = RssKiB();
    f.threads = CountEntries("/proc/self/task");
    f.fds = CountEntries("/proc/self/fd");
    const auto c = counter.Read();
    f.switches = c.switches;
    f.late = c.late;
    f.bareTicks = bare.Ticks();
    f.bareLate = bare.Late();
    return f;
  };

  // A watchdog: an action that blocks for two minutes means the program hangs.
  std::atomic<int64_t> lastProgress{0};
  std::string stuckIn;
  std::mutex stuckMu;
  // Each step records the time and its name, so the watchdog can report the step that stopped
  // moving.
  auto progress = [&](const std::string& what) {
    lastProgress.store(std::chrono::duration_cast<seconds>(Clock::now() - t0).count());
    std::lock_guard lock(stuckMu);
    stuckIn = what;
  };
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    while (!finished.load()) {
      std::this_thread::sleep_for(milliseconds(500));
      // After more than 120 s without progress it prints the step and ends the process at once
      // with 3. std::_Exit runs no destructors and joins no threads.
      if (std::chrono::duration_cast<seconds>(Clock::now() - t0).count() - lastProgress.load() > 120) {
        std::lock_guard lock(stuckMu);
        std::cerr << "torvin-soak: stuck for 2 minutes in " << stuckIn << "\n";
        std::cerr.flush();
        std::_Exit(3);
      }
    }
  });

  int exitCode = 0;
  Json report;
  {
    progress("first start");
    // The first ReloadDevice shows that the device runs. Without it within 60 s the run ends with
    // 2 and the last error text.
    if (!window.WaitAbove(RecordingWindow::kReloadDevice, 0, seconds(60))) {
      std::cerr << "torvin-soak: the device did not start: " << window.LastError() << "\n";
      std::_Exit(2);
    }
    const int instances = static_cast<int>(mainprocess.InstanceCount());

    // Every instance's web server on a free port, as the page moves them.
    progress("instance ports");
    for (int i = 0; i < instances; ++i) {
      auto l = web::Listener::Listen("127.0.0.1:0");
      if (!l) continue;
      const unsigned port = l.value.Port();
      // Assigning an empty Listener frees the port before UpdatePort hands it to the instance.
      l.value = web::Listener();
      if (Error e = manager.UpdatePort(port, i)) std::cerr << "torvin-soak: UpdatePort " << e.Text() << "\n";
    }

    PresetLedger ledger(instances);
    ClientStats cstats;
    std::vector<std::unique_ptr<Page>> pages;
    for (int k = 0; k < o.clients; ++k) {
      pages.push_back(std::make_unique<Page>(k, o.clients, instances, server, ledger, cstats));
      pages.back()->Start();
    }
    auto allReady = [&](Clock::duration timeout) {
      const auto until = Clock::now() + timeout;
      while (Clock::now() < until) {
        if (std::all_of(pages.begin(), pages.end(), [](const auto& p) { return p->Ready(); })) return true;
        std::this_thread::sleep_for(milliseconds(50));
      }
      return false;
    };

    progress("warm-up");
    std::this_thread::sleep_for(seconds(o.warmup));
    // Waits up to 20 s for all pages. The result is ignored, and the warm-up sample is taken
    // either way.
    allReady(seconds(20));
    // The baseline for the growth checks and the late counts.
    const Figures start = figures();
    std::vector<Figures> samples{start};
    std::cerr << Format("torvin-soak: warmed up: %d instances, RSS %d KiB, %d threads, %d fds\n", instances,
                        start.rssKiB, start.threads, start.fds);

    // Card faults through the control file. A fault stays in the file only
    // until it was taken: a driver loaded later would read it again.
    auto inject = [&](const std::string& line) {
      // Truncates first, so the file holds only this fault line.
      std::ofstream(control, std::ios::trunc) << line << "\n";
    };
    auto clearControl = [&] { std::ofstream(control, std::ios::trunc).flush(); };

    std::map<std::string, uint64_t> injected;
    uint64_t resetsWanted = 0, resetsRecovered = 0;
    std::vector<double> recoveryMs;
    std::vector<std::string> unrecovered;
    // A reset of any origin: the pages are told (AsioReset), the device runs
    // again (ReloadDevice) and its clock switches again.
    uint64_t lateAroundResets = 0;
    // Waits up to 15 s for AsioReset and then up to 60 s for ReloadDevice. It then waits up to 2 s
    // (100 × 20 ms) for more than two new switches. Recovery time is measured from before the
    // fault. One more second is included in lateAroundResets.
    auto awaitRestart = [&](const std::string& what, uint64_t resetsBefore, uint64_t reloadsBefore,
                            Clock::time_point began, uint64_t lateBefore) {
      ++resetsWanted;
      const bool told = window.WaitAbove(RecordingWindow::kAsioReset, resetsBefore, seconds(15));
      // Clearing the file as soon as the reset is reported keeps a driver loaded again from
      // reading the same fault a second time.
      if (told) clearControl();
      const bool running = told && window.WaitAbove(RecordingWindow::kReloadDevice, reloadsBefore, seconds(60));
      bool switching = false;
      if (running) {
        const uint64_t s0 = counter.Read().switches;
        for (int n = 0; n < 100 && !switching; ++n) {
          std::this_thread::sleep_for(milliseconds(20));
          switching = counter.Read().switches > s0 + 2;
        }
      }
      clearControl();
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      // Switches around a restart are counted apart from the steady ones:
      // the second after the device runs again belongs to the restart.
      std::this_thread::sleep_for(seconds(1));
      // Late switches from just before the fault through this extra second.
      lateAroundResets += counter.Read().late - lateBefore;
      // A reset counts as recovered only if the clock switches again and the device is loaded.
      // Otherwise a line recording how far each stage got is kept.
      if (switching && product.DeviceLoaded()) {
        ++resetsRecovered;
        recoveryMs.push_back(took);
      } else {
        unrecovered.push_back(Format("%s at %.0f s (told %v, running %v, switching %v)", what, since(), told,
                                     running, switching));
      }
    };
    // resets says whether this fault should restart the device. Other faults get 300 ms before the
    // file is cleared.
    auto fault = [&](const std::string& kind, const std::string& line, bool resets) {
      ++injected[kind];
      // Counts are read before injecting, so awaitRestart waits only for new events.
      const uint64_t r = window.Get(RecordingWindow::kAsioReset), d = window.Get(RecordingWindow::kReloadDevice);
      const auto began = Clock::now();
      const uint64_t late = counter.Read().late;
      inject(line);
      if (resets) {
        awaitRestart(kind, r, d, began, late);
      } else {
        std::this_thread::sleep_for(milliseconds(300));
        clearControl();
      }
    };

    std::set<std::string> routingRefusals;
    uint64_t routingOk = 0, routingRefused = 0, settingsWritten = 0, settingsFailed = 0, themes = 0;
    uint64_t serverRestarts = 0;
    size_t vanishes = 0;
    int routingStep = 0;
    // Each call targets the next instance in turn and the next of four kinds of change, both from
    // routingStep. At step 5 with 3 instances it picks instance 2 and turn 1, which replaces that
    // instance's first output with the last free one when both exist.
    auto routingChange = [&] {
      const devices::Device d = manager.GetCurrentDevice();
      if (d.Instances.empty()) return;
      const int inst = routingStep % static_cast<int>(d.Instances.size());
      const auto& mine = d.Instances[static_cast<size_t>(inst)];
      const std::vector<int> free = manager.GetDriverIOAvailableOutputsIdx();
      const int groups = static_cast<int>(manager.GetIOInputsName().size());
      // The turn's change when it applies to this instance, else its input
      // moved to the next group (always possible).
      Error e;
      const int turn = routingStep++ % 4;
      if (turn == 0 && !free.empty()) {
        e = manager.AddOutputFromInst(inst, free.front());
      } else if (turn == 1 && !mine.OutputsIdx.empty() && !free.empty()) {
        e = manager.ReplaceOutputFromInst(inst, mine.OutputsIdx.front(), free.back());
      } else if (turn == 2 && mine.OutputsIdx.size() > 1) {
        e = manager.RemoveOutputFromInst(inst, mine.OutputsIdx.back());
      } else if (groups > 0) {
        // The fallback moves the input to the next group and wraps around: with 4 groups, input 3
        // goes to group 0.
        e = manager.AddInputFromInst(inst, (mine.InputIdx + 1) % groups);
      } else {
        e = manager.RemoveInputFromInst(inst);
      }
      // Refusals are counted, and their distinct texts are kept for the report.
      if (e) {
        ++routingRefused;
        routingRefusals.insert(e.Text());
      } else {
        ++routingOk;
      }
    };
    // The page's settings save: global and device parameters together.
    int settingsStep = 0;
    // Like a page's settings save, each call toggles one field in turn: ShowStats,
    // StartupCheckUpdate, or one device button's Display. It then writes the global and device
    // parameters through their JSON forms.
    auto settingsChange = [&] {
      parameters::WebParameters web = params.GetAllWebParameters();
      Json global = Json::parse(web.ToJSON());
      devices::DeviceParameters p = manager.GetParameters();
      Json device = p;
      switch (settingsStep++ % 3) {
        case 0: global["ShowStats"] = !global.value("ShowStats", false); break;
        case 1: global["StartupCheckUpdate"] = !global.value("StartupCheckUpdate", true); break;
        default:
          // The button is chosen by the step count modulo the number of buttons.
          if (!device["DisplayButtons"].empty()) {
            auto& b = device["DisplayButtons"][static_cast<size_t>(settingsStep) % device["DisplayButtons"].size()];
            b["Display"] = !b.value("Display", false);
          }
          break;
      }
      // Each step runs only when the one before it succeeded, and any failure counts once.
      Error e = web.FromJSON(global.dump());
      if (!e) e = devices::ParametersFromJSON(device, &p);
      if (!e) e = params.SetAllWebParameters(web);
      if (!e) e = manager.SetParameters(p);
      e ? ++settingsFailed : ++settingsWritten;
    };

    using Action = std::pair<const char*, std::function<void()>>;
    // The operator's script, 14 actions run in this order and then repeated. Among the card
    // faults, reset and rate change are expected to restart the device.
    const std::vector<Action> actions = {
        {"card reset", [&] { fault("reset", "message:reset@0s", true); }},
        {"routing", routingChange},
        {"settings", settingsChange},
        {"card overload", [&] { fault("overload", "message:overload@0s", false); }},
        {"server restart",
         [&] {
           // Pages pick up the server's new address through LoopbackServer when they reconnect.
           restartWebServer.Signal();
           ++serverRestarts;
         }},
        {"page vanishes", [&] { pages[vanishes++ % pages.size()]->Vanish(); }},
        {"card resync", [&] { fault("resync", "message:resync@0s", false); }},
        {"routing", routingChange},
        {"card rate change", [&] { fault("rate", "rate:44100@0s", true); }},
        {"theme",
         [&] {
           // Alternates between light and dark, starting with light.
           theme.Post(themes++ % 2 ? "dark" : "light");
         }},
        {"settings", settingsChange},
        {"page reloads driver",
         [&] {
           ++injected["page reload"];
           const uint64_t r = window.Get(RecordingWindow::kAsioReset),
                          d = window.Get(RecordingWindow::kReloadDevice);
           const auto began = Clock::now();
           const uint64_t late = counter.Read().late;
           // The reload goes through the manager directly, as a page's bound function would, and
           // is awaited like a card reset.
           manager.ReloadDriver();
           awaitRestart("page reload", r, d, began, late);
         }},
        {"card latency", [&] { fault("latency", "message:latency@0s", false); }},
        {"routing", routingChange},
    };

    // The end is fixed from t0, so time spent waiting for pages after warm-up shortens the
    // operator phase.
    const auto end = t0 + seconds(o.warmup + o.seconds);
    auto nextSample = Clock::now() + seconds(30);
    size_t step = 0;
    while (Clock::now() < end) {
      const Action& a = actions[step++ % actions.size()];
      progress(a.first);
      a.second();
      progress("pause");
      // A pause never runs past the end.
      const auto next = std::min(end, Clock::now() + seconds(o.pace));
      while (Clock::now() < next) {
        // Sleeps in slices of at most 200 ms, so long pauses still take a sample every 30 s.
        std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), milliseconds(200)));
        if (Clock::now() >= nextSample) {
          samples.push_back(figures());
          // Advances from the previous due time, which keeps samples on a 30 s grid.
          nextSample += seconds(30);
        }
      }
    }

    // The end sample in the state of the start one: device running, pages on.
    progress("settling");
    // Gives the device up to 30 s to be loaded again after the last action.
    for (int n = 0; n < 300 && !product.DeviceLoaded(); ++n) std::this_thread::sleep_for(milliseconds(100));
    allReady(seconds(30));
    std::this_thread::sleep_for(seconds(2));
    const Figures last = figures();
    samples.push_back(last);
    // Captured while everything still runs, to be compared or reported after shutdown.
    const auto clocks = counter.Read();
    const auto compute = manager.GetComputeStats_ms();
    const auto switching = manager.GetSwitchStats_ms();
    const devices::Device live = manager.GetCurrentDevice();
    const devices::DeviceParameters liveParams = manager.GetParameters();
    const parameters::Parameters liveGlobal = params.GetAllParameters();

    // Stops the baseline clock, then the pages, then the supervisor through quit, so only the
    // fresh managers act during read-back.
    bare.Stop();
    progress("pages ending");
    for (auto& p : pages) p->Stop();
    progress("quit");
    quit.Signal();
    supervisorDone.wait();
    supervisor.join();

    // Everything written during the run, read back by fresh managers from
    // the registry and the instances' state files.
    progress("read-back");
    std::vector<std::string> lost;
    {
      // The fresh managers read from the stores and state files, not from the live objects.
      parameters::ParametersManager freshParams(product.GetShortName());
      const parameters::Parameters g = freshParams.GetAllParameters();
      if (g.ShowStats != liveGlobal.ShowStats) lost.push_back("ShowStats");
      if (g.StartupCheckUpdate != liveGlobal.StartupCheckUpdate) lost.push_back("StartupCheckUpdate");
      devices::DriverDeviceManager fresh(product, &product, mainprocess);
      // The fresh manager reports to the same window, so its events add to the window counts.
      fresh.SetWebView(&window);
      if (Error e = fresh.Start(kDevice)) {
        lost.push_back("device does not start again: " + e.Text());
      } else {
        const devices::Device d = fresh.GetCurrentDevice();
        if (!(fresh.GetParameters() == liveParams)) lost.push_back("device parameters");
        if (RoutingOf(d) != RoutingOf(live)) lost.push_back("routing");
        if (PortsOf(d) != PortsOf(live)) lost.push_back("instance web server ports");
        if (d.usedinst != live.usedinst) lost.push_back("number of instances");
        for (int i = 0; i < static_cast<int>(mainprocess.InstanceCount()); ++i) {
          auto c = mainprocess.NewClient(i);
          if (!c) {
            lost.push_back(Format("instance %d: no client", i));
            continue;
          }
          // Asks each instance for its current preset. An unreadable answer leaves name empty,
          // which Check accepts only for instances that were never loaded.
          auto a = c.value->SendCommand(R"({"get":{"presetinfo":null}})");
          std::string name;
          if (a) {
            const Json j = Json::parse(a.value.text, nullptr, false);
            const Json info = j.is_object() ? j.value("get", Json::object()).value("presetinfo", Json()) : Json();
            if (info.is_object()) name = info.value("name", "");
          }
          if (std::string want = ledger.Check(i, name); !want.empty())
            lost.push_back(Format("instance %d preset %q, expected %q", i, name, want));
          c.value->Close();
        }
        fresh.Stop();
      }
    }

    // The report.
    double recoveryMax = 0, recoverySum = 0;
    for (double r : recoveryMs) {
      recoveryMax = std::max(recoveryMax, r);
      recoverySum += r;
    }
    // For example, 3 late switches out of 1,500,000 give 2 per million in the report.
    const uint64_t switches = last.switches - start.switches, late = last.late - start.late;
    // At least one reset must have been attempted, so a run too short for any reset fails.
    const bool recovered = resetsRecovered == resetsWanted && resetsWanted > 0;
    const bool threadsOk = last.threads <= start.threads + kThreadTolerance;
    const bool fdsOk = last.fds <= start.fds + kFdTolerance;
    // Only growth is checked: the end figure must not exceed the warm-up figure plus the
    // tolerance.
    const bool rssOk = last.rssKiB <= start.rssKiB + kRssToleranceKiB;
    const bool settingsOk = lost.empty();
    Json windowCounts = Json::object();
    for (int k = 0; k < RecordingWindow::kKinds; ++k)
      windowCounts[RecordingWindow::kNames[k]] = window.Get(static_cast<RecordingWindow::Kind>(k));
    // The six statistics in the order the manager returns them.
    auto stats6 = [](const std::array<double, 6>& s) {
      return Json{{"min", s[0]}, {"max", s[1]}, {"average", s[2]}, {"deviation", s[3]}, {"period", s[4]},
                  {"total", s[5]}};
    };
    Json sampleList = Json::array();
    for (const auto& s : samples) sampleList.push_back(FiguresJson(s));
    report = Json{
        {"seconds", o.seconds},
        {"instances", instances},
        {"buffer_frames", o.buffer},
        {"clients", o.clients},
        {"switches", switches},
        {"late_switches", late},
        {"late_switches_around_resets", lateAroundResets},
        {"bare_clock", {{"ticks", last.bareTicks - start.bareTicks},
                        {"late", last.bareLate - start.bareLate},
                        {"late_per_million", last.bareTicks > start.bareTicks
                                                 ? 1e6 * static_cast<double>(last.bareLate - start.bareLate) /
                                                       static_cast<double>(last.bareTicks - start.bareTicks)
                                                 : 0.0}}},
        {"late_per_million", switches ? 1e6 * static_cast<double>(late) / static_cast<double>(switches) : 0.0},
        {"worst_overrun_ms", static_cast<double>(clocks.worstNs) / 1e6},
        {"resets", {{"wanted", resetsWanted},
                    {"recovered", resetsRecovered},
                    {"recovery_ms_max", recoveryMax},
                    {"recovery_ms_average", recoveryMs.empty() ? 0.0 : recoverySum / recoveryMs.size()},
                    {"unrecovered", unrecovered}}},
        {"injected", injected},
        {"server_restarts", serverRestarts},
        {"server_starts", server.Starts()},
        {"server_errors", serverErrors.load()},
        {"routing_changes", {{"applied", routingOk}, {"refused", routingRefused}, {"refusals", routingRefusals}}},
        {"settings_writes", {{"saved", settingsWritten}, {"failed", settingsFailed}}},
        {"theme_posts", themes},
        {"pages", {{"connects", cstats.connects.load()},
                   {"vanished", cstats.vanished.load()},
                   {"polls", cstats.polls.load()},
                   {"parameter_reads", cstats.parameterReads.load()},
                   {"preset_loads", cstats.loads.load()},
                   {"preset_loads_refused", cstats.loadsRefused.load()},
                   {"command_errors", cstats.commandErrors.load()},
                   {"connection_errors", cstats.transportErrors.load()},
                   {"pushes", cstats.pushes.load()}}},
        {"window", windowCounts},
        {"compute_ms", stats6(compute)},
        {"switch_ms", stats6(switching)},
        {"start", FiguresJson(start)},
        {"end", FiguresJson(last)},
        {"tolerance", {{"threads", kThreadTolerance}, {"fds", kFdTolerance}, {"rss_kib", kRssToleranceKiB}}},
        {"samples", sampleList},
        {"lost_settings", lost},
        {"invariants", {{"resets_recovered", recovered},
                        {"threads_stable", threadsOk},
                        {"fds_stable", fdsOk},
                        {"rss_stable", rssOk},
                        {"no_lost_settings", settingsOk}}},
    };
    const bool ok = recovered && threadsOk && fdsOk && rssOk && settingsOk;
    report["ok"] = ok;
    exitCode = ok ? 0 : 1;
  }
  // The watchdog stops only after the report is built, so the read-back also counts against its
  // two minutes.
  finished.store(true);
  watchdog.join();

  // The summary; the JSON has everything, the samples too.
  std::ostringstream text;
  const Json& rs = report["resets"];
  text << "soak: " << o.seconds << " s, " << report["instances"] << " instances at " << o.buffer << " frames, "
       << o.clients << " pages\n"
       << "  switches " << report["switches"] << ", late " << report["late_switches"] << " ("
       << Format("%.2f", report["late_per_million"].get<double>()) << " per million), worst overrun "
       << Format("%.3f", report["worst_overrun_ms"].get<double>()) << " ms; "
       << report["late_switches_around_resets"] << " of the late ones within a restart\n"
       << "  baseline: a bare real-time clock at the same period, late "
       << Format("%.2f", report["bare_clock"]["late_per_million"].get<double>()) << " per million\n"
       << "  compute ms since the last start: average "
       << Format("%.3f", report["compute_ms"]["average"].get<double>()) << ", max "
       << Format("%.3f", report["compute_ms"]["max"].get<double>()) << " of a "
       << Format("%.3f", report["compute_ms"]["period"].get<double>()) << " ms period\n"
       << "  resets wanted " << rs["wanted"] << ", recovered " << rs["recovered"] << ", recovery average "
       << Format("%.0f", rs["recovery_ms_average"].get<double>()) << " ms, max "
       << Format("%.0f", rs["recovery_ms_max"].get<double>()) << " ms\n"
       << "  injected " << report["injected"] << ", server restarts " << report["server_restarts"] << "\n"
       << "  routing " << report["routing_changes"] << ", settings " << report["settings_writes"] << "\n"
       << "  pages " << report["pages"] << "\n"
       << "  window " << report["window"] << "\n"
       << "  start: RSS " << report["start"]["rss_kib"] << " KiB, " << report["start"]["threads"] << " threads, "
       << report["start"]["fds"] << " fds\n"
       << "  end:   RSS " << report["end"]["rss_kib"] << " KiB, " << report["end"]["threads"] << " threads, "
       << report["end"]["fds"] << " fds\n"
       << "  lost settings " << report["lost_settings"] << "\n"
       << "  invariants " << report["invariants"] << "\n"
       << "  " << (report["ok"].get<bool>() ? "OK" : "FAILED") << "\n";
  std::cout << text.str();
  std::cout.flush();
  // The full report, samples included, when --json was given.
  if (!o.json.empty()) std::ofstream(o.json) << report.dump(2) << "\n";
  lib->Close();
  return exitCode;
}

}  // namespace
}  // namespace mirlot::soak

int main(int argc, char** argv) {
  mirlot::soak::Options o;
  // By default the bin folder is found two levels above the executable's folder.
  o.bin = (std::filesystem::path(mirlot::platform::ExecutableDirectory()) / ".." / ".." / "bin").lexically_normal();
  if (!mirlot::soak::ParseOptions(argc, argv, &o)) {
    std::cerr << "usage: torvin-soak --work DIR [--seconds N] [--pace S] [--warmup S] [--clients N] [--buffer FRAMES]"
                 " [--json FILE] [--bin DIR]\n";
    // Usage errors exit with 2, the same code as set-up errors.
    return 2;
  }
  return mirlot::soak::Run(o);
}
