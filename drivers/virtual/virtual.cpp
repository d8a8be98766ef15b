/*
 * Implements the virtual driver behind the host's operation table, with one Driver object per
 * created driver. The host calls init, then create buffers, then start. Start launches a clock
 * thread, except with the manual clock, where the owner calls Pump. Each Switch fills the input
 * half from the generators, calls the host's buffer switch, copies the outputs to the WAV writer,
 * advances the position and fires due faults. A watcher thread polls the control file and hands
 * faults to the switch under a mutex that the switch only try-locks. Process-wide atomics count
 * the real-time switches.
 */
#include "drivers/virtual/virtual.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "drivers/virtual/samples.h"
#include "drivers/virtual/wav.h"
#include "platform/thread.h"

namespace mirlot::drivers::virt {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Monotonic nanoseconds, stored as the switch time that the position operation reports.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One input channel's signal.
struct Generator {
  // None leaves the input buffer untouched so the owner can fill it. Silence falls to the default
  // case and yields 0.
  enum class Kind { Silence, Sine, Sweep, Noise, File, None } kind = Kind::Silence;
  double freq = 0, phase = 0, sweepTime = 0;
  uint32_t rng = 0;
  double pink[7] = {};
  const std::vector<double>* file = nullptr;
  size_t filePos = 0;

  // Each call yields one sample at `rate` and advances the state, so every channel needs its own
  // Generator. Sine and sweep come out at half scale. For example, 1000 Hz at 48000 Hz adds about
  // 0.131 rad per sample.
  double Next(double rate) {
    switch (kind) {
      case Kind::Sine:
        phase += 2 * kPi * freq / rate;
        if (phase > 2 * kPi) phase -= 2 * kPi;
        return 0.5 * std::sin(phase);
      // The frequency is 20·1000^(t/10): t=0 gives 20 Hz, t=5 about 632 Hz, and t just under 10
      // nearly 20 kHz, after which t wraps to 0.
      case Kind::Sweep: {  // 20 Hz to 20 kHz, logarithmic, every 10 s
        const double f = 20.0 * std::pow(1000.0, sweepTime / 10.0);
        sweepTime += 1.0 / rate;
        if (sweepTime >= 10.0) sweepTime = 0;
        phase += 2 * kPi * f / rate;
        if (phase > 2 * kPi) phase -= 2 * kPi;
        return 0.5 * std::sin(phase);
      }
      case Kind::Noise: {  // white noise through Paul Kellet's pink filter
        // Xorshift32 would stay at zero from a zero state, so OpenSources seeds channel c with an
        // odd constant times c+1, which is nonzero for up to 1024 inputs.
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        // Maps the 32-bit state onto [-1, 1).
        const double w = static_cast<double>(rng) / 4294967296.0 * 2 - 1;
        pink[0] = 0.99886 * pink[0] + w * 0.0555179;
        pink[1] = 0.99332 * pink[1] + w * 0.0750759;
        pink[2] = 0.96900 * pink[2] + w * 0.1538520;
        pink[3] = 0.86650 * pink[3] + w * 0.3104856;
        pink[4] = 0.55000 * pink[4] + w * 0.5329522;
        pink[5] = -0.7616 * pink[5] - w * 0.0168980;
        // pink[6] is summed before it is overwritten, so it adds the previous sample's white
        // value.
        const double p = pink[0] + pink[1] + pink[2] + pink[3] + pink[4] + pink[5] + pink[6] + w * 0.5362;
        pink[6] = w * 0.115926;
        return p * 0.11;
      }
      case Kind::File: {
        // Loops over one decoded file channel, with filePos wrapping to 0 at its end.
        const double v = (*file)[filePos];
        filePos = (filePos + 1) % file->size();
        return v;
      }
      default: return 0;
    }
  }
};

// Process-wide, so counts survive the driver objects that come and go with
// every reload.
std::atomic<uint64_t> clockSwitches{0};
std::atomic<uint64_t> clockLate{0};
// Only ever raised, and only by CountSwitch.
std::atomic<int64_t> clockWorstOverrun{0};

// [rt] One real-time switch that ended `overrun` past its period's end
// (negative: in time).
void CountSwitch(std::chrono::nanoseconds overrun) {
  clockSwitches.fetch_add(1, std::memory_order_relaxed);
  if (overrun.count() <= 0) return;
  clockLate.fetch_add(1, std::memory_order_relaxed);
  // The compare-exchange loop raises the maximum. On failure `worst` is reloaded, and the loop
  // ends once the stored value is at least as large. For example, an overrun of 3 ms over a stored
  // 1 ms stores 3 ms, while over a stored 5 ms it stops at once.
  int64_t worst = clockWorstOverrun.load(std::memory_order_relaxed);
  while (overrun.count() > worst &&
         !clockWorstOverrun.compare_exchange_weak(worst, overrun.count(), std::memory_order_relaxed)) {
  }
}

// A fault with its firing position in frames, converted from seconds at the rate current when it
// was scheduled.
struct Timed {
  int64_t frame;
  Fault fault;
};

// Maps a message name to its selector. 0 means unknown, which makes ParseFaults reject the entry.
int32_t MessageSelector(std::string_view name) {
  if (name == "reset") return kAsioResetRequest;
  if (name == "resync") return kAsioResyncRequest;
  if (name == "latency") return kAsioLatenciesChanged;
  if (name == "overload") return kAsioOverload;
  return 0;
}

// The whole string must be a base-10 integer: "12" passes, while "12x" and "" fail.
bool ParseInt(std::string_view s, long long* out) {
  if (s.empty()) return false;
  try {
    size_t used = 0;
    *out = std::stoll(std::string(s), &used, 10);
    return used == s.size();
  } catch (...) {
    return false;
  }
}

// Accepts a non-negative number followed by 's', so "2.5s" gives 2.5, while "s", "2.5" and "-1s"
// fail.
bool ParseSeconds(std::string_view s, double* out) {
  if (s.size() < 2 || s.back() != 's') return false;
  try {
    size_t used = 0;
    *out = std::stod(std::string(s.substr(0, s.size() - 1)), &used);
    return used == s.size() - 1 && *out >= 0;
  } catch (...) {
    return false;
  }
}

// The host reaches this object only through the operation table in handle_; tests reach it through
// the VirtualDriver interface.
class Driver final : public VirtualDriver {
 public:
  // Nameless-channel faults are split by direction once, because ChannelInfo consults them on
  // every query. schedule_ gets a fixed capacity here, so TakeControlFaults never grows it on the
  // switch thread.
  explicit Driver(Settings s) : s_(std::move(s)) {
    handle_.base.ops = &kOps;
    handle_.self = this;
    for (const Fault& f : s_.faults) {
      if (f.kind == Fault::Kind::NoName) (f.input ? noNameIn_ : noNameOut_).push_back(f.channel);
    }
    schedule_.reserve(64);
  }
  // Stop joins the clock and watcher threads before any member is destroyed.
  ~Driver() override { Stop(); }

