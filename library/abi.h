// The C interface of the processing library: the function type of every
// export the host calls, by the export's name without its prefix ("torvin_").
// Handles are opaque pointers, texts NUL-terminated UTF-8, preset names
// NUL-terminated UTF-16; `int` and `unsigned` are 32-bit.
//
// Strings the library returns stay the library's: the host copies them at
// once and gives them back through the matching free function. Strings the
// host hands in are valid only during the call.
#pragma once

#include <cstdint>

namespace mirlot::library::abi {

using Handle = void*;
using LogCallback = void(int severity, const char* message);

// basic
using GetVersion = const char*();  // stays owned by the library
using GetChunkSizeInFrames = unsigned();
using GetChannelCount = unsigned();
using GetAudioInputCount = unsigned();
using GetAudioOutputCount = unsigned();
using GetSampleRate = unsigned();
using SetLogSeverity = void(int severity);
using SetLoggerCallback = void(LogCallback* callback);
using GetPossibleChunkSizeInFrames = const unsigned*();  // ended by 0; may be null

// Preset storage callbacks (handed to SetPresetManager). `context` is the
// host's registration handle; names are never null.
using PresetRead = char*(const char16_t* name, void* context);  // null: failure
using PresetStringFree = void(char* text);
using PresetWrite = int(const char16_t* name, const char* content, void* context);  // 0 / -1
using PresetExists = int(const char16_t* name, void* context);                      // 0: exists
using PresetList = char16_t**(void* context);                                       // null-terminated array
using PresetListFree = void(char16_t** names);
using PresetRemove = int(const char16_t* name, void* context);
using PresetRename = int(const char16_t* old_name, const char16_t* new_name, void* context);

// parameters
using NewParameters = Handle();
using FreeParameters = void(Handle params);
using SetParameter = void(Handle params, const char* key, const char* value);
using GetParameter = char*(Handle params, const char* key);  // freed by FreeParameterValue
using FreeParameterValue = void(char* value);
using NewBus = Handle();
using FreeBus = void(Handle bus);
using SetInstanceBus = void(Handle params, Handle bus);
using SetPresetManager = void(Handle params, PresetRead* read, PresetStringFree* string_free, PresetWrite* write,
                              PresetExists* exists, PresetList* list, PresetListFree* list_free, PresetRemove* remove,
                              PresetRename* rename, int flag, void* context);

// instance
using InitProcess2 = Handle(const char* storage_dir, Handle params);
using ExitProcess = void(Handle instance);
using StartUpdateThread = void(Handle instance, int value);             // returns after StopUpdateThread
using WaitUpdateThreadReady = int(Handle instance, int timeout_ms);     // 0: ready
using StopUpdateThread = void(Handle instance);                         // also when the loop has not started yet
using ProcessAudio = void(Handle instance, void* input, void* output);  // both null: own buffers
using GetBufferIn = void*(Handle instance);
using GetBufferOut = void*(Handle instance);
using GetEstimatedDelay = unsigned(Handle instance);
using SaveState = int(Handle instance);  // negative: failure
using SetMetadata = void(Handle instance, const char* key, const char* value);
using PresetManager_InformChange = void(Handle instance, const char16_t* name, int kind);
using TerminateProcess = int(Handle instance);  // 0: success
using InitProcess3 = Handle(const char* storage_dir, Handle params, int frames_per_chunk);
using GetProcessChunkFrames = unsigned(Handle instance);

// client
using NewClient = Handle(Handle instance);
using DeleteClient = void(Handle client);
using ProcessJson = char*(Handle client, const char* request, int* save_flag);  // freed by FreeJsonAnswer
using FreeJsonAnswer = void(char* answer);

// webserver
using Webserver = std::int64_t(unsigned port, unsigned option, Handle instance);  // -1: failure
using Webserver_Stop = int(std::int64_t id, int timeout_ms);                      // negative: failure
using Webserver_Status = int(std::int64_t id);  // bit 0 running, bit 1 library-defined
using Webserver_tcp2 = std::int64_t(unsigned a, unsigned b, const char* text, unsigned c, Handle params);

// Plug-ins: fixed prefix "MIRLOT_Plugin_", every getter () -> value.
using PluginText = const char*();
using PluginValue = unsigned();

}  // namespace mirlot::library::abi
