/*
 * Describes how a DeviceInstance maps onto registry values, compares and serializes device
 * parameters, and reads them back from a page's JSON. Output uses ordered_json, so keys keep
 * insertion order, and input merges into an existing DeviceParameters.
 */
#include "devices/records.h"

namespace mirlot::devices {

// Function-local statics are initialized once, so the description is built on the first call and
// every call returns that same object. The four fields bind members through member pointers, in
// the struct's order.
const winregistry::RecordDesc& DeviceInstance::RegistryRecord() {
  static const winregistry::FieldDesc fields[] = {
      winregistry::Field<&DeviceInstance::UUID>("UUID", "-", true),
      winregistry::Field<&DeviceInstance::HttpPort>("HttpPort", "", true),
      winregistry::Field<&DeviceInstance::InputIdx>("InputIdx", "-", true),
      winregistry::Field<&DeviceInstance::OutputsIdx>("OutputsIdx", "-", true),
  };
  static const winregistry::RecordDesc desc{"DeviceInstance", fields};
  return desc;
}

// Buttons are compared position by position on ID and Display only, so the same buttons in another
// order compare unequal. The scalar members are checked only after the lists match.
bool DeviceParameters::operator==(const DeviceParameters& o) const {
  if (DisplayButtons.size() != o.DisplayButtons.size()) return false;
  for (size_t i = 0; i < DisplayButtons.size(); ++i) {
    if (DisplayButtons[i].ID != o.DisplayButtons[i].ID || DisplayButtons[i].Display != o.DisplayButtons[i].Display) {
      return false;
    }
  }
  return WebHTTPPort == o.WebHTTPPort && WebHTTPInterface == o.WebHTTPInterface && WebHTTPEnable == o.WebHTTPEnable &&
         AllowPresetChange == o.AllowPresetChange && AutoRun == o.AutoRun;
}

void to_json(Json& j, const DeviceParameters& p) {
  Json buttons = Json::array();
  for (const auto& b : p.DisplayButtons) buttons.push_back(Json{{"ID", b.ID}, {"Display", b.Display}});
  j = Json{{"DisplayButtons", buttons},   {"WebHTTPPort", p.WebHTTPPort},
           {"WebHTTPInterface", p.WebHTTPInterface}, {"WebHTTPEnable", p.WebHTTPEnable},
           {"AllowPresetChange", p.AllowPresetChange}, {"AutoRun", p.AutoRun}};
}

void to_json(Json& j, const WebDeviceInstance& w) {
  j = Json{{"UUID", w.UUID}, {"HttpPort", w.HttpPort}, {"InputIdx", w.InputIdx}, {"OutputsIdx", w.OutputsIdx}};
}

void to_json(Json& j, const Bind_ret_currentdevice& d) {
  j = Json{{"Name", d.Name},
           {"Param", d.Param},
           {"MaxInstances", d.MaxInstances},
           {"UsedInstances", d.UsedInstances},
           {"Inputs", d.Inputs},
           {"Outputs", d.Outputs},
           {"AvailableOutputs", d.AvailableOutputs},
           {"Instances", d.Instances}};
}

// Works on a copy and assigns *p only at the end, so any type error leaves *p untouched. at names
// the member being read: {"WebHTTPPort":"80"} fails get<unsigned> and yields: parameters: invalid
// value for "WebHTTPPort". A bad button element is reported under DisplayButtons.
Error ParametersFromJSON(const Json& j, DeviceParameters* p) {
  if (!j.is_object()) return Error("parameters: not an object");
  DeviceParameters out = *p;
  const char* at = "";
  try {
    if (j.contains(at = "DisplayButtons")) {
      // A present list replaces the stored buttons rather than merging with them.
      out.DisplayButtons.clear();
      for (const Json& b : j.at(at)) {
        out.DisplayButtons.push_back({b.at("ID").get<std::string>(), b.at("Display").get<bool>()});
      }
    }
    if (j.contains(at = "WebHTTPPort")) out.WebHTTPPort = j.at(at).get<unsigned>();
    if (j.contains(at = "WebHTTPInterface")) out.WebHTTPInterface = j.at(at).get<std::string>();
    if (j.contains(at = "WebHTTPEnable")) out.WebHTTPEnable = j.at(at).get<bool>();
    if (j.contains(at = "AllowPresetChange")) out.AllowPresetChange = j.at(at).get<bool>();
    if (j.contains(at = "AutoRun")) out.AutoRun = j.at(at).get<bool>();
  } catch (const Json::exception&) {
    return Error(std::string("parameters: invalid value for \"") + at + "\"");
  }
  *p = std::move(out);
  return {};
}

}  // namespace mirlot::devices
