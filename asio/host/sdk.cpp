/*
 * Holds the process's one current driver in an atomic pointer and forwards every ASIO* call to
 * that driver's operation table through Call, which answers ASE_NotPresent while no driver is set.
 * A driver is either made by name from a registry-listed library through its exported factory, or
 * handed in by UseAsioDriver; both first destroy the previous driver. The loader's list and the
 * display list are separate statics, each read once on first use.
 */
#include "asio/host/sdk.h"

#include <atomic>

#include "platform/dynlib.h"

namespace mirlot::asio::host {

namespace {

// Read by buffer switches while the driver runs; replaced only while stopped.
std::atomic<AsioDriver*> current{nullptr};

// Read on the first load and never again, so later registry changes are not seen by loading.
const std::vector<DriverEntry>& LoaderList() {
  static const std::vector<DriverEntry> list = ReadDriverList();
  return list;
}

// Null when the library will not open, lacks the factory symbol, or the factory refuses the
// entry's subkey.
AsioDriver* MakeDriver(const DriverEntry& entry) {
  platform::DynLib lib = platform::OpenLibrary(entry.library);
  if (!lib.handle) return nullptr;
  auto factory = reinterpret_cast<AsioDriverFactory>(platform::LibrarySymbol(lib, MIRLOT_ASIO_FACTORY));
  // The library stays mapped after Close, so the driver's code stays valid.
  AsioDriver* d = factory ? factory(entry.key.c_str()) : nullptr;
  platform::CloseLibrary(lib);
  return d;
}

template <class F>
int32_t Call(F f) {
  // The acquire load pairs with the release stores that set the driver, so the factory's setup of
  // the object is visible here.
  AsioDriver* d = current.load(std::memory_order_acquire);
  return d ? f(d) : ASE_NotPresent;
}

}  // namespace

const std::vector<DriverEntry>& DisplayDriverList() {
  static const std::vector<DriverEntry> list = ReadDriverList();
  return list;
}

bool loadAsioDriver(const std::string& name) {
  // Removing first means a failed load leaves no driver current.
  removeCurrentDriver();
  for (const DriverEntry& e : LoaderList()) {
    if (e.name != name) continue;
    AsioDriver* d = MakeDriver(e);
    if (!d) return false;
    current.store(d, std::memory_order_release);
    return true;
  }
  return false;
}

void UseAsioDriver(AsioDriver* driver) {
  removeCurrentDriver();
  current.store(driver, std::memory_order_release);
}

void removeCurrentDriver() {
  // The pointer is cleared before destroy runs, so a second call finds nothing to destroy.
  if (AsioDriver* d = current.exchange(nullptr, std::memory_order_acq_rel)) d->ops->destroy(d);
}

int32_t ASIOInit(void* sysRef) {
  return Call([&](AsioDriver* d) { return d->ops->init(d, sysRef); });
}
int32_t ASIOExit() {
  return Call([&](AsioDriver* d) { return d->ops->exit(d); });
}
int32_t ASIOStart() {
  return Call([&](AsioDriver* d) { return d->ops->start(d); });
}
int32_t ASIOStop() {
  return Call([&](AsioDriver* d) { return d->ops->stop(d); });
}
int32_t ASIOGetChannels(int32_t* inputs, int32_t* outputs) {
  return Call([&](AsioDriver* d) { return d->ops->get_channels(d, inputs, outputs); });
}
int32_t ASIOGetBufferSize(int32_t* min, int32_t* max, int32_t* preferred, int32_t* granularity) {
  return Call([&](AsioDriver* d) { return d->ops->get_buffer_size(d, min, max, preferred, granularity); });
}
int32_t ASIOCanSampleRate(double rate) {
  return Call([&](AsioDriver* d) { return d->ops->can_sample_rate(d, rate); });
}
int32_t ASIOSetSampleRate(double rate) {
  return Call([&](AsioDriver* d) { return d->ops->set_sample_rate(d, rate); });
}
int32_t ASIOGetChannelInfo(AsioChannelInfo* info) {
  return Call([&](AsioDriver* d) { return d->ops->get_channel_info(d, info); });
}
int32_t ASIOCreateBuffers(AsioBufferInfo* infos, int32_t count, int32_t frames, const AsioCallbacks* callbacks) {
  return Call([&](AsioDriver* d) { return d->ops->create_buffers(d, infos, count, frames, callbacks); });
}
int32_t ASIODisposeBuffers() {
  return Call([&](AsioDriver* d) { return d->ops->dispose_buffers(d); });
}
int32_t ASIOControlPanel() {
  return Call([&](AsioDriver* d) { return d->ops->control_panel(d); });
}
int32_t ASIOFuture(int32_t selector, void* opt) {
  return Call([&](AsioDriver* d) { return d->ops->future(d, selector, opt); });
}
int32_t ASIOOutputReady() {
  return Call([&](AsioDriver* d) { return d->ops->output_ready(d); });
}
int32_t ASIOGetSamplePosition(int64_t* samplePosition, int64_t* systemTime) {
  return Call([&](AsioDriver* d) { return d->ops->get_sample_position(d, samplePosition, systemTime); });
}

}  // namespace mirlot::asio::host
