// The C interface of the audio host, the only entry points the driver binding
// (asio/asio.h) uses. One host (CDriver) per loaded driver, in this order:
//   LoadDriver -> ConfigureDriver -> AddInstance..., routing, UpdateRouting
//   -> StartDriver -> FreeDriver.
// The application calls these from one thread at a time; the statistics
// getters may also be called from other threads. A null host answers
// ASE_NotPresent, -1, 0 or nothing. No function throws.
//
// Results are ASIO codes: 0 or ASE_SUCCESS is success; -1000 ... -994 carry
// the texts of the binding; -1 means a sample type the host cannot take.
#pragma once

#include <cstdint>

#include "asio/host/core.h"

using mirlot::asio::host::CDriver;

extern "C" {

/// The application's receiver of driver messages (0 reset request, 1 resync,
/// 2 latencies changed, 3 overload), called on a driver thread with the host
/// mutex held: it must only log and signal. Set it before loading a driver.
typedef void (*DriverMessageFn)(uintptr_t token, int32_t message);
void SetDriverMessageHandler(DriverMessageFn fn) noexcept;

/// Loads the named driver and calls its init. Null when the name is not listed
/// or the driver cannot be made (ERROR "LoadDriver '<name>' failed"); else the
/// host, whose GetError tells the init result.
CDriver* LoadDriver(const char* name, void* window, uintptr_t token, void* processAudio, void* convertFrom,
                    void* convertTo) noexcept;
/// Like LoadDriver for a driver object made by the caller (the program's
/// embedded driver, tests); the host owns `driver` from here on.
CDriver* LoadDriverObject(AsioDriver* driver, const char* name, void* window, uintptr_t token, void* processAudio,
                          void* convertFrom, void* convertTo) noexcept;
int32_t ConfigureDriver(CDriver* host, uint32_t sampleRate, uint32_t channelsIn, uint32_t channelsOut) noexcept;
/// ASE_InvalidParameter for a chunk of 0 frames.
int32_t StartDriver(CDriver* host, uint32_t chunkFrames) noexcept;
/// Stops the driver (its last buffer switch has returned), then frees all.
void FreeDriver(CDriver* host) noexcept;
int32_t ControlPanel(CDriver* host) noexcept;
int32_t GetError(CDriver* host) noexcept;

/// The display list of drivers (read once).
int32_t GetDeviceCount() noexcept;
/// New text (free with FreeString), at most 127 characters: a longer name is
/// cut to 124 followed by "..."; null for a bad index.
char* GetDeviceName(int32_t index) noexcept;
/// New text of a channel's name, or null when the driver gives none.
char* GetInputName(CDriver* host, int32_t channel) noexcept;
char* GetOutputName(CDriver* host, int32_t channel) noexcept;
void FreeString(char* text) noexcept;

void AddInstance(CDriver* host, void* instance) noexcept;
int32_t ChangeInput(CDriver* host, int32_t instance, int32_t channel, int32_t input) noexcept;
int32_t ChangeOutput(CDriver* host, int32_t output, int32_t instance, int32_t channel) noexcept;
int32_t GetInputRouting(CDriver* host, int32_t instance, int32_t channel) noexcept;
int32_t GetOutputRouting(CDriver* host, int32_t output) noexcept;
void UpdateRouting(CDriver* host) noexcept;
/// min, max, average, deviation, period, total in milliseconds. Any thread.
void GetComputeStats_ms(CDriver* host, double stats[6]) noexcept;
void GetSwitchStats_ms(CDriver* host, double stats[6]) noexcept;
void ResetStats(CDriver* host) noexcept;
int32_t GetChannelIn(CDriver* host) noexcept;
int32_t GetChannelOut(CDriver* host) noexcept;
int32_t GetSize(CDriver* host) noexcept;
int32_t GetInstanceCount(CDriver* host) noexcept;
int32_t GetInstanceChannelIn(CDriver* host) noexcept;
int32_t GetInstanceChannelOut(CDriver* host) noexcept;

}  // extern "C"
