// The flat C interface of the processing library mirlot.torvin.qz.
// Every export is prefixed "torvin_", never throws and never lets an
// exception out. Handles are opaque; strings are NUL-terminated UTF-8.
//
// Audio format: 48000 Hz, 2 channels, one audio input and one output per
// instance, 32-bit float samples (full scale = +-1.0) inside the host.
//
// Threads: the library-wide calls (versions, counts, logging) may be made
// from any thread. For one instance, ProcessAudio/ProcessAudio_Planar run on
// one audio thread at a time while ProcessJson, SaveState and the web server
// run on others; each client is used from one thread at a time.
#pragma once

#include <cstdint>

#define TORVIN_EXPORT __attribute__((visibility("default")))

extern "C" {

typedef void (*torvin_log_callback)(int severity, const char* message);

// Preset storage provided by the host (see SetPresetManager). Names are
// NUL-terminated UTF-16; contents UTF-8.
typedef char* (*torvin_pm_read)(const char16_t* name, void* ctx);
typedef void (*torvin_pm_free_string)(char* s);
typedef int (*torvin_pm_write)(const char16_t* name, const char* content, void* ctx);
typedef int (*torvin_pm_exists)(const char16_t* name, void* ctx);
typedef char16_t** (*torvin_pm_list)(void* ctx);
typedef void (*torvin_pm_free_list)(char16_t** list);
typedef int (*torvin_pm_remove)(const char16_t* name, void* ctx);
typedef int (*torvin_pm_rename)(const char16_t* from, const char16_t* to, void* ctx);

// --- basic -----------------------------------------------------------------
TORVIN_EXPORT const char* torvin_GetVersion() noexcept;  ///< owned by the library
TORVIN_EXPORT unsigned torvin_GetChunkSizeInFrames() noexcept;  ///< default chunk: 256
TORVIN_EXPORT unsigned torvin_GetChannelCount() noexcept;
TORVIN_EXPORT unsigned torvin_GetAudioInputCount() noexcept;
TORVIN_EXPORT unsigned torvin_GetAudioOutputCount() noexcept;
TORVIN_EXPORT unsigned torvin_GetSampleRate() noexcept;
/// Severity scale of the host: 1 FATAL ... 10 DEBUG; lines above it are not sent.
TORVIN_EXPORT void torvin_SetLogSeverity(int severity) noexcept;
/// Any thread. The callback is called from the library's threads, never from the audio path.
TORVIN_EXPORT void torvin_SetLoggerCallback(torvin_log_callback cb) noexcept;
/// 32, 64, 128, 256, 512, 1024 and a terminating 0.
TORVIN_EXPORT const unsigned* torvin_GetPossibleChunkSizeInFrames() noexcept;

// --- parameters and bus ----------------------------------------------------
/// Creation settings of an instance. Known keys: "STATE_FILENAME" (file name of
/// the instance state inside the storage directory; reduced to a safe name).
TORVIN_EXPORT void* torvin_NewParameters() noexcept;
TORVIN_EXPORT void torvin_FreeParameters(void* params) noexcept;
TORVIN_EXPORT void torvin_SetParameter(void* params, const char* key, const char* value) noexcept;
/// A copy freed with FreeParameterValue, or null for an unknown key.
TORVIN_EXPORT char* torvin_GetParameter(void* params, const char* key) noexcept;
TORVIN_EXPORT void torvin_FreeParameterValue(char* value) noexcept;
/// A bus groups the instances of one run: they share one preset-storage lock.
TORVIN_EXPORT void* torvin_NewBus() noexcept;
/// The bus must outlive the instances created with it.
TORVIN_EXPORT void torvin_FreeBus(void* bus) noexcept;
TORVIN_EXPORT void torvin_SetInstanceBus(void* params, void* bus) noexcept;
/// Presets of instances created with these parameters live in the host's
/// storage when `use` is 1 (the callbacks and ctx must stay valid until those
/// instances exit); with 0 they stay in the storage directory.
TORVIN_EXPORT void torvin_SetPresetManager(void* params, torvin_pm_read read, torvin_pm_free_string free_string,
                                           torvin_pm_write write, torvin_pm_exists exists, torvin_pm_list list,
                                           torvin_pm_free_list free_list, torvin_pm_remove remove,
                                           torvin_pm_rename rename, int use, void* ctx) noexcept;

// --- instance --------------------------------------------------------------
/// Creates an instance with the default chunk (256 frames). The parameters are
/// copied; null on failure.
TORVIN_EXPORT void* torvin_InitProcess2(const char* storage_dir, void* params) noexcept;
/// Any chunk size from 16 to 8192 frames; null otherwise.
TORVIN_EXPORT void* torvin_InitProcess3(const char* storage_dir, void* params, int frames_per_chunk) noexcept;
/// Stops the instance's web servers and frees it. Clients still open keep its
/// control side alive; audio calls must have ended.
TORVIN_EXPORT void torvin_ExitProcess(void* instance) noexcept;
/// Runs the meter update loop on the calling thread until StopUpdateThread.
/// `value` > 0 is the meter period in ms (default 50).
TORVIN_EXPORT void torvin_StartUpdateThread(void* instance, int value) noexcept;
/// 0 once the update loop runs, -1 after the time-out.
TORVIN_EXPORT int torvin_WaitUpdateThreadReady(void* instance, int timeout_ms) noexcept;
/// Ends the update loop; a request made before the loop started is kept.
TORVIN_EXPORT void torvin_StopUpdateThread(void* instance) noexcept;
/// Processes one chunk of the instance's own interleaved buffers (input and
/// output null) or of the given interleaved buffers. [rt]
TORVIN_EXPORT void torvin_ProcessAudio(void* instance, const float* input, float* output) noexcept;
/// [rt] One chunk: in[0..1] and out[0..1] each address chunk-frames samples.
/// Never allocates, locks or logs; writes nothing beyond the chunk.
TORVIN_EXPORT int torvin_ProcessAudio_Planar(void* instance, const float* const* in, float* const* out) noexcept;
/// Interleaved stereo buffers of one chunk owned by the instance.
TORVIN_EXPORT float* torvin_GetBufferIn(void* instance) noexcept;
TORVIN_EXPORT float* torvin_GetBufferOut(void* instance) noexcept;
/// Latency in frames between input and output, in operation and in bypass.
TORVIN_EXPORT unsigned torvin_GetEstimatedDelay(void* instance) noexcept;
/// Writes the instance state atomically; negative on failure.
TORVIN_EXPORT int torvin_SaveState(void* instance) noexcept;
/// Free-form metadata (for example the title on air), shown as "metadata".
TORVIN_EXPORT void torvin_SetMetadata(void* instance, const char* key, const char* value) noexcept;
/// The metadata keys the instance shows, a null-terminated list freed with FreeMetadataInfos.
TORVIN_EXPORT char** torvin_GetMetadataInfos(void* instance) noexcept;
TORVIN_EXPORT void torvin_FreeMetadataInfos(char** list) noexcept;
/// The host changed a preset in its storage: kind 0 = changed, 1 = removed.
TORVIN_EXPORT void torvin_PresetManager_InformChange(void* instance, const char16_t* name, int kind) noexcept;
/// Stops the update loop and the web servers at once; 0 on success.
TORVIN_EXPORT int torvin_TerminateProcess(void* instance) noexcept;
TORVIN_EXPORT unsigned torvin_GetProcessChunkFrames(void* instance) noexcept;

// --- JSON clients ----------------------------------------------------------
/// A client of the host: it has every right (the host does its own access control).
TORVIN_EXPORT void* torvin_NewClient(void* instance) noexcept;
TORVIN_EXPORT void torvin_DeleteClient(void* client) noexcept;
/// One request, one answer (freed with FreeJsonAnswer). *save is set to 1
/// when the request changed state that must be saved (SaveState).
TORVIN_EXPORT char* torvin_ProcessJson(void* client, const char* request, int* save) noexcept;
TORVIN_EXPORT void torvin_FreeJsonAnswer(char* answer) noexcept;

// --- per-instance web server -------------------------------------------------
/// Listens on 0.0.0.0:port: a status page and the JSON protocol over a
/// WebSocket. -1 only when no server can be made; a port that cannot be bound
/// gives a server whose status bit 0 is clear. `option` is reserved (0).
TORVIN_EXPORT int64_t torvin_Webserver(unsigned port, unsigned option, void* instance) noexcept;
/// Closes the server within the time-out; negative when it did not stop (it
/// stays usable for another try).
TORVIN_EXPORT int torvin_Webserver_Stop(int64_t id, int timeout_ms) noexcept;
/// Bit 0: listening on its port; bit 1: a page is connected.
TORVIN_EXPORT int torvin_Webserver_Status(int64_t id) noexcept;

// --- conversions -------------------------------------------------------------
/// Format codes: 1 int16 LE, 2 int16 BE, 3 int24 LE, 4 int24 BE, 5 int32 LE,
/// 6 int32 BE, 7 float32 LE, 8 float32 BE. Integers become floats scaled by
/// 2^-(bits-1); back, floats are rounded and clipped. [rt]
TORVIN_EXPORT void torvin_AudioConvertFrom(const void* src, float* dst, int count, int format) noexcept;
TORVIN_EXPORT void torvin_AudioConvertTo(const float* src, void* dst, int count, int format) noexcept;
/// [rt] Interleaved stereo <-> mono (mono = (L+R)/2; stereo = mono on both sides).
TORVIN_EXPORT void torvin_StereoToMono(const float* stereo, float* mono, int frames) noexcept;
TORVIN_EXPORT void torvin_MonoToStereo(const float* mono, float* stereo, int frames) noexcept;
/// [rt] Planar forms: ch[0] left, ch[1] right.
TORVIN_EXPORT void torvin_StereoToMono_Planar(const float* const* ch, float* mono, int frames) noexcept;
TORVIN_EXPORT void torvin_MonoToStereo_Planar(const float* mono, float* const* ch, int frames) noexcept;
/// [rt] A mono programme carried on a live stereo pair: from = the louder-safe
/// sum (L+R)/2 of the pair, to = the mono signal on both sides of the pair.
TORVIN_EXPORT void torvin_AudioMonoFromLiveStereo(const float* const* ch, float* mono, int frames) noexcept;
TORVIN_EXPORT void torvin_AudioMonoToLiveStereo(const float* mono, float* const* ch, int frames) noexcept;
}
