// The function tables resolved from one processing library (null = absent).
// Built once by Load and never changed; every run-time object shares them.
#pragma once

#include "library/abi.h"

namespace mirlot::library::detail {

// Library-wide queries. ProcessLibrary calls these on each getter, so counts and rates are never
// cached. When GetPossibleChunkSizeInFrames is null, the library reports the single default size.
struct BasicTable {
  abi::GetVersion* GetVersion = nullptr;
  abi::GetChunkSizeInFrames* GetChunkSizeInFrames = nullptr;
  abi::GetChannelCount* GetChannelCount = nullptr;
  abi::GetAudioInputCount* GetAudioInputCount = nullptr;
  abi::GetAudioOutputCount* GetAudioOutputCount = nullptr;
  abi::GetSampleRate* GetSampleRate = nullptr;
  abi::SetLogSeverity* SetLogSeverity = nullptr;
  abi::SetLoggerCallback* SetLoggerCallback = nullptr;
  abi::GetPossibleChunkSizeInFrames* GetPossibleChunkSizeInFrames = nullptr;
};

// Parameter, bus and preset-manager entries. NewBus answers kErrMissingFunction when the bus
// exports are null, and SetPresetManager receives the callbacks from GetPresetCallbacks.
struct ParametersTable {
  abi::NewParameters* NewParameters = nullptr;
  abi::FreeParameters* FreeParameters = nullptr;
  abi::SetParameter* SetParameter = nullptr;
  abi::GetParameter* GetParameter = nullptr;
  abi::FreeParameterValue* FreeParameterValue = nullptr;
  abi::NewBus* NewBus = nullptr;
  abi::FreeBus* FreeBus = nullptr;
  abi::SetInstanceBus* SetInstanceBus = nullptr;
  abi::SetPresetManager* SetPresetManager = nullptr;
};

// Per-instance entries: creation and teardown, the update thread that CreateInstance2 starts and
// waits on, audio processing and saved state.
struct InstanceTable {
  abi::InitProcess2* InitProcess2 = nullptr;
  abi::ExitProcess* ExitProcess = nullptr;
  abi::StartUpdateThread* StartUpdateThread = nullptr;
  abi::WaitUpdateThreadReady* WaitUpdateThreadReady = nullptr;
  abi::StopUpdateThread* StopUpdateThread = nullptr;
  abi::ProcessAudio* ProcessAudio = nullptr;
  void* ProcessAudio_Planar = nullptr;  // called by the audio host only
  abi::GetBufferIn* GetBufferIn = nullptr;
  abi::GetBufferOut* GetBufferOut = nullptr;
  abi::GetEstimatedDelay* GetEstimatedDelay = nullptr;
  abi::SaveState* SaveState = nullptr;
  abi::SetMetadata* SetMetadata = nullptr;
  abi::PresetManager_InformChange* PresetManager_InformChange = nullptr;
  abi::TerminateProcess* TerminateProcess = nullptr;
  // When this is null, CreateInstance2 accepts only the library's default chunk size; any other
  // size returns kErrUnsupportedChunk before anything is created.
  abi::InitProcess3* InitProcess3 = nullptr;
  abi::GetProcessChunkFrames* GetProcessChunkFrames = nullptr;
};

struct ClientTable {
  abi::NewClient* NewClient = nullptr;
  abi::DeleteClient* DeleteClient = nullptr;
  abi::ProcessJson* ProcessJson = nullptr;
  abi::FreeJsonAnswer* FreeJsonAnswer = nullptr;
};

struct WebserverTable {
  // A non-null Webserver makes HasWebServer true. ProcessLibrary::Webserver uses Webserver_tcp2
  // and answers kErrMissingFunction when it is null.
  abi::Webserver* Webserver = nullptr;
  abi::Webserver_Stop* Webserver_Stop = nullptr;
  abi::Webserver_Status* Webserver_Status = nullptr;
  abi::Webserver_tcp2* Webserver_tcp2 = nullptr;
};

// Addresses only: the audio host calls the first two, the rest are offered.
struct ConvertTable {
  void* AudioConvertFrom = nullptr;
  void* AudioConvertTo = nullptr;
  void* StereoToMono = nullptr;
  void* MonoToStereo = nullptr;
  void* StereoToMono_Planar = nullptr;
  void* MonoToStereo_Planar = nullptr;
  void* AudioMonoFromLiveStereo = nullptr;
  void* AudioMonoToLiveStereo = nullptr;
};

// Held as shared_ptr<const Tables> by the library and every object made from it, so the entries
// are read from any thread without locking.
struct Tables {
  BasicTable basic;
  ParametersTable parameters;
  InstanceTable instance;
  ClientTable client;
  WebserverTable webserver;
  ConvertTable convert;
};

}  // namespace mirlot::library::detail
