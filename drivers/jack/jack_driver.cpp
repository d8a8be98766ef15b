/*
 * Presents a JACK client through the AsioDriver operation table. ReadSettings loads the names and
 * channel counts from the registry, and CreateDriver returns the embedded base whose ops forward
 * to a Driver. The host calls Init to open the client and register ports, CreateBuffers to bind
 * two halves per channel, then Start to activate. On each JACK cycle, Process copies inputs into
 * the current half, calls bufferSwitch, copies that half to the outputs and flips halves.
 * Notifications reach the host only while running, under messageMu_, which Stop also takes.
 */
#include "drivers/jack/jack_driver.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/registry.h"

namespace mirlot::drivers::jack {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Driver {
 public:
  // handle_ pairs the ops table with a back pointer, so each static op can find this Driver from
  // the AsioDriver* the host passes.
  explicit Driver(Settings s) : s_(std::move(s)) {
    handle_.base.ops = &kOps;
    handle_.self = this;
  }
  ~Driver() { Exit(); }
  AsioDriver* base() { return &handle_.base; }

 private:
  // The host only holds &handle_.base, which is Handle's first member, so the pointer converts
  // back to the Handle whose self is this Driver.
  static Driver* Self(AsioDriver* d) { return reinterpret_cast<Handle*>(d)->self; }

  int32_t Init() {
    if (client_) return ASE_OK;
    // JackNoStartServer makes the open fail when no server is running, which is reported as
    // ASE_NotPresent.
    int options = JackNoStartServer;
    if (!s_.serverName.empty()) options |= JackServerName;
    jack_status_t status;
    client_ = s_.serverName.empty()
                  ? jack_client_open(s_.clientName.c_str(), static_cast<jack_options_t>(options), &status)
                  : jack_client_open(s_.clientName.c_str(), static_cast<jack_options_t>(options), &status,
                                     s_.serverName.c_str());
    if (!client_) return ASE_NotPresent;
    rate_ = jack_get_sample_rate(client_);
    frames_ = static_cast<int32_t>(jack_get_buffer_size(client_));
    // Ports are numbered from 1 per direction: with 2 inputs and 2 outputs, ports_ holds in_1,
    // in_2, out_1, out_2.
    for (int i = 0; i < s_.inputs + s_.outputs; ++i) {
      const bool input = i < s_.inputs;
      const std::string name = (input ? "in_" : "out_") + std::to_string(input ? i + 1 : i - s_.inputs + 1);
      jack_port_t* p = jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                          input ? JackPortIsInput : JackPortIsOutput, 0);
      if (!p) {
        // A failed registration closes the client, so a later Init starts from scratch.
        Exit();
        return ASE_HWMalfunction;
      }
      ports_.push_back(p);
    }
    jack_set_process_callback(client_, Process, this);
    jack_set_sample_rate_callback(client_, RateChanged, this);
    jack_set_buffer_size_callback(client_, SizeChanged, this);
    jack_set_xrun_callback(client_, Xrun, this);
    jack_on_shutdown(client_, Shutdown, this);
    return ASE_OK;
  }

  int32_t Exit() {
    // Stop runs first so the client is deactivated before it is closed.
    Stop();
    if (client_) jack_client_close(client_);
    client_ = nullptr;
    ports_.clear();
    return ASE_OK;
  }

  int32_t CreateBuffers(AsioBufferInfo* infos, int32_t count, int32_t frames, const AsioCallbacks* cb) {
    // The host must use JACK's own buffer size; any other frames value is refused, as is a call
    // while running.
    if (!client_ || running_ || !cb || frames != frames_) return ASE_InvalidMode;
    callbacks_ = *cb;
    // Storage is made for every port, whatever the host requests. With frames 256, half 0 starts
    // at data() and half 1 at data()+256, and output channel c lives at index inputs+c.
    storage_.assign(ports_.size(), std::vector<float>(2 * static_cast<size_t>(frames)));
    for (int32_t i = 0; i < count; ++i) {
      AsioBufferInfo& b = infos[i];
      const int limit = b.isInput ? s_.inputs : s_.outputs;
      if (b.channelNum < 0 || b.channelNum >= limit) return ASE_InvalidParameter;
      std::vector<float>& v = storage_[b.isInput ? b.channelNum : s_.inputs + b.channelNum];
      b.buffers[0] = v.data();
      b.buffers[1] = v.data() + frames;
    }
    return ASE_OK;
  }

