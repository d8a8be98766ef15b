// A small stand-in for the processing library, compiled once per variant
// (FAKE_<VARIANT>, see fakes.cmake) into <variant>/mirlot.torvin.qz.so.
// Every export has the type the host calls it with (checked below against
// library/abi.h). Test hooks are exported as "fake_...".
//
// Behaviour the tests rely on:
// - defaults: version "1.2.3-fake", chunk 64 (possible 64, 128, 256), 2
//   channels, 1 input, 1 output, 48000 Hz, estimated delay 123;
// - InitProcess3 with frames per chunk <= 0 returns null;
// - ProcessAudio writes the bitwise complement of the input buffer;
// - ProcessJson answers "answer:" + request, a null answer for "null", and
//   sets the save flag to N for a request "flag=N";
// - Webserver: port 1 cannot be bound (status bit 0 clear), port 2 refuses to
//   stop; status bit 1 is option bit 0; Webserver_tcp2 fails for text "fail";
// - SaveState fails when the instance's metadata "save" is "fail".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "library/abi.h"
#include "tests/fakes/fake_hooks.h"

namespace abi = mirlot::library::abi;
using mirlot::test::FakePresetTable;
using mirlot::test::FakeRecord;

// Fails the build with the export's name when its exact type differs from the ABI typedef the host
// calls it through.
#define FAKE_CHECK(name, type) static_assert(std::is_same_v<decltype(name), type>, #name)

#ifdef FAKE_PLUGIN

extern "C" {

// A plug-in whose optional group ends after "GetChannelCount".
const char* MIRLOT_Plugin_GetVersion() { return "0.9-plugin"; }
const char* MIRLOT_Plugin_GetName() { return "Fake Plug-in"; }
// Flags and channel count sit before the gap in the optional group.
unsigned MIRLOT_Plugin_GetFlags() { return 5; }
unsigned MIRLOT_Plugin_GetChannelCount() { return 2; }
unsigned MIRLOT_Plugin_GetSampleRate() { return 44100; }  // after the gap: never looked up
FAKE_CHECK(MIRLOT_Plugin_GetVersion, abi::PluginText);
FAKE_CHECK(MIRLOT_Plugin_GetFlags, abi::PluginValue);
}

#else

namespace {

// g_mu and an instance's mu are never held together. WaitUpdateThreadReady releases g_mu before
// taking the instance lock, and StartUpdateThread counts outside it.
std::mutex g_mu;  // guards g_record and the server table
FakeRecord g_record;
// Set by torvin_SetLoggerCallback and used by fake_Log without a lock.
abi::LogCallback* g_logger = nullptr;

// Made by torvin_NewParameters. It holds string values and the preset callbacks, which
// fake_PresetTable exposes.
struct Params {
  std::map<std::string, std::string> values;
  FakePresetTable presets;
};

// `mu` and `cv` are shared by the update thread, its waiter and its stopper. `ready` is set when
// the update thread starts.
struct Instance {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool stop = false;  // latched: a stop before the loop started still ends it
  int chunk = 64;
  std::vector<unsigned char> in, out;
  std::map<std::string, std::string> metadata;
};

#ifndef FAKE_NO_WEBSERVER
struct Server {
  unsigned port;
  unsigned option;
};
// Handles start at 100 and grow by one per started server; they are never reused. Stopped servers
// are erased.
std::map<std::int64_t, Server> g_servers;
std::int64_t g_next_server = 100;
#endif

// Copies the terminating NUL too. The copy comes from malloc, so the matching free functions
// release it with std::free.
char* Dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The pointer to member lets one locked helper add +1 or -1 to any counter.
void Count(int FakeRecord::*field, int delta) {
  std::lock_guard lock(g_mu);
  g_record.*field += delta;
}

constexpr unsigned kChunk = 64;
constexpr unsigned kChannels = 2;

// Each buffer is chunk × 2 channels × 4 bytes; a 64-frame chunk gives 512 bytes for in and 512 for
// out.
Instance* MakeInstance(int chunk) {
  auto* inst = new Instance;
  inst->chunk = chunk;
  inst->in.assign(static_cast<std::size_t>(chunk) * kChannels * 4, 0);
  inst->out.assign(inst->in.size(), 0);
  std::lock_guard lock(g_mu);
  ++g_record.live_instances;
  g_record.last_init_chunk = chunk;
  return inst;
}

}  // namespace