  AsioDriver* base() { return &handle_.base; }
  static Driver* Of(AsioDriver* d) { return Self(d); }

  // Only the manual clock can be pumped; with any other clock a thread already switches, so this
  // returns 0.
  int Pump(int switches) override {
    if (!running_ || s_.clock != Clock::Manual) return 0;
    for (int i = 0; i < switches; ++i) Switch();
    return switches;
  }
  // Outputs follow all inputs in halves_, so with 8 inputs output 2 is index 10. A bad channel or
  // half, or a call before buffers exist, gives null.
  void* Buffer(bool input, int channel, int half) const override {
    const size_t at = static_cast<size_t>(input ? channel : s_.inputs + channel);
    if (half < 0 || half > 1 || at >= halves_.size()) return nullptr;
    return halves_[at][half];
  }
  int NextHalf() const override { return half_; }
  int64_t Position() const override { return position_.load(std::memory_order_acquire); }

 private:
  // This works because Handle places the AsioDriver first, so the host's pointer is also the
  // Handle's address.
  static Driver* Self(AsioDriver* d) { return reinterpret_cast<Handle*>(d)->self; }

  // Returns the first fault of the kind; for Mixed, only one matching the direction counts.
  Fault* Find(Fault::Kind kind, bool input = false) {
    for (Fault& f : s_.faults)
      if (f.kind == kind && (kind != Fault::Kind::Mixed || f.input == input)) return &f;
    return nullptr;
  }

