// asio-jack.so: the factory the host looks up.
#include "drivers/jack/jack_driver.h"

// Exported factory: reads the JACK driver's settings for `key` (null counts as empty) and makes a
// driver, or returns null on any failure or exception.
extern "C" __attribute__((visibility("default"))) AsioDriver* mirlot_asio_create_driver(const char* key) noexcept {
  try {
    auto settings = mirlot::drivers::jack::ReadSettings(key ? key : "");
    if (!settings) return nullptr;
    return mirlot::drivers::jack::CreateDriver(std::move(settings.value));
  } catch (...) {
    return nullptr;
  }
}
