/*
 * Binds the application's Driver objects to the audio host's C interface. Each Load registers the
 * Driver under a fresh numeric token that the host keeps and passes back with driver messages.
 * asioDriverMessage looks that token up in a shared map, so messages for a closed Driver, whose
 * token is gone, are dropped. Load also replaces the reset and routing events the supervisor waits
 * on. The other methods forward to the host, turn its result codes into errors and split flat
 * routing values. ChooseChunkFrames picks the processing chunk for a driver buffer.
 */
#include "asio/asio.h"

#include <cstdlib>
#include <map>

#include "asio/host/api.h"
#include "log/log.h"

namespace mirlot::asio {

using logging::Level;
using logging::Severity;

namespace {

// Live tokens: the message callback finds its Driver here.
std::mutex tokensMu;
std::map<uintptr_t, Driver*> tokens;
// Pre-incremented, so the first token is 1 and 0 never names a Driver, which IsOpen relies on.
uintptr_t nextToken = 0;

uintptr_t NewToken(Driver* d) {
  std::lock_guard lock(tokensMu);
  tokens[++nextToken] = d;
  return nextToken;
}

void DeleteToken(uintptr_t token) {
  std::lock_guard lock(tokensMu);
  tokens.erase(token);
}

// A host text, copied and given back.
std::string TakeText(char* text) {
  // The host's string is freed here, so each name is freed once; a null text becomes empty.
  std::string s = text ? text : "";
  FreeString(text);
  return s;
}

// `keep_nameless`: one entry per channel ("" for a channel without a name)
// instead of skipping it.
template <class F>
std::vector<std::string> Names(int count, F get, bool keep_nameless = false) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    if (char* t = get(i)) {
      names.push_back(TakeText(t));
    } else if (keep_nameless) {
      names.emplace_back();
    }
  }
  return names;
}

}  // namespace

std::string CodeText(int32_t code) {
  switch (code) {
    // Both success codes give an empty text, which CodeError turns into no error.
    case 0:
    case 0x3f4847a0: return "";
    case -1000: return "hardware input or output is not present or available";
    case -999: return "hardware is malfunctioning (can be returned by any ASIO function)";
    case -998: return "input parameter invalid";
    case -997: return "hardware is in a bad mode or used in a bad mode";
    case -996: return "hardware is not running when sample position is inquired";
    case -995: return "sample clock or rate cannot be determined or is not present";
    case -994: return "not enough memory for completing the request";
    default: {
      // Widened to long long so negating the most negative code cannot overflow; code -5 gives "-"
      // and "5", so the text reads "ASIO error -5 (0x-5)".
      const long long magnitude = code < 0 ? -static_cast<long long>(code) : code;
      const std::string hex = (code < 0 ? "-" : "") + Format("%x", magnitude);
      return Format("ASIO error %d (0x%s)", code, hex);
    }
  }
}

std::vector<std::string> DeviceList() {
  return Names(GetDeviceCount(), [](int i) { return GetDeviceName(i); });
}

Error Driver::Load(std::string_view name, void* window, void* processAudio, void* convertFrom, void* convertTo) {
  Close();  // one host per Driver: never leak the one loaded before
  SetDriverMessageHandler(asioDriverMessage);
  // The token exists before LoadDriver because the host stores it and reports messages with it.
  handle_ = NewToken(this);
  const std::string copy(name);
  c_ = LoadDriver(copy.c_str(), window, handle_, processAudio, convertFrom, convertTo);
  if (!c_) {
    // Close drops the token, so a failed load leaves the Driver closed.
    Close();
    return Error(Format("LoadDriver '%s' failed", copy));
  }
  {
    std::lock_guard lock(resetMu_);
    // Fresh events at each load: an earlier driver's reset, already closed, does not count for
    // this one, since the supervisor takes the events anew at each wait.
    reset_ = std::make_shared<ClosableEvent>();
    // Whoever still signals the previous driver's event returns at once.
    if (doUpdateRouting_) doUpdateRouting_->Close();
    doUpdateRouting_ = std::make_shared<RendezvousEvent>();
  }
  if (Error e = CodeError(GetError(c_))) {
    Close();
    return e;
  }
  return {};
}

void Driver::Close() {
  if (c_) {
    FreeDriver(c_);
    c_ = nullptr;
  }
  // The host is freed before the token is dropped, so messages arriving while it is freed still
  // find this Driver.
  if (handle_) {
    DeleteToken(handle_);
    handle_ = 0;
  }
}

Error Driver::Configure(uint32_t rate, uint32_t in, uint32_t out) { return CodeError(ConfigureDriver(c_, rate, in, out)); }
Error Driver::Start(uint32_t chunk) { return CodeError(StartDriver(c_, chunk)); }
Error Driver::ControlPanel() {
  return ::ControlPanel(c_) != 0 ? Error("Failed to open ASIO control panel") : Error();
}

int Driver::ChannelIn() const { return GetChannelIn(c_); }
int Driver::ChannelOut() const { return GetChannelOut(c_); }
int Driver::GetSize() const { return ::GetSize(c_); }
int Driver::GetInstanceCount() const { return ::GetInstanceCount(c_); }
int Driver::GetInstanceChannelIn() const { return ::GetInstanceChannelIn(c_); }
int Driver::GetInstanceChannelOut() const { return ::GetInstanceChannelOut(c_); }