  // An Init fault returns its code and leaves the driver uninitialised. The starting rate is the
  // last listed rate, or 48000 when none are listed.
  int32_t Init() {
    if (Fault* f = Find(Fault::Kind::Init)) return f->value;
    rate_ = s_.rates.empty() ? 48000 : s_.rates.back();
    initialised_ = true;
    return ASE_OK;
  }

  int32_t ChannelType(bool input, int channel) {
    const int32_t t = input ? s_.inputType : s_.outputType;
    // A mixed card: channel 1 carries another width than the others.
    if (channel == 1 && Find(Fault::Kind::Mixed, input)) return IsMsb(t) ? ASIOSTInt16MSB : ASIOSTInt16LSB;
    return t;
  }

  // isActive tells whether buffers exist. Names run "In 1", "Out 1" and so on, numbered from one,
  // and are empty for channels named in a noname fault.
  int32_t ChannelInfo(AsioChannelInfo* info) {
    const bool input = info->isInput != 0;
    if (info->channel < 0 || info->channel >= (input ? s_.inputs : s_.outputs)) return ASE_InvalidParameter;
    info->isActive = halves_.empty() ? 0 : 1;
    info->channelGroup = 0;
    info->type = ChannelType(input, info->channel);
    const auto& nameless = input ? noNameIn_ : noNameOut_;
    if (std::find(nameless.begin(), nameless.end(), info->channel) != nameless.end()) {
      info->name[0] = '\0';
    } else {
      std::snprintf(info->name, sizeof info->name, "%s %d", input ? "In" : "Out", info->channel + 1);
    }
    return ASE_OK;
  }

  // Buffers are made for every channel, not only those the host names, each as one allocation with
  // both halves back to back. For example, 256 frames of a 4-byte type give 2048 bytes, with half
  // 1 at offset 1024. A bad channel number returns an error after the earlier infos were already
  // filled.
  int32_t CreateBuffers(AsioBufferInfo* infos, int32_t count, int32_t frames, const AsioCallbacks* cb) {
    if (!initialised_ || running_ || !cb || frames < s_.minSize || frames > s_.maxSize) return ASE_InvalidMode;
    // Freeing the previous buffers invalidates pointers the host got from an earlier create.
    DisposeBuffers();
    frames_ = frames;
    callbacks_ = *cb;
    channelType_.assign(s_.inputs + s_.outputs, 0);
    storage_.assign(s_.inputs + s_.outputs, {});
    halves_.assign(s_.inputs + s_.outputs, {nullptr, nullptr});
    for (int c = 0; c < s_.inputs + s_.outputs; ++c) {
      const bool input = c < s_.inputs;
      channelType_[c] = ChannelType(input, input ? c : c - s_.inputs);
      const size_t bytes = static_cast<size_t>(frames) * TypeBytes(channelType_[c]);
      storage_[c].assign(2 * bytes, 0);
      halves_[c] = {storage_[c].data(), storage_[c].data() + bytes};
    }
    for (int32_t i = 0; i < count; ++i) {
      AsioBufferInfo& b = infos[i];
      const int limit = b.isInput ? s_.inputs : s_.outputs;
      if (b.channelNum < 0 || b.channelNum >= limit) return ASE_InvalidParameter;
      const auto& h = halves_[b.isInput ? b.channelNum : s_.inputs + b.channelNum];
      b.buffers[0] = h[0];
      b.buffers[1] = h[1];
    }
    return ASE_OK;
  }

  int32_t DisposeBuffers() {
    Stop();
    halves_.clear();
    storage_.clear();
    return ASE_OK;
  }

