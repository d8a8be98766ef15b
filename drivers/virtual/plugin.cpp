// asio-virtual.so: the factory the host looks up, and the clocks' counts for
// whoever loaded the driver (soak runs read them beside the host).
#include "drivers/virtual/virtual.h"

extern "C" __attribute__((visibility("default"))) AsioDriver* mirlot_asio_create_driver(const char* key) noexcept {
  try {
    auto settings = mirlot::drivers::virt::ReadSettings(key ? key : "");
    // A driver whose settings cannot be read is not made: the host reports
    // that the driver could not be loaded.
    if (!settings) return nullptr;
    return mirlot::drivers::virt::CreateDriver(std::move(settings.value));
  } catch (...) {
    return nullptr;
  }
}

/// ReadClockCounts of this module's drivers. Any thread; never blocks.
extern "C" __attribute__((visibility("default"))) void mirlot_virtual_clock_counts(uint64_t* switches, uint64_t* late,
                                                                                   int64_t* worst_overrun_ns) noexcept {
  const auto c = mirlot::drivers::virt::ReadClockCounts();
  if (switches) *switches = c.switches;
  if (late) *late = c.late;
  if (worst_overrun_ns) *worst_overrun_ns = c.worstOverrunNs;
}