  int32_t Start() {
    if (!client_ || storage_.empty() || running_) return ASE_InvalidMode;
    half_ = 0;
    position_ = 0;
    {
      // running_ is set before activation so the first process cycle already sees it. It is
      // cleared again if activation fails.
      std::lock_guard lock(messageMu_);
      running_ = true;
    }
    if (jack_activate(client_) != 0) {
      std::lock_guard lock(messageMu_);
      running_ = false;
      return ASE_HWMalfunction;
    }
    if (s_.autoConnect) Connect();
    return ASE_OK;
  }

  // Pairs in_k with system:capture_k and out_k with system:playback_k. A missing system port is
  // skipped, and connect failures are ignored.
  void Connect() {
    for (int i = 0; i < s_.inputs + s_.outputs; ++i) {
      const bool input = i < s_.inputs;
      const std::string system =
          input ? "system:capture_" + std::to_string(i + 1) : "system:playback_" + std::to_string(i - s_.inputs + 1);
      if (!jack_port_by_name(client_, system.c_str())) continue;
      const char* mine = jack_port_name(ports_[i]);
      if (input) {
        jack_connect(client_, system.c_str(), mine);
      } else {
        jack_connect(client_, mine, system.c_str());
      }
    }
  }

  // Returns after the last process cycle: jack_deactivate waits for it.
  int32_t Stop() {
    {
      // Clearing running_ under messageMu_ makes a notice already inside Message finish first;
      // later notices see it false.
      std::lock_guard lock(messageMu_);
      if (!running_) return ASE_OK;
      running_ = false;
    }
    jack_deactivate(client_);
    return ASE_OK;
  }

  // JACK's real-time thread.
  static int Process(jack_nframes_t n, void* arg) {
    auto* d = static_cast<Driver*>(arg);
    const size_t frames = n;
    // While stopped, or when JACK's size no longer matches frames_ after a size change, outputs
    // are zeroed and the host is not called.
    if (!d->running_ || static_cast<int32_t>(n) != d->frames_) {
      for (int o = 0; o < d->s_.outputs; ++o) {
        std::memset(jack_port_get_buffer(d->ports_[d->s_.inputs + o], n), 0, frames * sizeof(float));
      }
      return 0;
    }
    // Inputs go into half h, the host processes that half in bufferSwitch, and the same half is
    // then copied to the outputs. half_ alternates 0, 1, 0.
    const int h = d->half_;
    for (int i = 0; i < d->s_.inputs; ++i) {
      std::memcpy(d->storage_[i].data() + h * frames, jack_port_get_buffer(d->ports_[i], n), frames * sizeof(float));
    }
    // Stored before the callback, so OpPosition reports the time of the switch now being
    // processed.
    d->switchTime_.store(NowNs(), std::memory_order_release);
    d->callbacks_.bufferSwitch(h, 1);
    for (int o = 0; o < d->s_.outputs; ++o) {
      const size_t c = static_cast<size_t>(d->s_.inputs + o);
      std::memcpy(jack_port_get_buffer(d->ports_[c], n), d->storage_[c].data() + h * frames, frames * sizeof(float));
    }
    // Counts frames since Start: after three 256-frame cycles it is 768.
    d->position_.fetch_add(static_cast<int64_t>(n), std::memory_order_acq_rel);
    d->half_ = 1 - h;
    return 0;
  }