extern "C" {

// ---- test hooks ----

void fake_Record(FakeRecord* out) {
  // Copies the whole record under the lock, so tests see one consistent snapshot.
  std::lock_guard lock(g_mu);
  *out = g_record;
}

// The pointer points into the Params and is valid only until torvin_FreeParameters.
const FakePresetTable* fake_PresetTable(void* params) { return &static_cast<Params*>(params)->presets; }

void fake_Log(int severity, const char* message) {
  if (g_logger) g_logger(severity, message);
}

int fake_Metadata(void* instance, const char* key, char* value, int size) {
  auto* inst = static_cast<Instance*>(instance);
  std::lock_guard lock(inst->mu);
  auto it = inst->metadata.find(key);
  // -1 means the key is missing. Otherwise snprintf copies at most size - 1 characters and always
  // terminates them.
  if (it == inst->metadata.end()) return -1;
  std::snprintf(value, static_cast<std::size_t>(size), "%s", it->second.c_str());
  return 0;
}

// ---- basic ----

const char* torvin_GetVersion() { return "1.2.3-fake"; }
unsigned torvin_GetChunkSizeInFrames() { return kChunk; }
unsigned torvin_GetChannelCount() { return kChannels; }
unsigned torvin_GetAudioInputCount() { return 1; }
unsigned torvin_GetAudioOutputCount() { return 1; }
unsigned torvin_GetSampleRate() { return 48000; }
void torvin_SetLogSeverity(int severity) {
  std::lock_guard lock(g_mu);
  g_record.log_severity = severity;
}
void torvin_SetLoggerCallback(abi::LogCallback* callback) { g_logger = callback; }
FAKE_CHECK(torvin_GetVersion, abi::GetVersion);
FAKE_CHECK(torvin_GetChunkSizeInFrames, abi::GetChunkSizeInFrames);
FAKE_CHECK(torvin_SetLogSeverity, abi::SetLogSeverity);
FAKE_CHECK(torvin_SetLoggerCallback, abi::SetLoggerCallback);

#ifndef FAKE_NO_POSSIBLE_CHUNKS
const unsigned* torvin_GetPossibleChunkSizeInFrames() {
  // The trailing 0 ends the list.
  static const unsigned sizes[] = {64, 128, 256, 0};
  return sizes;
}
FAKE_CHECK(torvin_GetPossibleChunkSizeInFrames, abi::GetPossibleChunkSizeInFrames);
#endif

// ---- parameters ----

#ifndef FAKE_NO_NEW_PARAMETERS
void* torvin_NewParameters() {
  Count(&FakeRecord::live_parameters, 1);
  return new Params;
}
FAKE_CHECK(torvin_NewParameters, abi::NewParameters);
#endif
void torvin_FreeParameters(void* params) {
  Count(&FakeRecord::live_parameters, -1);
  delete static_cast<Params*>(params);
}
void torvin_SetParameter(void* params, const char* key, const char* value) {
  static_cast<Params*>(params)->values[key] = value;
}
char* torvin_GetParameter(void* params, const char* key) {
  auto& values = static_cast<Params*>(params)->values;
  auto it = values.find(key);
  return it == values.end() ? nullptr : Dup(it->second);
}
void torvin_FreeParameterValue(char* value) { std::free(value); }
FAKE_CHECK(torvin_FreeParameters, abi::FreeParameters);
FAKE_CHECK(torvin_SetParameter, abi::SetParameter);
FAKE_CHECK(torvin_GetParameter, abi::GetParameter);
FAKE_CHECK(torvin_FreeParameterValue, abi::FreeParameterValue);

#ifndef FAKE_NO_NEW_BUS
void* torvin_NewBus() {
  Count(&FakeRecord::live_buses, 1);
  return new int(0);
}
FAKE_CHECK(torvin_NewBus, abi::NewBus);
#endif
void torvin_FreeBus(void* bus) {
  Count(&FakeRecord::live_buses, -1);
  delete static_cast<int*>(bus);
}
void torvin_SetInstanceBus(void*, void* bus) {
  std::lock_guard lock(g_mu);
  g_record.last_bus = bus;
}
FAKE_CHECK(torvin_FreeBus, abi::FreeBus);
FAKE_CHECK(torvin_SetInstanceBus, abi::SetInstanceBus);

void torvin_SetPresetManager(void* params, abi::PresetRead* read, abi::PresetStringFree* string_free,
                             abi::PresetWrite* write, abi::PresetExists* exists, abi::PresetList* list,
                             abi::PresetListFree* list_free, abi::PresetRemove* remove, abi::PresetRename* rename,
                             int flag, void* context) {
  static_cast<Params*>(params)->presets =
      FakePresetTable{read, string_free, write, exists, list, list_free, remove, rename, flag, context};
}
FAKE_CHECK(torvin_SetPresetManager, abi::SetPresetManager);

// ---- instance ----

void* torvin_InitProcess2(const char*, void*) { return MakeInstance(kChunk); }
#ifndef FAKE_NO_INIT_PROCESS3
// A non-positive frame count returns null and changes no counter.
void* torvin_InitProcess3(const char*, void*, int frames) { return frames > 0 ? MakeInstance(frames) : nullptr; }
unsigned torvin_GetProcessChunkFrames(void* instance) {
  return static_cast<unsigned>(static_cast<Instance*>(instance)->chunk);
}
FAKE_CHECK(torvin_InitProcess3, abi::InitProcess3);
FAKE_CHECK(torvin_GetProcessChunkFrames, abi::GetProcessChunkFrames);
#endif
void torvin_ExitProcess(void* instance) {
  Count(&FakeRecord::live_instances, -1);
  delete static_cast<Instance*>(instance);
}
// Blocks the calling thread until `stop` is set and counts itself as running meanwhile. With
// FAKE_NEVER_READY, `ready` stays false, so WaitUpdateThreadReady always times out.
void torvin_StartUpdateThread(void* instance, int) {
  auto* inst = static_cast<Instance*>(instance);
  Count(&FakeRecord::update_threads_running, 1);
  {
    std::unique_lock lock(inst->mu);
#ifndef FAKE_NEVER_READY
    inst->ready = true;
    inst->cv.notify_all();
#endif
    inst->cv.wait(lock, [inst] { return inst->stop; });
  }
  Count(&FakeRecord::update_threads_running, -1);
}
int torvin_WaitUpdateThreadReady(void* instance, int timeout_ms) {
  auto* inst = static_cast<Instance*>(instance);
  {
    std::lock_guard record_lock(g_mu);
    g_record.last_wait_timeout_ms = timeout_ms;
  }
  std::unique_lock lock(inst->mu);
  // Returns 0 if `ready` was set within the timeout, otherwise 1. The timeout is recorded first.
  return inst->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [inst] { return inst->ready; }) ? 0 : 1;
}
void torvin_StopUpdateThread(void* instance) {
  auto* inst = static_cast<Instance*>(instance);
  std::lock_guard lock(inst->mu);
  inst->stop = true;
  inst->cv.notify_all();
}
void torvin_ProcessAudio(void* instance, void*, void*) {
  auto* inst = static_cast<Instance*>(instance);
  // Out receives the complement of each input byte; 0x00 becomes 0xFF and 0x0F becomes 0xF0.
  for (std::size_t i = 0; i < inst->in.size(); ++i) inst->out[i] = static_cast<unsigned char>(~inst->in[i]);
}
void torvin_ProcessAudio_Planar(void*, float**, float**) {}
void* torvin_GetBufferIn(void* instance) { return static_cast<Instance*>(instance)->in.data(); }
void* torvin_GetBufferOut(void* instance) { return static_cast<Instance*>(instance)->out.data(); }
unsigned torvin_GetEstimatedDelay(void*) { return 123; }
int torvin_SaveState(void* instance) {
  auto* inst = static_cast<Instance*>(instance);
  std::lock_guard lock(inst->mu);
  // operator[] inserts an empty "save" entry when none exists. Only the exact value "fail" gives
  // -5.
  return inst->metadata["save"] == "fail" ? -5 : 0;
}
void torvin_SetMetadata(void* instance, const char* key, const char* value) {
  auto* inst = static_cast<Instance*>(instance);
  std::lock_guard lock(inst->mu);
  inst->metadata[key] = value;
}
void torvin_PresetManager_InformChange(void*, const char16_t* name, int kind) {
  std::lock_guard lock(g_mu);
  std::size_t n = 0;
  // Copies at most 63 UTF-16 units and always terminates, so longer names are cut.
  for (; name[n] && n + 1 < std::size(g_record.last_inform_name); ++n) g_record.last_inform_name[n] = name[n];
  g_record.last_inform_name[n] = 0;
  g_record.last_inform_kind = kind;
}
int torvin_TerminateProcess(void*) {
  Count(&FakeRecord::terminate_calls, 1);
  return 0;
}
FAKE_CHECK(torvin_InitProcess2, abi::InitProcess2);
FAKE_CHECK(torvin_ExitProcess, abi::ExitProcess);
FAKE_CHECK(torvin_StartUpdateThread, abi::StartUpdateThread);
FAKE_CHECK(torvin_WaitUpdateThreadReady, abi::WaitUpdateThreadReady);
FAKE_CHECK(torvin_StopUpdateThread, abi::StopUpdateThread);
FAKE_CHECK(torvin_ProcessAudio, abi::ProcessAudio);
FAKE_CHECK(torvin_GetBufferIn, abi::GetBufferIn);
FAKE_CHECK(torvin_GetBufferOut, abi::GetBufferOut);
FAKE_CHECK(torvin_GetEstimatedDelay, abi::GetEstimatedDelay);
FAKE_CHECK(torvin_SaveState, abi::SaveState);
FAKE_CHECK(torvin_SetMetadata, abi::SetMetadata);
FAKE_CHECK(torvin_PresetManager_InformChange, abi::PresetManager_InformChange);
FAKE_CHECK(torvin_TerminateProcess, abi::TerminateProcess);

