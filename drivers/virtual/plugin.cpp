// asio-virtual.so: the factory the host looks up.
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
