/*
 * Drives one ASIO device for the product. It chooses the device, loads the driver, keeps settings
 * and per-instance records in the current user's registry under
 * SOFTWARE\MIRLOT\<product>.asio\devices\<device>, and starts the library instances through
 * MainProcess. loadLocked is the central path: stop what ran, load and configure the driver,
 * derive the instance count from the channels, read or create the registry records, then start
 * instances, routing and driver in that order. Almost every method takes mu_, and the *Locked
 * helpers expect it held. device_.Instances and instanceKeys_ are filled and cleared together, so
 * an index valid in one is valid in the other.
 */
#include "devices/manager.h"

#include <algorithm>
#include <random>

#include "common/format.h"
#include "log/log.h"

namespace mirlot::devices {

using logging::Level;
using logging::Severity;

namespace {

// Every registry key is opened for reading and writing.
constexpr reg::Access kAccess = reg::kKeyRead | reg::kKeyWrite;
// Default cap on used instances for a new device or an invalid stored count; SetUsedInstances
// accepts any count up to maxinst.
constexpr int kMaxUsedInstances = 6;

std::string DevicesPath(const std::string& product) { return "SOFTWARE\\MIRLOT\\" + product + ".asio\\devices"; }

// Four digits, zero-padded: 1 gives "INSTANCE#0001".
std::string InstanceKeyName(int number) { return Format("INSTANCE#%4.4d", number); }

// RFC 4122 version 4, canonical text form.
std::string NewUUID() {
  // One generator per thread, seeded once from std::random_device.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const uint64_t a = rng(), b = rng();
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(a >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<unsigned char>(b >> (8 * i));
  // Sets the version nibble to 4 in byte 6 and the variant bits to 10 in byte 8.
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += Format("%2.2x", bytes[i]);
  }
  return s;
}

std::string UpperCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Read once at construction; Start accepts a given name only if it is in this list.
std::vector<std::string> SortedDevices() {
  auto names = asio::DeviceList();
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The device as MainProcess::Start sees it.
class DriverDeviceManager::Base final : public DeviceBase {
 public:
  explicit Base(DriverDeviceManager& m) : m_(m) {}
  void AddDriveInstance(void* instance) override {
    // Instances reach the driver only while the device is open, and loadLocked sets isopen before
    // starting them. Manager state is read here without locking, because MainProcess::Start calls
    // this from loadLocked with mu_ already held.
    if (m_.device_.isopen) m_.driver_.AddInstance(instance);
  }
  const std::vector<DeviceInstance>& GetDeviceInstances() const override { return m_.device_.Instances; }
  const std::string& GetName() const override { return m_.device_.name; }

 private:
  DriverDeviceManager& m_;
};

DriverDeviceManager::DriverDeviceManager(app::ProcessInfo& info, app::ProcessDevice* device,
                                         MainProcess& mainprocess)
    : info_(info),
      product_(device),
      mainprocess_(mainprocess),
      deviceName_(SortedDevices()),
      product_name_(UpperCase(info.GetShortName())),
      productname_(mainprocess.GetProductName()) {
  // Until a device is read, the parameters are the product defaults.
  device_.param = defaultParameters();
}

DriverDeviceManager::~DriverDeviceManager() {
  // Stops the driver and instances under the lock, like every other stop.
  std::lock_guard lock(mu_);
  stopLocked();
}

// The display buttons and web port come from the product info; every other field keeps
// DeviceParameters' defaults.
DeviceParameters DriverDeviceManager::defaultParameters() const {
  DeviceParameters p;
  p.DisplayButtons = info_.GetButtonsDisplay();
  p.WebHTTPPort = info_.GetWebHTTPport();
  return p;
}

Device DriverDeviceManager::GetCurrentDevice() const {
  std::lock_guard lock(mu_);
  return device_;
}

// Reads "Current" from the devices key without taking mu_; it fails when the key or value is
// absent.
Result<std::string> DriverDeviceManager::GetCurrentDeviceName() const {
  auto key = reg::OpenKey(reg::Hive::CurrentUser, DevicesPath(product_name_), kAccess);
  if (!key) return key.error;
  return key.value.GetString("Current");
}

Error DriverDeviceManager::LoadDevice(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    device_.name = name;
  }
  // Records the name and returns whatever ReloadDriver returns; the device is not loaded within
  // this call.
  return ReloadDriver();
}

Error DriverDeviceManager::ControlPanel() {
  std::lock_guard lock(mu_);
  return driver_.ControlPanel();
}

int DriverDeviceManager::GetMaxInstances() const {
  std::lock_guard lock(mu_);
  return device_.maxinst;
}

int DriverDeviceManager::GetUsedInstances() const {
  std::lock_guard lock(mu_);
  return device_.usedinst;
}

bool DriverDeviceManager::SetUsedInstances(int n) {
  {
    std::lock_guard lock(mu_);
    // Counts outside 1..maxinst are refused with false. A valid count is stored as "Instances" and
    // read back at the next load; ReloadDriver's result is not reported.
    if (n < 1 || n > device_.maxinst) return false;
    if (key_device_.IsOpen()) key_device_.SetDword("Instances", static_cast<uint32_t>(n));
  }
  ReloadDriver();
  return true;
}

Error DriverDeviceManager::UpdatePort(unsigned port, int index) {
  std::lock_guard lock(mu_);
  if (device_.Instances.empty()) return Error(std::string(kErrNoDeviceInstances));
  if (index < 0 || index >= static_cast<int>(device_.Instances.size())) return Error(std::string(kErrInvalidIndex));
  // The server moves first. The record and its registry key change only when the move succeeds, so
  // a failed port is never saved.
  if (Error e = mainprocess_.UpdatePort(port, index)) return e;
  device_.Instances[index].HttpPort = port;
  return winregistry::Save(instanceKeys_[index], "", device_.Instances[index]);
}

Error DriverDeviceManager::SaveInstance(int index) {
  std::lock_guard lock(mu_);
  if (index < 0 || index >= static_cast<int>(device_.Instances.size())) return Error(std::string(kErrInvalidIndex));
  return winregistry::Save(instanceKeys_[index], "", device_.Instances[index]);
}

Error DriverDeviceManager::SaveInstances() {
  std::lock_guard lock(mu_);
  return saveInstancesLocked();
}

Error DriverDeviceManager::saveInstancesLocked() {
  for (size_t i = 0; i < device_.Instances.size(); ++i) {
    if (!instanceKeys_[i].IsOpen()) continue;  // kept without a key: nothing to save into
    // Stops at the first failing save, leaving later records unsaved.
    if (Error e = winregistry::Save(instanceKeys_[i], "", device_.Instances[i])) {
      Level(Severity::Error, "%s", e.Text());
      return e;
    }
  }
  return {};
}

DeviceParameters DriverDeviceManager::GetParameters() const {
  std::lock_guard lock(mu_);
  return device_.param;
}

Error DriverDeviceManager::SetParameters(const DeviceParameters& p) {
  std::lock_guard lock(mu_);
  DeviceParameters& d = device_.param;
  d.WebHTTPPort = p.WebHTTPPort;
  d.WebHTTPInterface = p.WebHTTPInterface;
  d.WebHTTPEnable = p.WebHTTPEnable;
  d.AllowPresetChange = p.AllowPresetChange;
  d.AutoRun = p.AutoRun;
  // Button settings are copied by position over the overlap only, so the list keeps its length and
  // IDs are not compared.
  for (size_t i = 0; i < std::min(d.DisplayButtons.size(), p.DisplayButtons.size()); ++i) {
    d.DisplayButtons[i] = p.DisplayButtons[i];
  }
  // The changed parameters are saved at once; a save failure still leaves them changed in memory.
  return saveParametersLocked();
}

DeviceParameters DriverDeviceManager::loadParametersLocked() const {
  // Each value that cannot be read keeps its default on its own: a value a
  // newer version adds must not throw away the operator's other settings
  // (a restricted web interface or a disabled server would silently reopen).
  DeviceParameters p = defaultParameters();
  for (auto& b : p.DisplayButtons) {
    if (auto v = key_device_.GetInteger("Display" + b.ID)) b.Display = v.value != 0;
  }
  if (auto port = key_device_.GetInteger("WebHTTPPort")) p.WebHTTPPort = static_cast<unsigned>(port.value);
  if (auto iface = key_device_.GetString("WebHTTPInterface")) p.WebHTTPInterface = iface.value;
  if (auto allow = key_device_.GetInteger("AllowPresetChange")) p.AllowPresetChange = allow.value != 0;
  // Only the value 1 enables the web server; any other stored number disables it.
  if (auto enable = key_device_.GetInteger("WebHTTPEnable")) p.WebHTTPEnable = enable.value == 1;
  // AutoRun follows the product's autorun entry, not a registry value.
  p.AutoRun = info_.HasAutoRun();
  return p;
}

Error DriverDeviceManager::saveParametersLocked() {
  const DeviceParameters& p = device_.param;
  for (const auto& b : p.DisplayButtons) {
    // Values are written in order and the first failure stops the save, so autorun is applied only
    // after every value has been saved.
    if (Error e = key_device_.SetDword("Display" + b.ID, b.Display ? 1 : 0)) {
      Level(Severity::Error, "Failed to Registry.SetStringValue Display%s (%s)", b.ID, e.Text());
      return Error(Format("Failed to save parameters Display%s", b.ID));
    }
  }
  if (Error e = key_device_.SetDword("WebHTTPPort", p.WebHTTPPort)) {
    Level(Severity::Error, "Failed to Registry.SetDWordValue WebHttpPort %d (%s)", p.WebHTTPPort, e.Text());
    return Error("Failed to save parameters \"WebHTTPPort\"");
  }
  if (Error e = key_device_.SetString("WebHTTPInterface", p.WebHTTPInterface)) {
    Level(Severity::Error, "Failed to Registry.SetStringValue WebHTTPInterface %s (%s)", p.WebHTTPInterface, e.Text());
    return Error("Failed to save parameters \"WebHTTPInterface\"");
  }
  if (Error e = key_device_.SetDword("WebHTTPEnable", p.WebHTTPEnable ? 1 : 0)) {
    Level(Severity::Error, "Failed to Registry.SetDWordValue HTTPEnable %v (%s)", p.WebHTTPEnable, e.Text());
    return Error("Failed to save parameters \"WebHTTPEnable\"");
  }
  if (Error e = key_device_.SetDword("AllowPresetChange", p.AllowPresetChange ? 1 : 0)) {
    Level(Severity::Error, "Failed to Registry.SetStringValue AllowPresetChange (%s)", e.Text());
    return Error("Failed to save parameters \"AllowPresetChange\"");
  }
  // The product's autorun entry takes its own lock (manager, then product).
  if (p.AutoRun) {
    info_.CreateAutorun();
  } else {
    info_.DeleteAutorun();
  }
  return {};
}

Error DriverDeviceManager::Start(const std::string& name) {
  std::lock_guard lock(mu_);
  // A device already chosen is kept. Otherwise, a given name is used only if it is in the device
  // list, and only an empty name falls back to the stored current device. An unknown name leaves
  // no device, and with no device Start returns no error and loads nothing.
  if (device_.name.empty()) {
    if (!name.empty()) {
      if (std::find(deviceName_.begin(), deviceName_.end(), name) != deviceName_.end()) device_.name = name;
    } else if (auto current = GetCurrentDeviceName()) {
      device_.name = current.value;
    }
  }
  if (device_.name.empty()) return {};
  return loadLocked(device_.name);
}

void DriverDeviceManager::writeCurrentLocked() {
  auto key = reg::CreateKey(reg::Hive::CurrentUser, DevicesPath(product_name_), kAccess);
  // A failure is logged, not returned, and the load carries on.
  Error e = key ? key.value.key.SetString("Current", device_.name) : key.error;
  if (e) Level(Severity::Error, "Failed to save current device %q (%s)", device_.name, e.Text());
}

int DriverDeviceManager::instanceChannelsIn() const {
  const auto& lib = mainprocess_.Library();
  // Channels per instance are the channel count times the audio input count, for example 2 × 1 =
  // 2; the output side below works the same way.
  return static_cast<int>(lib.GetChannelCount() * lib.GetAudioInputCount());
}

int DriverDeviceManager::instanceChannelsOut() const {
  const auto& lib = mainprocess_.Library();
  return static_cast<int>(lib.GetChannelCount() * lib.GetAudioOutputCount());
}

std::string DriverDeviceManager::layoutName() const { return layout_; }

Error DriverDeviceManager::loadLocked(const std::string& name) {
  void* window = webview_ ? webview_->NativeHandle() : nullptr;
  // The driver needs the web view's native window; without one, nothing is stopped or loaded.
  if (!window) return Error(std::string(kErrWebviewInvalid));
  stopLocked();
  ioNamingList_.clear();
  inputsList_.clear();
  outputsList_.clear();
  // The name is written before the driver loads, so it becomes the current device even when
  // loading fails.
  writeCurrentLocked();

  auto& lib = mainprocess_.Library();
  if (Error e = driver_.Load(name, window, lib.GetProcessAudio_Planar_Native(), lib.GetAudioConvertFrom_Native(),
                             lib.GetAudioConvertTo_Native())) {
    return Error(Format("Failed to load ASIO device \"%s\"\n%s", name, e.Text()));
  }
  const int perIn = instanceChannelsIn(), perOut = instanceChannelsOut();
  // A library reporting no channels would turn the instance count below into a division by zero.
  if (perIn < 1 || perOut < 1) {
    return Error(Format("Failed to configure ASIO device \"%s\"\n(%s)", name, "no channels per instance"));
  }
  if (Error e = driver_.Configure(lib.GetSampleRate(), perIn, perOut)) {
    return Error(Format("Failed to configure ASIO device \"%s\"\n(%s)", name, e.Text()));
  }
  layout_ = Format("In%dOut%d", driver_.ChannelIn(), driver_.ChannelOut());
  // The device supports as many instances as both directions can feed: 8 inputs and 6 outputs at 2
  // per instance give min(4, 3) = 3.
  device_.maxinst = std::min(driver_.ChannelIn() / perIn, driver_.ChannelOut() / perOut);
  inputsList_ = driver_.InputNamesByIndex();
  outputsList_ = driver_.OutputNamesByIndex();

  if (auto dir = namingDirectoryLocked(); !dir) return dir.error;  // a name that cannot be a folder
  auto opened = reg::OpenKey(reg::Hive::CurrentUser, DevicesPath(product_name_), kAccess);
  // With no devices key yet, it is created along with this device's records; any failure there is
  // reported as the device not found.
  if (!opened) {
    auto created = reg::CreateKey(reg::Hive::CurrentUser, DevicesPath(product_name_), kAccess);
    Error e = created ? createDeviceLocked(created.value.key) : created.error;
    if (e) return Error("Device \"" + name + "\" not found");
  } else if (Error e = readDeviceLocked(opened.value)) {
    return Error("Device \"" + name + "\" not read");
  }
  // Marked open before the instances start, so Base hands each one to the driver.
  device_.isopen = true;
  writeCurrentLocked();

  auto frames = asio::ChooseChunkFrames(driver_.GetSize(), lib.GetPossibleChunkSizeInFrames(),
                                        lib.GetChunkSizeInFrames(), name);
  if (!frames) return frames.error;
  Base base(*this);
  // The admin password is read from its source at each load; with no source it is empty and no
  // account is set up.
  mainprocess_.Start(base, device_.usedinst, frames.value, adminPassword_ ? adminPassword_() : std::string());
  // Routing is updated once the instances exist, and the driver starts last.
  updateRoutingLocked();
  if (Error e = driver_.Start(frames.value)) {
    return Error(Format("Failed to start ASIO device \"%s\"\n%s", name, e.Text()));
  }
  return {};
}

Error DriverDeviceManager::readDeviceLocked(reg::Key& devices) {
  auto names = devices.SubKeyNames();
  if (!names) return names.error;
  // A device with no subkey yet is created rather than reported missing.
  if (std::find(names.value.begin(), names.value.end(), device_.name) == names.value.end()) {
    return createDeviceLocked(devices);
  }
  auto key = reg::OpenKey(devices, device_.name, kAccess);
  if (!key) return key.error;
  key_device_ = std::move(key.value);
  if (Error e = readInstancesLocked()) return e;
  if (Error e = readRoutingLocked()) return e;
  // Instances are read before the product is told about the device, so usedinst is already set.
  if (product_) product_->InitDevice(device_.name, device_.usedinst, key_device_.Path());
  device_.param = loadParametersLocked();
  return {};
}

Error DriverDeviceManager::createDeviceLocked(reg::Key& devices) {
  auto key = reg::CreateKey(devices, device_.name, kAccess);
  if (!key) {
    Level(Severity::Error, "Failed to create key SOFTWARE\\MIRLOT\\%s.asio\\devices\\%s (%s)", product_name_,
          device_.name, key.error.Text());
    return key.error;
  }
  key_device_ = std::move(key.value.key);
  if (Error e = createInstancesLocked()) return e;
  if (Error e = createRoutingLocked()) return e;
  if (product_) product_->InitDevice(device_.name, device_.usedinst, key_device_.Path());
  device_.param = defaultParameters();
  device_.param.AutoRun = info_.HasAutoRun();
  return {};
}

Error DriverDeviceManager::createInstancesLocked() {
  // Uses min(maxinst, 6) instances but creates a key and record for every possible one.
  device_.usedinst = std::min(device_.maxinst, kMaxUsedInstances);
  key_device_.SetDword("Instances", static_cast<uint32_t>(device_.usedinst));
  instanceKeys_.clear();
  device_.Instances.clear();
  for (int i = 1; i <= device_.maxinst; ++i) {
    auto key = reg::CreateKey(key_device_, InstanceKeyName(i), kAccess);
    if (!key) return key.error;
    instanceKeys_.push_back(std::move(key.value.key));
    // Ports run on from the product's HTTP port: a base of 8080 gives 8080, 8081 and 8082 for
    // instances 1 to 3. Each record gets a fresh UUID and input index -1.
    device_.Instances.push_back({NewUUID(), info_.GetHTTPport() + i - 1, -1, {}});
  }
  // Any save error is logged there and not returned.
  saveInstancesLocked();
  return {};
}

Error DriverDeviceManager::readInstancesLocked() {
  auto stored = key_device_.GetInteger("Instances");
  // A missing, zero or too-large stored count is replaced by the default and written back.
  if (!stored || stored.value == 0 || stored.value > static_cast<uint64_t>(device_.maxinst)) {
    device_.usedinst = std::min(device_.maxinst, kMaxUsedInstances);
    key_device_.SetDword("Instances", static_cast<uint32_t>(device_.usedinst));
  } else {
    device_.usedinst = static_cast<int>(stored.value);
  }
  instanceKeys_.clear();
  device_.Instances.clear();
  for (int i = 1; i <= device_.maxinst; ++i) {
    // Starts with a fresh UUID and port 0, which a stored record overwrites when loaded.
    DeviceInstance rec{NewUUID(), 0, -1, {}};
    reg::Key key;
    if (auto opened = reg::OpenKey(key_device_, InstanceKeyName(i), kAccess)) {
      key = std::move(opened.value);
      if (Error e = winregistry::Load(key, "", &rec)) {
        Level(Severity::Error, "%s", e.Text());
        return e;
      }
    } else if (reg::IsNotFound(opened.error)) {
      auto created = reg::CreateKey(key_device_, InstanceKeyName(i), kAccess);
      if (!created) {
        Level(Severity::Error, "%s", created.error.Text());
        return created.error;
      }
      key = std::move(created.value.key);
      rec.HttpPort = info_.GetHTTPport() + i - 1;
      winregistry::Save(key, "", rec);
    } else {
      // Any other open error is logged, and the record is kept with an unopened key, which
      // saveInstancesLocked skips.
      Level(Severity::Error, "%s", opened.error.Text());
    }
    // Keys and records stay in step, one per possible instance.
    instanceKeys_.push_back(std::move(key));
    device_.Instances.push_back(std::move(rec));
  }
  return {};
}

Error DriverDeviceManager::Stop() {
  std::lock_guard lock(mu_);
  stopLocked();
  return {};
}

void DriverDeviceManager::stopLocked() {
  // Order: driver, routing announcer, instances, then records and registry keys. Afterwards every
  // index-taking method fails, because Instances is empty.
  if (driver_.IsOpen()) driver_.Close();
  // Whoever still announces a routing change to this driver returns at once.
  if (auto routing = driver_.DoUpdateRouting()) routing->Close();
  // MainProcess is also stopped when instances remain while the device is not marked open.
  if (device_.isopen || mainprocess_.InstanceCount() > 0) mainprocess_.Stop();
  device_.isopen = false;
  instanceKeys_.clear();
  device_.Instances.clear();
  key_inputs_.Close();
  key_outputs_.Close();
  key_routing_.Close();
  key_device_.Close();
}

Error DriverDeviceManager::ReloadDriver() {
  {
    std::lock_guard lock(mu_);
    // A closed reset event means nothing more is done. An open driver is asked to reset itself.
    // Otherwise the reset event is signalled after the lock is released.
    if (auto reset = driver_.Reset(); reset && reset->IsClosed()) return {};
    if (driver_.IsOpen()) {
      driver_.RequestReset();
      return {};
    }
  }
  doResetDriver_.Signal();
  return {};
}

void DriverDeviceManager::SetWebView(NativeWindow* window) {
  std::lock_guard lock(mu_);
  webview_ = window;
}

std::shared_ptr<asio::ClosableEvent> DriverDeviceManager::GetReset() const {
  std::lock_guard lock(mu_);
  return driver_.Reset();
}

std::shared_ptr<asio::RendezvousEvent> DriverDeviceManager::GetUpdateRouting() const {
  std::lock_guard lock(mu_);
  return driver_.DoUpdateRouting();
}

void DriverDeviceManager::SetAdminPasswordSource(std::function<std::string()> source) {
  std::lock_guard lock(mu_);
  adminPassword_ = std::move(source);
}

std::array<double, 6> DriverDeviceManager::GetComputeStats_ms() const {
  std::lock_guard lock(mu_);
  // All six values are zero while no device is open.
  return device_.isopen ? driver_.GetComputeStats_ms() : std::array<double, 6>{};
}

std::array<double, 6> DriverDeviceManager::GetSwitchStats_ms() const {
  std::lock_guard lock(mu_);
  return device_.isopen ? driver_.GetSwitchStats_ms() : std::array<double, 6>{};
}

void DriverDeviceManager::ResetStats() {
  std::lock_guard lock(mu_);
  if (device_.isopen) driver_.ResetStats();
}

}  // namespace mirlot::devices