  // Runs at every start. It resets all generators, picks one kind for every input from
  // inputSource, and opens the output file when one is set.
  Error OpenSources() {
    gens_.assign(s_.inputs, Generator{});
    const std::string& src = s_.inputSource;
    Generator::Kind kind = Generator::Kind::Silence;
    double freq = 0;
    if (src == "silence" || src.empty()) {
    } else if (src == "none") {
      kind = Generator::Kind::None;
    } else if (src == "noise") {
      kind = Generator::Kind::Noise;
    } else if (src == "sweep") {
      kind = Generator::Kind::Sweep;
    } else if (src.rfind("sine:", 0) == 0) {
      kind = Generator::Kind::Sine;
      try {
        // stod reads a leading number, so "sine:440" and "sine:440Hz" both give 440, while "sine:"
        // fails.
        freq = std::stod(src.substr(5));
      } catch (...) {
        return Error("bad InputSource " + src);
      }
    } else {
      auto wav = ReadWav(src);
      if (!wav) return wav.error;
      wav_ = std::move(wav.value);
      kind = Generator::Kind::File;
    }
    for (int c = 0; c < s_.inputs; ++c) {
      Generator& g = gens_[c];
      g.kind = kind;
      g.freq = freq;
      g.rng = 0x9E3779B9u * static_cast<uint32_t>(c + 1);
      // Input c reads file channel c modulo the file's channel count, so a stereo file feeds
      // inputs 0, 2, 4 and so on from its first channel.
      if (kind == Generator::Kind::File) g.file = &wav_.channels[c % wav_.channels.size()];
    }
    if (!s_.outputFile.empty()) {
      // Room for one buffer of interleaved outputs at 8 bytes per sample, the widest type.
      frame_.assign(static_cast<size_t>(frames_) * s_.outputs * 8, 0);
      // The larger of one second and sixteen buffers. At 48000 Hz with 256 frames, that is
      // max(48000, 4096) = 48000 frames.
      const size_t ringFrames = std::max<size_t>(static_cast<size_t>(rate_), 16 * static_cast<size_t>(frames_));
      if (Error e = out_.Open(s_.outputFile, s_.outputs, static_cast<uint32_t>(rate_), s_.outputType, ringFrames))
        return e;
    }
    return {};
  }

  // Requires buffers and a stopped driver. Timed faults become frames at the current rate, so @2s
  // at 48000 Hz fires once the position reaches 96000. Threads start last, after all the state
  // they read is set.
  int32_t Start() {
    if (halves_.empty() || running_) return ASE_InvalidMode;
    if (Fault* f = Find(Fault::Kind::Start)) return f->value;
    // A source or output file that cannot be opened becomes a hardware error, and the Error text
    // is not passed on.
    if (OpenSources()) return ASE_HWMalfunction;
    schedule_.clear();
    for (const Fault& f : s_.faults)
      if (f.at >= 0) schedule_.push_back(Timed{static_cast<int64_t>(f.at * rate_), f});
    position_ = 0;
    half_ = 0;
    running_ = true;
    quit_ = false;
    // With the manual clock no thread is made, and the owner drives switches through Pump.
    if (s_.clock != Clock::Manual) clock_ = std::thread([this] { Run(); });
    if (!s_.controlFile.empty()) watcher_ = std::thread([this] { Watch(); });
    return ASE_OK;
  }

  // quit_ is set under controlMu_, so a watcher between checking it and waiting cannot miss the
  // notify. Both threads are joined before running_ is cleared and the file closed, so no switch
  // writes after Close.
  int32_t Stop() {
    if (!running_) return ASE_OK;
    {
      std::lock_guard lock(controlMu_);
      quit_ = true;
    }
    controlCv_.notify_all();
    if (clock_.joinable()) clock_.join();
    if (watcher_.joinable()) watcher_.join();
    running_ = false;
    out_.Close();
    return ASE_OK;
  }

  // One buffer switch: inputs of the half, the host's switch, the outputs.
  void Switch() {
    // half_ is copied first and flips only after the host has handled this half.
    const int half = half_;
    for (int c = 0; c < s_.inputs; ++c) {
      Generator& g = gens_[c];
      // None inputs keep whatever the owner wrote through Buffer.
      if (g.kind == Generator::Kind::None) continue;
      uint8_t* p = static_cast<uint8_t*>(halves_[c][half]);
      const int bytes = TypeBytes(channelType_[c]);
      for (int i = 0; i < frames_; ++i) Encode(g.Next(rate_), channelType_[c], p + i * bytes);
    }
    // The time of this switch, read by the position operation beside position_.
    switchTime_.store(NowNs(), std::memory_order_release);
    callbacks_.bufferSwitch(half, 1);
    if (!frame_.empty()) EmitOutputs(half);
    // There is a single writer, so a load and a store are enough. The release store pairs with the
    // acquire loads in Position and the position operation.
    position_.store(position_.load(std::memory_order_relaxed) + frames_, std::memory_order_release);
    half_ = 1 - half;
    // Control faults are taken before firing, so one due at @0s fires at the end of this same
    // switch.
    TakeControlFaults();
    FireFaults();
  }