std::vector<std::string> Driver::GetInputsName() const {
  return Names(ChannelIn(), [this](int i) { return GetInputName(c_, i); });
}
std::vector<std::string> Driver::GetOutputsName() const {
  return Names(ChannelOut(), [this](int i) { return GetOutputName(c_, i); });
}

std::vector<std::string> Driver::InputNamesByIndex() const {
  return Names(ChannelIn(), [this](int i) { return GetInputName(c_, i); }, true);
}
std::vector<std::string> Driver::OutputNamesByIndex() const {
  return Names(ChannelOut(), [this](int i) { return GetOutputName(c_, i); }, true);
}

void Driver::AddInstance(void* instance) { ::AddInstance(c_, instance); }
int Driver::GetInputRouting(int instance, int channel) const { return ::GetInputRouting(c_, instance, channel); }

std::pair<int, int> Driver::GetOutputRouting(int output) const {
  // The host returns a flat instance-channel index: with 2 output channels per instance, 5 becomes
  // instance 2, channel 1. A negative value or no channels per instance gives (-1, -1) and avoids
  // dividing by zero.
  const int v = ::GetOutputRouting(c_, output);
  const int per = GetInstanceChannelOut();
  if (v < 0 || per <= 0) return {-1, -1};
  return {v / per, v % per};
}

Error Driver::ChangeInput(int instance, int channel, int input) {
  return CodeError(::ChangeInput(c_, instance, channel, input));
}
Error Driver::ChangeOutput(int output, int instance, int channel) {
  return CodeError(::ChangeOutput(c_, output, instance, channel));
}
void Driver::UpdateRouting() { ::UpdateRouting(c_); }

std::array<double, 6> Driver::GetComputeStats_ms() const {
  std::array<double, 6> s{};
  ::GetComputeStats_ms(c_, s.data());
  return s;
}
std::array<double, 6> Driver::GetSwitchStats_ms() const {
  std::array<double, 6> s{};
  ::GetSwitchStats_ms(c_, s.data());
  return s;
}
void Driver::ResetStats() { ::ResetStats(c_); }

void Driver::RequestReset() {
  std::lock_guard lock(resetMu_);
  // Closing twice does nothing, so repeated reset messages for one driver wake the supervisor
  // once; before the first Load there is nothing to close.
  if (reset_) reset_->Close();
}

std::shared_ptr<ClosableEvent> Driver::Reset() const {
  std::lock_guard lock(resetMu_);
  return reset_;
}

std::shared_ptr<RendezvousEvent> Driver::DoUpdateRouting() const {
  std::lock_guard lock(resetMu_);
  return doUpdateRouting_;
}

namespace {
std::string ListText(const std::vector<uint32_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + std::to_string(v[i]);
  return s + "]";
}
}  // namespace

Result<uint32_t> ChooseChunkFrames(int size, const std::vector<uint32_t>& possible, uint32_t defaultChunk,
                                   std::string_view device) {
  if (size < 1) {
    Level(Severity::Error, "Bad driver size in frames: %d", size);
    return Error(Format("Failed to load ASIO device \"%s\"<br>(Bad driver size in frames)", device));
  }
  Level(Severity::Verb5, "Driver size is %d, process sizes are %s", size, ListText(possible));
  const uint32_t frames = static_cast<uint32_t>(size);
  std::vector<uint32_t> smaller;
  // The list is ascending, so the loop stops at the first size above the buffer; sizes below it
  // are kept for the divider step.
  for (uint32_t p : possible) {
    if (p == frames) {
      Level(Severity::Verb3, "Found matching frames per chunk %d", p);
      return p;
    }
    if (p > frames) break;
    smaller.push_back(p);
  }
  // Largest smaller size that divides the buffer: for 256 frames and sizes 64, 128, 512, both 64
  // and 128 are kept, and 128 is chosen. Zero is skipped to avoid dividing by it.
  for (auto it = smaller.rbegin(); it != smaller.rend(); ++it) {
    if (*it != 0 && frames % *it == 0) {
      Level(Severity::Verb3, "Found divider frames per chunk %d", *it);
      return *it;
    }
  }
  // Smallest larger size that is a whole multiple: for 96 frames and sizes 64, 128, 192, 64 does
  // not divide 96, 128 is not a multiple, and 192 is chosen.
  for (uint32_t p : possible) {
    if (p > frames && p % frames == 0) {
      Level(Severity::Verb3, "Found multiple frames per chunk %d", p);
      return p;
    }
  }
  Level(Severity::Verb3, "Did not find a good frames per chunk ratio, using default %d", defaultChunk);
  return defaultChunk;
}

}  // namespace mirlot::asio

extern "C" void asioDriverMessage(uintptr_t token, int32_t message) noexcept {
  using mirlot::logging::Level;
  using mirlot::logging::Severity;
  // The map lock is held for the whole call, and Close deletes the token under the same lock, so
  // the Driver cannot be closed away while it is used here.
  std::lock_guard lock(mirlot::asio::tokensMu);
  auto it = mirlot::asio::tokens.find(token);
  if (it == mirlot::asio::tokens.end()) return;
  switch (message) {
    // Only a reset request acts; the other messages are only logged.
    case 0:
      Level(Severity::Warn, "ASIO Reset requested");
      it->second->RequestReset();
      break;
    case 1: Level(Severity::Warn, "ASIO Resync detected"); break;
    case 2: Level(Severity::Warn, "ASIO Latency changed detected"); break;
    case 3: Level(Severity::Error, "ASIO overload detected"); break;
    default: break;
  }
}
