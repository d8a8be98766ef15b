/*
 * Implements the product description and the device state that the rest of the application reads.
 * The panel data and the JSON variable skeleton are built fresh on each call, and the names derive
 * from the loaded library's name. InitDevice, Start and Stop update the device fields under
 * mutex_, and the getters read them there; InitDevice also tells the listener, outside the lock.
 * The autorun operations go through ParametersManager with a name built from the title and the
 * current device.
 */
#include "app/product.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "common/format.h"
#include "library/library.h"
#include "parameters/parameters.h"

namespace mirlot::app {
namespace {

std::string Upper(std::string s) {
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

// Each run of characters outside letters, digits and underscore becomes a single underscore. For
// example, title "A (B)" and device "x-1" give the text "A (B) x-1" and the result "A_B_x_1". A
// trailing run leaves a trailing underscore.
std::string AutorunName(std::string_view title, std::string_view device_name) {
  const std::string text = Format("%s %s", title, device_name);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (IsNameChar(text[i])) {
      out += text[i++];
      continue;
    }
    out += '_';
    while (i < text.size() && !IsNameChar(text[i])) ++i;
  }
  return out;
}

Process_Torvin::Process_Torvin(std::shared_ptr<library::ProcessLibrary> library) : library_(std::move(library)) {}

// The short name follows the name the library was loaded under.
std::string Process_Torvin::GetShortName() const { return Upper(library_->GetName()); }
// Both the title and the long name wrap the upper-cased library name, so GetName and every autorun
// name change with it.
std::string Process_Torvin::GetTitle() const { return "MIRLOT " + GetShortName() + " (Asio Mode)"; }
std::string Process_Torvin::GetLongName() const { return "MIRLOT " + GetShortName() + " Station Host (Asio Mode)"; }

std::vector<Top> Process_Torvin::GetTop() const {
  // A single boolean indicator on settings.general.operate, drawn inverted.
  return {{"operate", "By-Pass", "boolean", true, "settings.general.operate", ""}};
}

std::vector<Button> Process_Torvin::GetButton() const {
  return {{"operate", "Operate", "", "Operate", "BYPASS", true, "settings.general.operate", ""}};
}

std::vector<ButtonsDisplay> Process_Torvin::GetButtonsDisplay() const { return {{"operate", true}}; }

// Meter variables are dotted paths into the document that GetJSONVars builds; for example,
// "vu.agc.gain.pk" matches doc["vu"]["agc"]["gain"]["pk"]. The input meter spans -60 to 0 with
// steps of 15 and 30, and the limiter spans -12 to 0 with steps of 3 and 6.
std::vector<Vu> Process_Torvin::GetVu() const {
  return {
      {"", "vu.in.vu.pk", "vu.in.vu.hold", "vu.in.vu.vu", "", "", -9, "", -60, 0, 1, 15, 30, "L|R", "Input"},
      {"att", "vu.agc.gain.pk", "vu.agc.gain.hold", "", "vu.agc.gated", "vu.setup.show_2bagc", 0, "preset.agc.on",
       -30, 0, 1, 7.5, 15, "LO|HI", "2-Band AGC"},
      {"att", "vu.agcwide.gain.pk", "vu.agcwide.gain.hold", "", "vu.agcwide.gated", "vu.setup.show_agcwide", 0,
       "preset.agcwide.on", -30, 0, 1, 7.5, 15, "Gain", "Wide AGC"},
      {"att", "vu.bandprocess.gain.pk", "vu.bandprocess.gain.hold", "", "vu.bandprocess.gated", "", 0,
       "preset.bandprocess.on", -40, 0, 1, 10, 20, "SL|LO|ML|MH|HI|SH", "6-Band Process"},
      {"att", "vu.limiter.gain.pk", "vu.limiter.gain.hold", "", "", "", 0, "", -12, 0, 1, 3, 6, "Lim", "Limiter"},
      {"", "vu.out.vu.pk", "vu.out.vu.hold", "vu.out.vu.vu", "", "", 0, "", -60, 0, 1, 15, 30, "L|R", "Output"},
  };
}

// ordered_json keeps insertion order, so the dump lists keys as written. Every leaf is null, which
// gives a skeleton of names only, and dump(1, '\t') indents each level with one tab.
std::string Process_Torvin::GetJSONVars() const {
  using J = nlohmann::ordered_json;
  auto leaves = [](std::initializer_list<const char*> names) {
    J o = J::object();
    for (const char* n : names) o[n] = nullptr;
    return o;
  };
  auto gain_meter = [&](bool gated) {
    J o = J::object();
    // Only gated meters get a "gated" leaf, matching the meters that name a VariableGate; the
    // limiter has none.
    if (gated) o["gated"] = nullptr;
    o["gain"] = leaves({"pk", "hold"});
    return o;
  };
  J doc = J::object();
  doc["processorname"] = nullptr;
  doc["settings"]["general"]["operate"] = nullptr;
  doc["presetlist"] = nullptr;
  doc["presetinfo"]["name"] = nullptr;
  doc["preset"]["agc"]["on"] = nullptr;
  doc["preset"]["bandprocess"]["on"] = nullptr;
  doc["status"]["preset_changed"] = nullptr;
  doc["vu"]["in"]["vu"] = leaves({"pk", "hold", "vu"});
  doc["vu"]["agc"] = gain_meter(true);
  doc["vu"]["agcwide"] = gain_meter(true);
  doc["vu"]["bandprocess"] = gain_meter(true);
  doc["vu"]["limiter"] = gain_meter(false);
  doc["vu"]["out"]["vu"] = leaves({"pk", "hold", "vu"});
  doc["vu"]["setup"] = leaves({"show_agcwide", "show_2bagc"});
  return doc.dump(1, '\t');
}

// The fields are replaced under the lock, and device_loaded_ stays false until Start. The listener
// is called after the lock is released, since calling DeviceName inside the non-recursive mutex
// would deadlock.
void Process_Torvin::InitDevice(const std::string& device_name, int used_instances, const std::string& device_key) {
  {
    std::lock_guard lock(mutex_);
    devicename_ = device_name;
    usedinst_ = used_instances;
    key_device_ = device_key;
    device_loaded_ = false;
  }
  if (deviceListener_) deviceListener_(device_name);
}

void Process_Torvin::Start() {
  std::lock_guard lock(mutex_);
  device_loaded_ = true;
}

void Process_Torvin::Stop() {
  std::lock_guard lock(mutex_);
  device_loaded_ = false;
}

bool Process_Torvin::DeviceLoaded() const {
  std::lock_guard lock(mutex_);
  return device_loaded_;
}

std::string Process_Torvin::DeviceName() const {
  std::lock_guard lock(mutex_);
  return devicename_;
}

int Process_Torvin::UsedInstances() const {
  std::lock_guard lock(mutex_);
  return usedinst_;
}

// DeviceName is read under the lock, so the name follows the latest InitDevice.
std::string Process_Torvin::autorunName() const { return AutorunName(GetName(), DeviceName()); }

bool Process_Torvin::HasAutoRun() const { return parameters::ParametersManager::HasAutoRun(autorunName()); }

Error Process_Torvin::CreateAutorun() {
  return parameters::ParametersManager::CreateAutorun(autorunName(), DeviceName());
}

Error Process_Torvin::DeleteAutorun() { return parameters::ParametersManager::DeleteAutorun(autorunName()); }

}  // namespace mirlot::app
