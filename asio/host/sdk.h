// The host's side of the driver interface: the machine's driver list, loading
// a driver by name, and the calls on the one current driver of the process.
// Every call answers ASE_NotPresent while no driver is loaded.
//
// Loading, unloading and every call except ASIOGetSamplePosition come from
// the application thread, one at a time; ASIOGetSamplePosition and
// ASIOOutputReady come from the buffer switch while the driver runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "asio/host/driver.h"

namespace mirlot::asio::host {

/// One usable entry of HKLM\software\asio.
struct DriverEntry {
  std::string key;      // the subkey name
  std::string name;     // "description", else the subkey name
  std::string library;  // the InprocServer32 file of its "clsid"
};

/// Reads HKLM\software\asio in enumeration order, keeping the entries whose
/// "clsid" names an HKCR\clsid\{...}\InprocServer32 file that exists.
std::vector<DriverEntry> ReadDriverList();

/// The list shown to users: read at the first call, never refreshed.
const std::vector<DriverEntry>& DisplayDriverList();

/// Loads the driver named `name` (compared in full) from the loader's list,
/// read at the first load. False when the name is not listed or the driver
/// cannot be made. Unloads a current driver first.
bool loadAsioDriver(const std::string& name);

/// Makes an already-made driver the current one (the program's embedded
/// driver, tests). The host takes ownership.
void UseAsioDriver(AsioDriver* driver);

/// Destroys the current driver, if any (after ASIOExit).
void removeCurrentDriver();

int32_t ASIOInit(void* sysRef);
int32_t ASIOExit();
int32_t ASIOStart();
/// Returns after the driver's last buffer switch has returned.
int32_t ASIOStop();
int32_t ASIOGetChannels(int32_t* inputs, int32_t* outputs);
int32_t ASIOGetBufferSize(int32_t* min, int32_t* max, int32_t* preferred, int32_t* granularity);
int32_t ASIOCanSampleRate(double rate);
int32_t ASIOSetSampleRate(double rate);
int32_t ASIOGetChannelInfo(AsioChannelInfo* info);
int32_t ASIOCreateBuffers(AsioBufferInfo* infos, int32_t count, int32_t frames, const AsioCallbacks* callbacks);
int32_t ASIODisposeBuffers();
int32_t ASIOControlPanel();
int32_t ASIOFuture(int32_t selector, void* opt);
/// [rt] called from the buffer switch.
int32_t ASIOOutputReady();
/// [rt] called from the buffer switch.
int32_t ASIOGetSamplePosition(int64_t* samplePosition, int64_t* systemTime);

}  // namespace mirlot::asio::host
