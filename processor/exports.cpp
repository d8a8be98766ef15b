// The C exports: thin wrappers that turn handles into objects and never let
// an exception out.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "processor/convert.h"
#include "processor/instance.h"
#include "processor/log.h"
#include "processor/torvin.h"
#include "processor/webserver.h"

using namespace mirlot::torvin;

namespace {

// Gathered before an instance exists. Create copies STATE_FILENAME, the bus lock and the host
// preset callbacks out of it, so later changes to this object do not reach instances already
// created.
struct Parameters {
  std::map<std::string, std::string> values;
  std::shared_ptr<std::mutex> bus_lock;
  std::optional<HostCallbacks> host_presets;
};

// The lock handed to every instance created with this bus. Instances keep their own shared_ptr to
// it, so it stays alive after torvin_FreeBus.
struct Bus {
  std::shared_ptr<std::mutex> preset_lock = std::make_shared<std::mutex>();
};

// Keeps its instance alive through its own shared_ptr. The session carries the login state and the
// last "change" snapshot from one request to the next.
struct Client {
  std::shared_ptr<Instance> instance;
  Session session;
};

// Instances alive between InitProcess and ExitProcess; clients and web
// servers keep their own references.
std::mutex g_instances_mutex;
// Keyed by the raw handle given to the host and holding the owning reference. The functions that
// look a handle up treat one missing from this map as unknown.
std::map<Instance*, std::shared_ptr<Instance>> g_instances;

// The preset lock shared by every instance in the process that was not given a bus. It is created
// on first use.
std::shared_ptr<std::mutex> ProcessPresetLock() {
  static auto lock = std::make_shared<std::mutex>();
  return lock;
}

// Returns an owning reference, so the instance stays alive for the whole call even if
// torvin_ExitProcess removes it meanwhile. Returns null for handles that are not registered.
std::shared_ptr<Instance> Find(void* handle) {
  std::lock_guard g(g_instances_mutex);
  auto it = g_instances.find(static_cast<Instance*>(handle));
  return it == g_instances.end() ? nullptr : it->second;
}

// Strings returned to the host are malloc'd copies that include the terminator, released with
// std::free by the matching torvin_Free functions. Returns null when allocation fails.
char* Copy(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Runs f and turns any exception into a logged error plus the given fallback, so nothing escapes
// through the noexcept C exports.
template <class F>
auto Guard(F&& f, decltype(f()) fallback) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    Log(kError, std::string("internal error: ") + e.what());
  } catch (...) {
    Log(kError, "internal error");
  }
  return fallback;
}

void* Create(const char* storage, void* params, int frames) {
  // Chunk sizes outside 16 to 8192 frames are refused before anything is built, and the caller
  // gets null.
  if (frames < 16 || frames > 8192) {
    Log(kError, "unsupported frames per chunk " + std::to_string(frames));
    return nullptr;
  }
  Instance::Options o;
  // A null storage directory means the current directory.
  o.storage = storage ? storage : ".";
  o.chunk = frames;
  o.preset_lock = ProcessPresetLock();
  if (auto* p = static_cast<Parameters*>(params)) {
    if (auto it = p->values.find("STATE_FILENAME"); it != p->values.end()) o.state_file = it->second;
    // A bus lock replaces the process-wide lock, so instances on one bus serialise their preset
    // access with each other only.
    if (p->bus_lock) o.preset_lock = p->bus_lock;
    o.host_presets = p->host_presets;
  }
  auto inst = Instance::Create(std::move(o));
  Instance* raw = inst.get();
  std::lock_guard g(g_instances_mutex);
  // The map entry becomes the owner; raw is the handle returned to the host.
  g_instances[raw] = std::move(inst);
  Log(kVerbose, "instance created, " + std::to_string(frames) + " frames per chunk");
  return raw;
}

// The trailing zero ends the list for the host.
constexpr unsigned kChunkSizes[] = {32, 64, 128, 256, 512, 1024, 0};

}  // namespace