  // Interleaves the output half into frame_, frame by frame and channel by channel, turning each
  // sample into little-endian bytes. The last Write argument is true for every clock except
  // real-time.
  void EmitOutputs(int half) {
    const int bytes = TypeBytes(s_.outputType);
    size_t at = 0;
    for (int i = 0; i < frames_; ++i) {
      for (int c = 0; c < s_.outputs; ++c) {
        std::memcpy(&frame_[at], static_cast<uint8_t*>(halves_[s_.inputs + c][half]) + i * bytes, bytes);
        ToLittle(&frame_[at], bytes, s_.outputType);
        at += bytes;
      }
    }
    out_.Write(frame_.data(), at, s_.clock != Clock::Realtime);
  }

  // Fires each scheduled fault whose frame has been reached and removes it; the rest keep their
  // order. A rate fault sets rate_ before the host is told, so the next switch's generators and
  // period already use it.
  void FireFaults() {
    const int64_t now = position_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < schedule_.size();) {
      if (schedule_[i].frame > now) {
        ++i;
        continue;
      }
      const Fault f = schedule_[i].fault;
      schedule_.erase(schedule_.begin() + static_cast<long>(i));
      if (f.kind == Fault::Kind::Message) {
        callbacks_.asioMessage(f.value, 0, nullptr, nullptr);
      } else if (f.kind == Fault::Kind::Rate) {
        rate_ = f.value;
        callbacks_.sampleRateDidChange(f.value);
      }
    }
  }

  // Control-file faults handed over by the watcher; taken without waiting.
  void TakeControlFaults() {
    // Returns at once when nothing is pending or the watcher holds the lock; the pending faults
    // then wait for a later switch.
    if (!controlPending_.load(std::memory_order_acquire) || !controlMu_.try_lock()) return;
    const int64_t now = position_.load(std::memory_order_relaxed);
    for (const Fault& f : controlFaults_)
      if (schedule_.size() < schedule_.capacity()) schedule_.push_back(Timed{now + static_cast<int64_t>(f.at * rate_), f});
    controlFaults_.clear();
    controlPending_.store(false, std::memory_order_release);
    controlMu_.unlock();
  }

