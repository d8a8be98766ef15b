/*
 * Implements the C interface the asio layer calls, around one CDriver host per loaded driver.
 * LoadDriver or LoadDriverObject makes a driver current and builds its host. Configure publishes
 * the host so the driver's static callbacks can reach it; FreeDriver unpublishes it before
 * deleting it. Driver messages and rate changes are forwarded as numbered messages, with the
 * host's token, to the registered handler. Every exported function is noexcept: a null host gives
 * a not-present code, zero, -1 or null, and where an operation may throw, the exception becomes a
 * result code or an empty answer.
 */
#include "asio/host/api.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "asio/host/sdk.h"
#include "log/log.h"

using namespace mirlot::asio::host;
using mirlot::logging::Level;
using mirlot::logging::Severity;

namespace {

// The configured host the driver's callbacks reach. Buffer switches read it
// without a lock (they cannot overlap freeing, which stops the driver first);
// messages and rate changes hold hostMutex so freeing cannot clear it under them.
std::atomic<CDriver*> currentHost{nullptr};
std::mutex hostMutex;
std::atomic<DriverMessageFn> messageHandler{nullptr};

void Notify(CDriver* host, int32_t message) {
  // The handler is read once per message; with none set the message is dropped.
  if (DriverMessageFn fn = messageHandler.load(std::memory_order_acquire)) fn(host->handle(), message);
}

AsioTime* bufferSwitchTimeInfo(AsioTime* time, int32_t index, int32_t) {
  CDriver* host = currentHost.load(std::memory_order_acquire);
  return host ? host->BufferSwitch(time, index) : time;
}

void bufferSwitch(int32_t index, int32_t direct) {
  // The plain callback builds its own time info, marked valid only when the driver answered the
  // position query, then takes the time-info path.
  AsioTime time{};
  if (ASIOGetSamplePosition(&time.samplePosition, &time.systemTime) == ASE_OK) {
    time.flags = kSystemTimeValid | kSamplePositionValid;
  }
  bufferSwitchTimeInfo(&time, index, direct);
}

void sampleRateDidChange(double rate) {
  std::lock_guard lock(hostMutex);
  CDriver* host = currentHost.load(std::memory_order_acquire);
  // A report of the rate already configured is ignored; any other rate is not supported, so it is
  // passed on as message 0, a reset request.
  if (!host || rate == static_cast<double>(host->sampleRate())) return;
  Level(Severity::Error, " *** sampleRateChanged to %v (not supported)", rate);
  Notify(host, 0);
}

int32_t asioMessage(int32_t selector, int32_t value, void*, double*) {
  std::lock_guard lock(hostMutex);
  CDriver* host = currentHost.load(std::memory_order_acquire);
  if (!host) return 0;
  switch (selector) {
    // The driver asks which selectors this host answers: the seven listed get 1, any other 0.
    case kAsioSelectorSupported:
      switch (value) {
        case kAsioEngineVersion:
        case kAsioResetRequest:
        case kAsioResyncRequest:
        case kAsioLatenciesChanged:
        case kAsioSupportsTimeInfo:
        case kAsioSupportsTimeCode:
        case kAsioOverload: return 1;
        default: return 0;
      }
    case kAsioEngineVersion: return 2;
    // These numbers match what asioDriverMessage acts on: 0 reset, 1 resync, 2 latencies changed,
    // 3 overload.
    case kAsioResetRequest: Notify(host, 0); return 1;
    case kAsioResyncRequest: Notify(host, 1); return 1;
    case kAsioLatenciesChanged: Notify(host, 2); return 1;
    case kAsioSupportsTimeInfo: return 1;
    case kAsioOverload: Notify(host, 3); return 1;
    default: return 0;
  }
}

const AsioCallbacks kCallbacks{bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};

void Publish(CDriver* host) { currentHost.store(host, std::memory_order_release); }

// Clears only while this host is still current, so freeing an older host leaves a newer published
// one in place; the lock waits out message and rate callbacks still using it.
void Unpublish(CDriver* host) {
  std::lock_guard lock(hostMutex);
  CDriver* expected = host;
  currentHost.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

char* CopyText(const std::string& s) {
  // Paired with FreeString's free; null when memory runs out.
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Makes the host around the driver just made current and calls its init.
CDriver* InitHost(const char* name, void* window, uintptr_t token, void* processAudio, void* convertFrom,
                  void* convertTo) {
  CDriver* host = nullptr;
  try {
    host = new CDriver(window, token, reinterpret_cast<ProcessAudioPlanarFn>(processAudio),
                       reinterpret_cast<AudioConvertFromFn>(convertFrom),
                       reinterpret_cast<AudioConvertToFn>(convertTo));
  } catch (...) {
    // The loader already made the driver current, so it is removed again when no host can be built
    // for it.
    removeCurrentDriver();
    Level(Severity::Error, "LoadDriver '%s' failed", name);
    return nullptr;
  }
  // The init result is not returned here; the caller reads it next through GetError.
  host->Init(name);
  return host;
}

// Runs an operation that may allocate; running out of memory becomes its code.
template <class F>
int32_t Guard(F f) noexcept {
  // Running out of memory maps to the no-memory code, any other exception to the malfunction code.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return ASE_NoMemory;
  } catch (...) {
    return ASE_HWMalfunction;
  }
}

}  // namespace

extern "C" {

void SetDriverMessageHandler(DriverMessageFn fn) noexcept { messageHandler.store(fn, std::memory_order_release); }

CDriver* LoadDriver(const char* name, void* window, uintptr_t token, void* processAudio, void* convertFrom,
                    void* convertTo) noexcept {
  const char* shown = name ? name : "";
  bool loaded = false;
  try {
    // A null name is loaded and logged as an empty one; a loader that throws counts as a failed
    // load.
    loaded = loadAsioDriver(shown);
  } catch (...) {
  }
  if (!loaded) {
    Level(Severity::Error, "LoadDriver '%s' failed", shown);
    return nullptr;
  }
  return InitHost(shown, window, token, processAudio, convertFrom, convertTo);
}

CDriver* LoadDriverObject(AsioDriver* driver, const char* name, void* window, uintptr_t token, void* processAudio,
                          void* convertFrom, void* convertTo) noexcept {
  const char* shown = name ? name : "";
  if (!driver) {
    Level(Severity::Error, "LoadDriver '%s' failed", shown);
    return nullptr;
  }
  UseAsioDriver(driver);
  return InitHost(shown, window, token, processAudio, convertFrom, convertTo);
}

int32_t ConfigureDriver(CDriver* host, uint32_t sampleRate, uint32_t channelsIn, uint32_t channelsOut) noexcept {
  if (!host) return ASE_NotPresent;
  return Guard([&] { return host->Configure(sampleRate, channelsIn, channelsOut, Publish, &kCallbacks); });
}

int32_t StartDriver(CDriver* host, uint32_t chunkFrames) noexcept {
  if (!host) return ASE_NotPresent;
  return Guard([&] { return host->Start(chunkFrames); });
}

void FreeDriver(CDriver* host) noexcept {
  if (!host) return;
  // Unpublish is handed to Free so the host can be taken out of the callbacks' reach before it is
  // deleted.
  host->Free(Unpublish);
  delete host;
}

int32_t ControlPanel(CDriver* host) noexcept { return host ? ASIOControlPanel() : ASE_NotPresent; }
int32_t GetError(CDriver* host) noexcept { return host ? host->lastError() : ASE_NotPresent; }

int32_t GetDeviceCount() noexcept {
  try {
    return static_cast<int32_t>(DisplayDriverList().size());
  } catch (...) {
    return 0;
  }
}

char* GetDeviceName(int32_t index) noexcept {
  try {
    const auto& list = DisplayDriverList();
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
    std::string name = list[index].name;
    // Longer names are cut to 124 characters plus "...", 127 in all: a 200-character name comes
    // back as 127.
    if (name.size() > 127) name = name.substr(0, 124) + "...";
    return CopyText(name);
  } catch (...) {
    return nullptr;
  }
}

char* GetInputName(CDriver* host, int32_t channel) noexcept {
  if (!host) return nullptr;
  const char* n = host->InputName(channel);
  // An empty name is returned as null, which the name lists read as a channel without a name.
  return *n ? CopyText(n) : nullptr;
}

char* GetOutputName(CDriver* host, int32_t channel) noexcept {
  if (!host) return nullptr;
  const char* n = host->OutputName(channel);
  return *n ? CopyText(n) : nullptr;
}

void FreeString(char* text) noexcept { std::free(text); }

void AddInstance(CDriver* host, void* instance) noexcept {
  if (host) Guard([&] { host->AddInstance(instance); return 0; });
}
int32_t ChangeInput(CDriver* host, int32_t instance, int32_t channel, int32_t input) noexcept {
  return host ? host->ChangeInput(instance, channel, input) : ASE_NotPresent;
}
int32_t ChangeOutput(CDriver* host, int32_t output, int32_t instance, int32_t channel) noexcept {
  return host ? host->ChangeOutput(output, instance, channel) : ASE_NotPresent;
}
int32_t GetInputRouting(CDriver* host, int32_t instance, int32_t channel) noexcept {
  return host ? host->GetInputRouting(instance, channel) : -1;
}
int32_t GetOutputRouting(CDriver* host, int32_t output) noexcept { return host ? host->GetOutputRouting(output) : -1; }
void UpdateRouting(CDriver* host) noexcept {
  if (host) Guard([&] { host->UpdateRouting(); return 0; });
}
void GetComputeStats_ms(CDriver* host, double stats[6]) noexcept {
  // A null host reports six zeros.
  const Stats s = host ? host->GetComputeStats() : Stats{};
  std::memcpy(stats, s.data(), sizeof(double) * 6);
}
void GetSwitchStats_ms(CDriver* host, double stats[6]) noexcept {
  const Stats s = host ? host->GetSwitchStats() : Stats{};
  std::memcpy(stats, s.data(), sizeof(double) * 6);
}
void ResetStats(CDriver* host) noexcept {
  if (host) host->ResetStats();
}
int32_t GetChannelIn(CDriver* host) noexcept { return host ? host->inputs() : 0; }
int32_t GetChannelOut(CDriver* host) noexcept { return host ? host->outputs() : 0; }
int32_t GetSize(CDriver* host) noexcept { return host ? host->bufferSize() : 0; }
int32_t GetInstanceCount(CDriver* host) noexcept { return host ? host->instanceCount() : 0; }
int32_t GetInstanceChannelIn(CDriver* host) noexcept {
  return host ? static_cast<int32_t>(host->instanceChannelsIn()) : 0;
}
int32_t GetInstanceChannelOut(CDriver* host) noexcept {
  return host ? static_cast<int32_t>(host->instanceChannelsOut()) : 0;
}

}  // extern "C"