// ---- client ----

void* torvin_NewClient(void*) {
  Count(&FakeRecord::live_clients, 1);
  return new int(0);
}
void torvin_DeleteClient(void* client) {
  Count(&FakeRecord::live_clients, -1);
  delete static_cast<int*>(client);
}
char* torvin_ProcessJson(void*, const char* request, int* save_flag) {
  const std::string text = request;
  // "null" yields no answer. "flag=N" sets the save flag through atoi, so a non-numeric N sets it
  // to 0. Every other request leaves the flag untouched.
  if (text == "null") return nullptr;
  if (text.rfind("flag=", 0) == 0) *save_flag = std::atoi(text.c_str() + 5);
  return Dup("answer:" + text);
}
void torvin_FreeJsonAnswer(char* answer) { std::free(answer); }
FAKE_CHECK(torvin_NewClient, abi::NewClient);
FAKE_CHECK(torvin_DeleteClient, abi::DeleteClient);
FAKE_CHECK(torvin_ProcessJson, abi::ProcessJson);
FAKE_CHECK(torvin_FreeJsonAnswer, abi::FreeJsonAnswer);

// ---- webserver ----

#ifndef FAKE_NO_WEBSERVER
std::int64_t torvin_Webserver(unsigned port, unsigned option, void*) {
#ifdef FAKE_WEBSERVER_FAILS
  (void)port;
  (void)option;
  return -1;
#else
  // Registers the server with its port and option and returns the next handle.
  std::lock_guard lock(g_mu);
  g_servers[g_next_server] = Server{port, option};
  return g_next_server++;
#endif
}
int torvin_Webserver_Stop(std::int64_t id, int timeout_ms) {
  std::lock_guard lock(g_mu);
  // Counts every call and its timeout, even for unknown handles. A server on port 2 answers -1 and
  // stays registered.
  ++g_record.stop_calls;
  g_record.last_stop_timeout_ms = timeout_ms;
  auto it = g_servers.find(id);
  if (it == g_servers.end() || it->second.port == 2) return -1;
  g_servers.erase(it);
  return 0;
}
int torvin_Webserver_Status(std::int64_t id) {
  std::lock_guard lock(g_mu);
  auto it = g_servers.find(id);
  if (it == g_servers.end()) return 0;
  // For example, port 8080 with option 1 gives 3, port 1 with option 0 gives 0, and an unknown
  // handle gives 0.
  return (it->second.port != 1 ? 1 : 0) | ((it->second.option & 1) << 1);
}
std::int64_t torvin_Webserver_tcp2(unsigned port, unsigned option, const char* text, unsigned, void*) {
  // "fail" returns -1 without registering a server or using a handle.
  if (std::strcmp(text, "fail") == 0) return -1;
  std::lock_guard lock(g_mu);
  g_servers[g_next_server] = Server{port, option};
  return g_next_server++;
}
FAKE_CHECK(torvin_Webserver, abi::Webserver);
FAKE_CHECK(torvin_Webserver_Stop, abi::Webserver_Stop);
FAKE_CHECK(torvin_Webserver_Status, abi::Webserver_Status);
FAKE_CHECK(torvin_Webserver_tcp2, abi::Webserver_tcp2);
#endif

// ---- convert (addresses only) ----

void torvin_AudioConvertFrom(const void*, float*, int, int) {}
void torvin_AudioConvertTo(const float*, void*, int, int) {}
void torvin_StereoToMono() {}
void torvin_MonoToStereo() {}
void torvin_StereoToMono_Planar() {}
void torvin_MonoToStereo_Planar() {}
void torvin_AudioMonoFromLiveStereo() {}
#ifndef FAKE_NO_MONO_TO_LIVE_STEREO
void torvin_AudioMonoToLiveStereo() {}
#endif

}  // extern "C"

#endif  // FAKE_PLUGIN