  // Checks the file's modification time about every 20 ms. Each change re-reads the whole file
  // and, if it parses, queues its timed entries; a file that fails to parse is skipped until it
  // changes again. File work runs unlocked, so the switch's try_lock is seldom refused.
  void Watch() {
    namespace fs = std::filesystem;
    fs::file_time_type seen{};
    std::unique_lock lock(controlMu_);
    while (!quit_) {
      lock.unlock();
      std::error_code ec;
      const auto t = fs::last_write_time(s_.controlFile, ec);
      std::vector<Fault> faults;
      if (!ec && t != seen) {
        seen = t;
        std::ifstream f(s_.controlFile);
        std::stringstream text;
        text << f.rdbuf();
        if (auto parsed = ParseFaults(text.str())) faults = std::move(parsed.value);
      }
      lock.lock();
      for (const Fault& f : faults)
        if (f.at >= 0) controlFaults_.push_back(f);
      if (!controlFaults_.empty()) controlPending_.store(true, std::memory_order_release);
      // Wakes early once Stop sets quit_ and notifies.
      controlCv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return quit_.load(); });
    }
  }

  // The real-time clock sleeps to absolute deadlines, one period apart, so sleep error does not
  // accumulate: 256 frames at 48000 Hz is 5333333 ns. Freewheel switches back to back and counts
  // nothing.
  void Run() {
    if (s_.clock == Clock::Realtime) platform::SetRealtimePriority();
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    while (!quit_.load(std::memory_order_acquire)) {
      Switch();
      if (s_.clock != Clock::Realtime) continue;
      next += std::chrono::nanoseconds(static_cast<int64_t>(1e9 * frames_ / rate_));
      const auto now = clock::now();
      // Positive when the switch ended after its period was over.
      CountSwitch(now - next);
      if (next < now - std::chrono::milliseconds(100)) next = now;  // fell far behind: do not burst
      std::this_thread::sleep_until(next);
    }
  }

  // The operation table.
  static int32_t OpInit(AsioDriver* d, void*) { return Self(d)->Init(); }
  // Disposing also stops the driver, and init is needed again before channels or buffers can be
  // used.
  static int32_t OpExit(AsioDriver* d) {
    Self(d)->DisposeBuffers();
    Self(d)->initialised_ = false;
    return ASE_OK;
  }
  // The only place the object is freed; the destructor stops the threads first.
  static void OpDestroy(AsioDriver* d) { delete Self(d); }
  static int32_t OpStart(AsioDriver* d) { return Self(d)->Start(); }
  static int32_t OpStop(AsioDriver* d) { return Self(d)->Stop(); }
  static int32_t OpChannels(AsioDriver* d, int32_t* in, int32_t* out) {
    if (!Self(d)->initialised_) return ASE_NotPresent;
    *in = Self(d)->s_.inputs;
    *out = Self(d)->s_.outputs;
    return ASE_OK;
  }
  static int32_t OpLatencies(AsioDriver* d, int32_t* in, int32_t* out) {
    *in = *out = Self(d)->frames_ ? Self(d)->frames_ : Self(d)->s_.bufferSize;
    return ASE_OK;
  }
  static int32_t OpBufferSize(AsioDriver* d, int32_t* mn, int32_t* mx, int32_t* pref, int32_t* gran) {
    const Settings& s = Self(d)->s_;
    *mn = s.minSize;
    *mx = s.maxSize;
    *pref = s.bufferSize;
    *gran = s.granularity;
    return ASE_OK;
  }
  static int32_t OpCanRate(AsioDriver* d, double rate) {
    const auto& r = Self(d)->s_.rates;
    // Exact match against the configured list, so a rate is accepted only if it is listed.
    return std::find(r.begin(), r.end(), rate) != r.end() ? ASE_OK : ASE_NoClock;
  }
  static int32_t OpGetRate(AsioDriver* d, double* rate) {
    *rate = Self(d)->rate_;
    return ASE_OK;
  }
  // Only listed rates are accepted, and only while stopped, since a running clock reads rate_
  // every period.
  static int32_t OpSetRate(AsioDriver* d, double rate) {
    if (OpCanRate(d, rate) != ASE_OK) return ASE_NoClock;
    if (Self(d)->running_) return ASE_InvalidMode;
    Self(d)->rate_ = rate;
    return ASE_OK;
  }
  static int32_t OpChannelInfo(AsioDriver* d, AsioChannelInfo* info) { return Self(d)->ChannelInfo(info); }
  static int32_t OpCreate(AsioDriver* d, AsioBufferInfo* infos, int32_t n, int32_t frames, const AsioCallbacks* cb) {
    return Self(d)->CreateBuffers(infos, n, frames, cb);
  }
  static int32_t OpDispose(AsioDriver* d) { return Self(d)->DisposeBuffers(); }
  static int32_t OpPanel(AsioDriver*) { return ASE_NotPresent; }
  static int32_t OpFuture(AsioDriver*, int32_t selector, void*) {
    // Claims only overload reporting and time info.
    return selector == kAsioCanReportOverload || selector == kAsioCanTimeInfo ? ASE_SUCCESS : ASE_InvalidParameter;
  }
  static int32_t OpOutputReady(AsioDriver*) { return ASE_OK; }
  static int32_t OpPosition(AsioDriver* d, int64_t* pos, int64_t* time) {
    *pos = Self(d)->position_.load(std::memory_order_acquire);
    *time = Self(d)->switchTime_.load(std::memory_order_acquire);
    // Position and time are filled even when stopped, but then the call returns the not-advancing
    // code.
    return Self(d)->running_ ? ASE_OK : ASE_SPNotAdvancing;
  }
  // One table is shared by all drivers; handle_.self tells each operation which object to act on.
  static constexpr AsioDriverOps kOps{OpDestroy,  OpInit,        OpExit,   OpStart,     OpStop,
                                      OpChannels, OpLatencies,   OpBufferSize, OpCanRate, OpGetRate,
                                      OpSetRate,  OpChannelInfo, OpCreate, OpDispose,   OpPanel,
                                      OpFuture,   OpOutputReady, OpPosition};

  // What the host holds: the table first, then the way back to this object.
  struct Handle {
    AsioDriver base;
    Driver* self;
  } handle_;
  Settings s_;
  std::vector<int> noNameIn_, noNameOut_;
  // Set by Init and cleared by exit; channel counts and buffer creation need it.
  bool initialised_ = false;
  // Written by Init, setRate and rate faults, and read by each switch and the clock.
  double rate_ = 48000;
  int32_t frames_ = 0;
  AsioCallbacks callbacks_{};
  std::vector<int32_t> channelType_;
  std::vector<std::vector<uint8_t>> storage_;
  std::vector<std::array<void*, 2>> halves_;
  std::vector<Generator> gens_;
  WavData wav_;
  WavWriter out_;
  std::vector<uint8_t> frame_;
  std::vector<Timed> schedule_;
  bool running_ = false;
  // The half the next switch fills, reset to 0 at each start.
  int half_ = 0;
  std::atomic<int64_t> position_{0};
  std::atomic<int64_t> switchTime_{0};
  std::thread clock_;
  std::thread watcher_;
  std::mutex controlMu_;  // guards controlFaults_; quit_ is written under it for controlCv_
  std::condition_variable controlCv_;
  // Read by the clock without the lock: a watcher holding it must never hold
  // up a switch.
  std::atomic<bool> quit_{false};
  // Filled by the watcher and emptied by the switch, both under controlMu_.
  std::vector<Fault> controlFaults_;
  // Lets the switch skip the try_lock when the watcher has queued nothing.
  std::atomic<bool> controlPending_{false};
};

}  // namespace

