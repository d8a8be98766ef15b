// What the fake processing library (fake_library.cpp) records for tests,
// read through its "fake_" exports (see fakes.h).
#pragma once

#include "library/abi.h"

namespace mirlot::test {

/// The preset callbacks as the fake received them from "SetPresetManager".
struct FakePresetTable {
  library::abi::PresetRead* read = nullptr;
  library::abi::PresetStringFree* string_free = nullptr;
  library::abi::PresetWrite* write = nullptr;
  library::abi::PresetExists* exists = nullptr;
  library::abi::PresetList* list = nullptr;
  library::abi::PresetListFree* list_free = nullptr;
  library::abi::PresetRemove* remove = nullptr;
  library::abi::PresetRename* rename = nullptr;
  int flag = -1;
  void* context = nullptr;
};

/// Counters and last arguments seen by the fake.
struct FakeRecord {
  int live_parameters = 0;
  int live_buses = 0;
  int live_instances = 0;
  int live_clients = 0;
  int update_threads_running = 0;  // threads inside "StartUpdateThread"
  int terminate_calls = 0;
  int stop_calls = 0;  // "Webserver_Stop" calls
  int last_stop_timeout_ms = -1;
  int log_severity = 0;
  int last_wait_timeout_ms = -1;  // of "WaitUpdateThreadReady"
  int last_init_chunk = 0;        // frames per chunk of the last instance made
  void* last_bus = nullptr;       // bus attached by "SetInstanceBus"
  char16_t last_inform_name[64] = {};
  int last_inform_kind = 0;
};

using FakeRecordFn = void(FakeRecord* out);
using FakePresetTableFn = const FakePresetTable*(void* params);
using FakeLogFn = void(int severity, const char* message);
using FakeMetadataFn = int(void* instance, const char* key, char* value, int size);

}  // namespace mirlot::test