  // JACK's notification threads: forwarded only while started, and stop
  // waits for one in flight.
  void Message(int32_t selector) {
    std::lock_guard lock(messageMu_);
    if (running_) callbacks_.asioMessage(selector, 0, nullptr, nullptr);
  }
  static int RateChanged(jack_nframes_t rate, void* arg) {
    auto* d = static_cast<Driver*>(arg);
    std::lock_guard lock(d->messageMu_);
    // Only a rate other than the one read at Init is forwarded.
    if (d->running_ && rate != d->rate_) d->callbacks_.sampleRateDidChange(rate);
    return 0;
  }
  static int SizeChanged(jack_nframes_t n, void* arg) {
    auto* d = static_cast<Driver*>(arg);
    // A reset is requested only when the size differs from the buffers' size; Process stays silent
    // meanwhile.
    if (static_cast<int32_t>(n) != d->frames_) d->Message(kAsioResetRequest);
    return 0;
  }
  static int Xrun(void* arg) {
    static_cast<Driver*>(arg)->Message(kAsioOverload);
    return 0;
  }
  static void Shutdown(void* arg) { static_cast<Driver*>(arg)->Message(kAsioResetRequest); }

  static void OpDestroy(AsioDriver* d) { delete Self(d); }
  static int32_t OpInit(AsioDriver* d, void*) { return Self(d)->Init(); }
  static int32_t OpExit(AsioDriver* d) { return Self(d)->Exit(); }
  static int32_t OpStart(AsioDriver* d) { return Self(d)->Start(); }
  static int32_t OpStop(AsioDriver* d) { return Self(d)->Stop(); }
  static int32_t OpChannels(AsioDriver* d, int32_t* in, int32_t* out) {
    if (!Self(d)->client_) return ASE_NotPresent;
    *in = Self(d)->s_.inputs;
    *out = Self(d)->s_.outputs;
    return ASE_OK;
  }
  static int32_t OpLatencies(AsioDriver* d, int32_t* in, int32_t* out) {
    *in = *out = Self(d)->frames_;
    return Self(d)->client_ ? ASE_OK : ASE_NotPresent;
  }
  // JACK fixes the buffer size, so minimum, maximum and preferred are equal and the granularity is
  // 0.
  static int32_t OpBufferSize(AsioDriver* d, int32_t* mn, int32_t* mx, int32_t* pref, int32_t* gran) {
    if (!Self(d)->client_) return ASE_NotPresent;
    *mn = *mx = *pref = Self(d)->frames_;
    *gran = 0;
    return ASE_OK;
  }
  // Only the rate JACK runs at is accepted; OpSetRate changes nothing and just accepts that rate.
  static int32_t OpCanRate(AsioDriver* d, double rate) {
    if (!Self(d)->client_) return ASE_NotPresent;
    return rate == Self(d)->rate_ ? ASE_OK : ASE_NoClock;
  }
  static int32_t OpGetRate(AsioDriver* d, double* rate) {
    *rate = Self(d)->rate_;
    return Self(d)->client_ ? ASE_OK : ASE_NotPresent;
  }
  static int32_t OpSetRate(AsioDriver* d, double rate) { return OpCanRate(d, rate); }
  static int32_t OpChannelInfo(AsioDriver* d, AsioChannelInfo* info) {
    Driver* self = Self(d);
    if (!self->client_) return ASE_NotPresent;
    const int limit = info->isInput ? self->s_.inputs : self->s_.outputs;
    if (info->channel < 0 || info->channel >= limit) return ASE_InvalidParameter;
    // Every channel reports active once buffers exist, since storage covers all ports.
    info->isActive = self->storage_.empty() ? 0 : 1;
    info->channelGroup = 0;
    info->type = ASIOSTFloat32LSB;
    jack_port_t* p = self->ports_[info->isInput ? info->channel : self->s_.inputs + info->channel];
    // snprintf truncates the JACK short name to fit the fixed name field.
    std::snprintf(info->name, sizeof info->name, "%s", jack_port_short_name(p));
    return ASE_OK;
  }
  static int32_t OpCreate(AsioDriver* d, AsioBufferInfo* infos, int32_t n, int32_t frames, const AsioCallbacks* cb) {
    return Self(d)->CreateBuffers(infos, n, frames, cb);
  }
  static int32_t OpDispose(AsioDriver* d) {
    Self(d)->Stop();
    // Freeing storage makes Start refuse until CreateBuffers runs again.
    Self(d)->storage_.clear();
    return ASE_OK;
  }
  static int32_t OpPanel(AsioDriver*) { return ASE_NotPresent; }
  // Only the overload and time-info capability queries are answered positively.
  static int32_t OpFuture(AsioDriver*, int32_t selector, void*) {
    return selector == kAsioCanReportOverload || selector == kAsioCanTimeInfo ? ASE_SUCCESS : ASE_InvalidParameter;
  }
  static int32_t OpOutputReady(AsioDriver*) { return ASE_NotPresent; }
  // After Stop, the last position and time are still written, with ASE_SPNotAdvancing.
  static int32_t OpPosition(AsioDriver* d, int64_t* pos, int64_t* time) {
    *pos = Self(d)->position_.load(std::memory_order_acquire);
    *time = Self(d)->switchTime_.load(std::memory_order_acquire);
    return Self(d)->running_ ? ASE_OK : ASE_SPNotAdvancing;
  }
  // Aggregate initialization is positional, so this order must match the member order of
  // AsioDriverOps.
  static constexpr AsioDriverOps kOps{OpDestroy,  OpInit,        OpExit,   OpStart,      OpStop,
                                      OpChannels, OpLatencies,   OpBufferSize, OpCanRate, OpGetRate,
                                      OpSetRate,  OpChannelInfo, OpCreate, OpDispose,    OpPanel,
                                      OpFuture,   OpOutputReady, OpPosition};