// Separators become spaces, and each word is read as KIND:ARG@WHEN. "rate:44100@2s" gives Rate
// with value 44100 at 2 s. One bad entry fails the whole list; empty text gives an empty list.
Result<std::vector<Fault>> ParseFaults(std::string_view text) {
  std::vector<Fault> faults;
  std::string s(text);
  for (char& c : s)
    if (c == ',' || c == ';' || c == '\n' || c == '\r' || c == '\t') c = ' ';
  std::istringstream in(s);
  std::string entry;
  while (in >> entry) {
    const auto colon = entry.find(':');
    const std::string kind = entry.substr(0, colon);
    std::string arg = colon == std::string::npos ? "" : entry.substr(colon + 1);
    std::string when;
    if (const auto at = arg.find('@'); at != std::string::npos) {
      when = arg.substr(at + 1);
      arg = arg.substr(0, at);
    }
    Fault f{};
    long long n = 0;
    bool ok = false;
    if (kind == "init" || kind == "start") {
      f.kind = kind == "init" ? Fault::Kind::Init : Fault::Kind::Start;
      // Init and start take no time, and their code must be an integer.
      ok = when.empty() && ParseInt(arg, &n);
      f.value = static_cast<int32_t>(n);
    } else if (kind == "message") {
      f.kind = Fault::Kind::Message;
      f.value = MessageSelector(arg);
      ok = f.value != 0 && ParseSeconds(when, &f.at);
    } else if (kind == "rate") {
      f.kind = Fault::Kind::Rate;
      ok = ParseInt(arg, &n) && n > 0 && ParseSeconds(when, &f.at);
      f.value = static_cast<int32_t>(n);
    } else if (kind == "noname") {
      f.kind = Fault::Kind::NoName;
      f.input = arg.rfind("in", 0) == 0;
      const bool output = arg.rfind("out", 0) == 0;
      // The number follows the prefix, so "noname:in3" names input 3 and "noname:out0" output 0.
      ok = (f.input || output) && when.empty() && ParseInt(arg.substr(f.input ? 2 : 3), &n) && n >= 0;
      f.channel = static_cast<int>(n);
    } else if (kind == "mixed") {
      f.kind = Fault::Kind::Mixed;
      f.input = arg == "in";
      ok = (arg == "in" || arg == "out") && when.empty();
    }
    if (!ok) return Error("bad fault \"" + entry + "\"");
    faults.push_back(f);
  }
  return faults;
}

// A failing allocation or constructor gives null. What is returned is freed by the driver's
// destroy operation.
AsioDriver* CreateDriver(Settings settings) {
  try {
    return (new Driver(std::move(settings)))->base();
  } catch (...) {
    return nullptr;
  }
}

// Meant only for pointers made by CreateDriver, since the pointer is read back as this module's
// Handle.
VirtualDriver* FromDriver(AsioDriver* d) { return Driver::Of(d); }

ClockCounts ReadClockCounts() {
  return {clockSwitches.load(std::memory_order_relaxed), clockLate.load(std::memory_order_relaxed),
          clockWorstOverrun.load(std::memory_order_relaxed)};
}

}  // namespace mirlot::drivers::virt