extern "C" {

const char* torvin_GetVersion() noexcept { return kVersion; }
unsigned torvin_GetChunkSizeInFrames() noexcept { return 256; }
unsigned torvin_GetChannelCount() noexcept { return 2; }
unsigned torvin_GetAudioInputCount() noexcept { return 1; }
unsigned torvin_GetAudioOutputCount() noexcept { return 1; }
unsigned torvin_GetSampleRate() noexcept { return 48000; }
void torvin_SetLogSeverity(int severity) noexcept { SetLogLevel(severity); }
void torvin_SetLoggerCallback(torvin_log_callback cb) noexcept { SetLogCallback(cb); }
const unsigned* torvin_GetPossibleChunkSizeInFrames() noexcept { return kChunkSizes; }

void* torvin_NewParameters() noexcept {
  return Guard([]() -> void* { return new Parameters; }, nullptr);
}
void torvin_FreeParameters(void* params) noexcept { delete static_cast<Parameters*>(params); }
void torvin_SetParameter(void* params, const char* key, const char* value) noexcept {
  if (!params || !key) return;
  // A null value is stored as the empty string, and an existing key is overwritten.
  Guard([&] { static_cast<Parameters*>(params)->values[key] = value ? value : ""; return 0; }, 0);
}
char* torvin_GetParameter(void* params, const char* key) noexcept {
  if (!params || !key) return nullptr;
  return Guard(
      [&]() -> char* {
        auto& v = static_cast<Parameters*>(params)->values;
        auto it = v.find(key);
        // Returns null for a missing key. The copy must be freed with torvin_FreeParameterValue.
        return it == v.end() ? nullptr : Copy(it->second);
      },
      nullptr);
}
void torvin_FreeParameterValue(char* value) noexcept { std::free(value); }

void* torvin_NewBus() noexcept {
  return Guard([]() -> void* { return new Bus; }, nullptr);
}
void torvin_FreeBus(void* bus) noexcept { delete static_cast<Bus*>(bus); }
void torvin_SetInstanceBus(void* params, void* bus) noexcept {
  // A null bus drops the bus lock, so a later Create falls back to the process-wide lock.
  if (params) static_cast<Parameters*>(params)->bus_lock = bus ? static_cast<Bus*>(bus)->preset_lock : nullptr;
}
void torvin_SetPresetManager(void* params, torvin_pm_read read, torvin_pm_free_string free_string,
                             torvin_pm_write write, torvin_pm_exists exists, torvin_pm_list list,
                             torvin_pm_free_list free_list, torvin_pm_remove remove, torvin_pm_rename rename,
                             int use, void* ctx) noexcept {
  if (!params) return;
  auto* p = static_cast<Parameters*>(params);
  // With use set to zero the callbacks are dropped, and the instance then keeps its presets as
  // files under its storage directory.
  if (use)
    p->host_presets = HostCallbacks{read, free_string, write, exists, list, free_list, remove, rename, ctx};
  else
    p->host_presets.reset();
}

void* torvin_InitProcess2(const char* storage_dir, void* params) noexcept {
  // The older entry point, fixed at 256 frames per chunk.
  return Guard([&] { return Create(storage_dir, params, 256); }, nullptr);
}
void* torvin_InitProcess3(const char* storage_dir, void* params, int frames) noexcept {
  return Guard([&] { return Create(storage_dir, params, frames); }, nullptr);
}

void torvin_ExitProcess(void* instance) noexcept {
  Guard(
      [&] {
        std::shared_ptr<Instance> inst;
        {
          std::lock_guard g(g_instances_mutex);
          auto it = g_instances.find(static_cast<Instance*>(instance));
          if (it == g_instances.end()) return 0;
          // The entry is removed under the lock; servers and the update loop are stopped after the
          // lock is released. The instance itself goes only when the last client or server
          // reference is dropped.
          inst = std::move(it->second);
          g_instances.erase(it);
        }
        // Each server gets 2000 ms to stop. Failures are not reported here, unlike in
        // torvin_TerminateProcess.
        for (int64_t id : inst->TakeServers()) StopServer(id, 2000);
        inst->StopUpdate();
        return 0;
      },
      0);
}

void torvin_StartUpdateThread(void* instance, int value) noexcept {
  // RunUpdateLoop blocks the calling thread until the loop is stopped, so the host calls this on
  // the thread it gives to the meters. The held reference keeps the instance alive until the loop
  // returns.
  if (auto inst = Find(instance)) Guard([&] { inst->RunUpdateLoop(value); return 0; }, 0);
}
int torvin_WaitUpdateThreadReady(void* instance, int timeout_ms) noexcept {
  auto inst = Find(instance);
  // Returns 0 once the loop has started, and -1 on timeout or for an unknown handle.
  return inst ? Guard([&] { return inst->WaitUpdateReady(timeout_ms); }, -1) : -1;
}
void torvin_StopUpdateThread(void* instance) noexcept {
  if (auto inst = Find(instance)) inst->StopUpdate();
}

void torvin_ProcessAudio(void* instance, const float* input, float* output) noexcept {
  // The handle is used directly, with no lookup in g_instances, so the audio path takes no lock
  // and the handle must be live. A null input or output selects the instance's own buffers.
  if (instance) static_cast<Instance*>(instance)->ProcessInterleaved(input, output);
}
int torvin_ProcessAudio_Planar(void* instance, const float* const* in, float* const* out) noexcept {
  // Returns -1 only for null pointers. Each channel buffer must hold the instance's chunk of
  // frames.
  if (!instance || !in || !out) return -1;
  static_cast<Instance*>(instance)->ProcessPlanar(in, out);
  return 0;
}
float* torvin_GetBufferIn(void* instance) noexcept {
  return instance ? static_cast<Instance*>(instance)->BufferIn() : nullptr;
}
float* torvin_GetBufferOut(void* instance) noexcept {
  return instance ? static_cast<Instance*>(instance)->BufferOut() : nullptr;
}
// The delay is the same for every instance, so the handle is ignored.
unsigned torvin_GetEstimatedDelay(void*) noexcept { return Instance::Latency(); }
unsigned torvin_GetProcessChunkFrames(void* instance) noexcept {
  return instance ? static_cast<unsigned>(static_cast<Instance*>(instance)->Chunk()) : 0;
}

int torvin_SaveState(void* instance) noexcept {
  auto inst = Find(instance);
  // Returns 0 when the state was written, and -1 for an unknown handle, a missing state file name
  // or a failed write.
  return inst && Guard([&] { return inst->SaveState(); }, false) ? 0 : -1;
}
void torvin_SetMetadata(void* instance, const char* key, const char* value) noexcept {
  if (auto inst = Find(instance); inst && key) Guard([&] { inst->SetMetadata(key, value ? value : ""); return 0; }, 0);
}
char** torvin_GetMetadataInfos(void* instance) noexcept {
  auto inst = Find(instance);
  if (!inst) return nullptr;
  return Guard(
      [&]() -> char** {
        const auto keys = inst->MetadataKeys();
        // One extra zeroed slot ends the list; torvin_FreeMetadataInfos walks up to it to free
        // each key.
        auto** list = static_cast<char**>(std::calloc(keys.size() + 1, sizeof(char*)));
        for (size_t i = 0; list && i < keys.size(); ++i) list[i] = Copy(keys[i]);
        return list;
      },
      nullptr);
}
void torvin_FreeMetadataInfos(char** list) noexcept {
  for (char** p = list; p && *p; ++p) std::free(*p);
  std::free(list);
}
void torvin_PresetManager_InformChange(void* instance, const char16_t* name, int kind) noexcept {
  // The UTF-16 name is converted to UTF-8 before it is compared with the current preset's name.
  if (auto inst = Find(instance); inst && name) Guard([&] { inst->PresetChanged(ToUtf8(name), kind); return 0; }, 0);
}
int torvin_TerminateProcess(void* instance) noexcept {
  auto inst = Find(instance);
  if (!inst) return -1;
  return Guard(
      [&] {
        // Works like torvin_ExitProcess, except that the instance stays registered. The result is
        // -1 when any server fails to stop within 2000 ms.
        int rc = 0;
        for (int64_t id : inst->TakeServers())
          if (StopServer(id, 2000) < 0) rc = -1;
        inst->StopUpdate();
        return rc;
      },
      -1);
}

void* torvin_NewClient(void* instance) noexcept {
  auto inst = Find(instance);
  if (!inst) return nullptr;
  // The client holds its own reference, so it keeps working after torvin_ExitProcess until
  // torvin_DeleteClient.
  return Guard([&]() -> void* { return new Client{inst, Session{true, false, std::nullopt}}; }, nullptr);
}
void torvin_DeleteClient(void* client) noexcept { delete static_cast<Client*>(client); }
char* torvin_ProcessJson(void* client, const char* request, int* save) noexcept {
  // save is cleared first, so it reads 0 on every failure path.
  if (save) *save = 0;
  // Invalid arguments still get a JSON error answer, which the host frees like any other answer.
  // An internal exception gives null instead.
  if (!client || !request) return Copy("{\"ERROR\":{\"command\":\"\",\"message\":\"invalid client\"}}");
  return Guard(
      [&] {
        auto* c = static_cast<Client*>(client);
        Answer a = c->instance->Handle(c->session, request);
        if (save) *save = a.save ? 1 : 0;
        return Copy(a.text);
      },
      nullptr);
}
void torvin_FreeJsonAnswer(char* answer) noexcept { std::free(answer); }

int64_t torvin_Webserver(unsigned port, unsigned, void* instance) noexcept {
  auto inst = Find(instance);
  // Ports above 65535 are refused; the second argument is not used.
  if (!inst || port > 65535) return -1;
  return Guard(
      [&]() -> int64_t {
        const int64_t id = StartServer(port, inst);
        // The id is recorded so that torvin_ExitProcess and torvin_TerminateProcess stop this
        // server.
        if (id >= 0) inst->AddServer(id);
        return id;
      },
      -1);
}
int torvin_Webserver_Stop(int64_t id, int timeout_ms) noexcept {
  return Guard([&] { return StopServer(id, timeout_ms); }, -1);
}
int torvin_Webserver_Status(int64_t id) noexcept {
  return Guard([&] { return ServerStatus(id); }, 0);
}

void torvin_AudioConvertFrom(const void* src, float* dst, int count, int format) noexcept {
  // Null pointers and non-positive counts are ignored here; ConvertFrom handles unknown formats.
  if (src && dst && count > 0) ConvertFrom(src, dst, count, format);
}
void torvin_AudioConvertTo(const float* src, void* dst, int count, int format) noexcept {
  if (src && dst && count > 0) ConvertTo(src, dst, count, format);
}

void torvin_StereoToMono(const float* stereo, float* mono, int frames) noexcept {
  // Mono is the average of the two channels, so identical channels pass through unchanged.
  for (int i = 0; i < frames; ++i) mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
}
void torvin_MonoToStereo(const float* mono, float* stereo, int frames) noexcept {
  for (int i = 0; i < frames; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
}
void torvin_StereoToMono_Planar(const float* const* ch, float* mono, int frames) noexcept {
  for (int i = 0; i < frames; ++i) mono[i] = 0.5f * (ch[0][i] + ch[1][i]);
}
void torvin_MonoToStereo_Planar(const float* mono, float* const* ch, int frames) noexcept {
  for (int i = 0; i < frames; ++i) ch[0][i] = ch[1][i] = mono[i];
}
// A live stereo pair carrying mono is read and written as the planar forms.
TORVIN_EXPORT void torvin_AudioMonoFromLiveStereo(const float* const*, float*, int) noexcept
    __attribute__((alias("torvin_StereoToMono_Planar")));
TORVIN_EXPORT void torvin_AudioMonoToLiveStereo(const float*, float* const*, int) noexcept
    __attribute__((alias("torvin_MonoToStereo_Planar")));
}