  struct Handle {
    AsioDriver base;
    Driver* self;
  } handle_;
  Settings s_;
  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> ports_;  // inputs, then outputs
  std::vector<std::vector<float>> storage_;  // both halves of every channel
  AsioCallbacks callbacks_{};
  jack_nframes_t rate_ = 0;
  int32_t frames_ = 0;
  int half_ = 0;
  // Atomic because Process and OpPosition read it without taking messageMu_.
  std::atomic<bool> running_{false};
  std::mutex messageMu_;  // held while a notice is forwarded and while stopping
  // Written by the process thread and read by OpPosition; the release stores pair with the acquire
  // loads.
  std::atomic<int64_t> position_{0};
  std::atomic<int64_t> switchTime_{0};
};

namespace reg = platform::registry;

// A missing value is not an error and leaves the setting at its default. Any other failure is
// prefixed with the value name.
template <class T, class F>
Error Read(Result<T> r, const char* name, F set) {
  if (r) {
    set(r.value);
    return {};
  }
  return reg::IsNotFound(r.error) ? Error() : Error(std::string(name) + ": " + r.error.Text());
}

}  // namespace

Result<Settings> ReadSettings(std::string_view name) {
  auto key = reg::OpenKey(reg::Hive::LocalMachine, "software\\asio\\" + std::string(name), reg::kKeyRead);
  if (!key) return key.error;
  const reg::Key& k = key.value;
  Settings s;
  // All five reads run while the list is built, and the first error in list order is returned.
  for (Error e : {Read(k.GetString("ClientName"), "ClientName", [&](auto& v) { s.clientName = v; }),
                  Read(k.GetString("ServerName"), "ServerName", [&](auto& v) { s.serverName = v; }),
                  Read(k.GetInteger("Inputs"), "Inputs", [&](auto v) { s.inputs = static_cast<int>(v); }),
                  Read(k.GetInteger("Outputs"), "Outputs", [&](auto v) { s.outputs = static_cast<int>(v); }),
                  Read(k.GetInteger("AutoConnect"), "AutoConnect", [&](auto v) { s.autoConnect = v != 0; })}) {
    if (e) return e;
  }
  // Each count must be within 0..256, so Inputs 300 is refused.
  if (s.inputs < 0 || s.outputs < 0 || s.inputs > 256 || s.outputs > 256) return Error("Inputs/Outputs out of range");
  return s;
}

// Any exception, such as a failed allocation, gives nullptr. Otherwise the caller owns the Driver
// and frees it through OpDestroy.
AsioDriver* CreateDriver(Settings settings) {
  try {
    return (new Driver(std::move(settings)))->base();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace mirlot::drivers::jack
