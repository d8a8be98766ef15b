// Routing of channel groups: which input group each instance reads and which
// output groups it feeds, stored under "Routing\In<n>Out<m>" and applied to
// the driver host.
#include <algorithm>
#include <charconv>

#include "common/format.h"
#include "devices/manager.h"
#include "log/log.h"

namespace mirlot::devices {

using logging::Fatal;
using logging::Level;
using logging::Severity;

namespace {

// Every routing key is opened or created with read and write rights, because the save functions
// write back through the same handles.
constexpr reg::Access kAccess = reg::kKeyRead | reg::kKeyWrite;

// Names are one-based and zero-padded to four digits: index 0 becomes INSTANCE#0001 and index 11
// becomes INSTANCE#0012.
std::string InstanceValueName(size_t index) { return Format("INSTANCE#%4.4d", static_cast<int>(index + 1)); }

// A decimal group index in 0..groups-1, else nothing.
std::optional<int> GroupIndex(std::string_view text, size_t groups) {
  // from_chars must consume the whole text. With 3 groups, "2" gives 2, while "3", "-1", "2x" and
  // "" all give nothing.
  int n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || p != end || n < 0 || static_cast<size_t>(n) >= groups) return std::nullopt;
  return n;
}

// The stored value, or nothing when missing (written back empty) or unreadable (logged).
std::optional<std::string> ReadRoutingValue(reg::Key& key, const std::string& name, const char* what) {
  auto v = key.GetString(name);
  if (v) return v.value;
  // Writing an empty value makes the entry exist for the next read. An empty text then means no
  // input or no outputs.
  if (reg::IsNotFound(v.error)) {
    key.SetString(name, "");
  } else {
    Level(Severity::Error, "%s Configuration: failed to read for key %s", what, name);
  }
  return std::nullopt;
}

}  // namespace

// The routing key is per layout, and any failure to open it, not only absence, falls back to
// creating it with defaults. initDriverIOLocked must run before parsing, because the group counts
// in driverIONaming_ bound every stored index.
Error DriverDeviceManager::readRoutingLocked() {
  auto key = reg::OpenKey(key_device_, "Routing\\" + layoutName(), kAccess);
  if (!key) return createRoutingLocked();
  key_routing_ = std::move(key.value);
  if (Error e = initDriverIOLocked()) return e;

  if (auto inputs = reg::OpenKey(key_routing_, "Inputs", kAccess)) {
    key_inputs_ = std::move(inputs.value);
    for (size_t i = 0; i < device_.Instances.size(); ++i) {
      DeviceInstance& d = device_.Instances[i];
      // Reset first, so an unreadable or out-of-range entry leaves the instance with no input
      // rather than an earlier value.
      d.InputIdx = -1;
      if (auto text = ReadRoutingValue(key_inputs_, InstanceValueName(i), "Input")) {
        d.InputIdx = GroupIndex(*text, driverIONaming_.Inputs.size()).value_or(-1);
      }
    }
  } else {
    createInputsLocked();
  }

  if (auto outputs = reg::OpenKey(key_routing_, "Outputs", kAccess)) {
    key_outputs_ = std::move(outputs.value);
    for (size_t i = 0; i < device_.Instances.size(); ++i) {
      DeviceInstance& d = device_.Instances[i];
      d.OutputsIdx.clear();
      auto text = ReadRoutingValue(key_outputs_, InstanceValueName(i), "Output");
      if (!text || text->empty()) continue;
      std::string_view rest = *text;
      // Splits on '|' and keeps each valid piece in order, duplicates included. With 4 output
      // groups, "0|2|5" gives {0,2}, and "0||1" gives {0,1} because the empty piece fails
      // GroupIndex.
      for (;;) {
        const size_t bar = rest.find('|');
        if (auto n = GroupIndex(rest.substr(0, bar), driverIONaming_.Outputs.size())) d.OutputsIdx.push_back(*n);
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
      }
    }
  } else {
    createOutputsLocked();
  }
  return {};
}

// Creates the layout's routing key, loads the driver's I/O naming, then writes the default routes.
// Only a failure to create the key or to load the naming is returned.
Error DriverDeviceManager::createRoutingLocked() {
  auto key = reg::CreateKey(key_device_, "Routing\\" + layoutName(), kAccess);
  if (!key) return key.error;
  key_routing_ = std::move(key.value.key);
  if (Error e = initDriverIOLocked()) return e;
  createInputsLocked();
  createOutputsLocked();
  return {};
}

void DriverDeviceManager::createInputsLocked() {
  // If CreateKey fails, key_inputs_ is left unchanged and saveInputsLocked writes only if that key
  // is already open.
  if (auto key = reg::CreateKey(key_routing_, "Inputs", kAccess)) key_inputs_ = std::move(key.value.key);
  for (size_t i = 0; i < device_.Instances.size(); ++i) {
    // The default gives one group per instance by position: 3 instances and 2 input groups give 0,
    // 1 and -1.
    device_.Instances[i].InputIdx = i < driverIONaming_.Inputs.size() ? static_cast<int>(i) : -1;
  }
  saveInputsLocked();
}

void DriverDeviceManager::createOutputsLocked() {
  if (auto key = reg::CreateKey(key_routing_, "Outputs", kAccess)) key_outputs_ = std::move(key.value.key);
  for (size_t i = 0; i < device_.Instances.size(); ++i) {
    auto& outs = device_.Instances[i].OutputsIdx;
    outs.clear();
    if (i < driverIONaming_.Outputs.size()) outs.push_back(static_cast<int>(i));
  }
  saveOutputsLocked();
}

// Write failures leave the key as it was; the next save writes again.
void DriverDeviceManager::saveInputsLocked() {
  if (!key_inputs_.IsOpen()) return;
  for (size_t i = 0; i < device_.Instances.size(); ++i) {
    const int idx = device_.Instances[i].InputIdx;
    // No input is stored as an empty value, which the next read turns back into -1.
    key_inputs_.SetString(InstanceValueName(i), idx < 0 ? std::string() : std::to_string(idx));
  }
}

void DriverDeviceManager::saveOutputsLocked() {
  if (!key_outputs_.IsOpen()) return;
  for (size_t i = 0; i < device_.Instances.size(); ++i) {
    std::string text;
    // Groups are joined with '|': {0,2} becomes "0|2" and {} becomes an empty value.
    for (int idx : device_.Instances[i].OutputsIdx) text += (text.empty() ? "" : "|") + std::to_string(idx);
    key_outputs_.SetString(InstanceValueName(i), text);
  }
}

// Pushes the in-memory routing to the open driver, then recomputes the unused output groups. Only
// the first usedinst instances are routed; usedinst 5 with 3 instances gives running 3. A failing
// ChangeInput or ChangeOutput is passed to Fatal.
void DriverDeviceManager::updateRoutingLocked() {
  if (device_.Instances.empty() || !driver_.IsOpen()) return;
  const int perIn = driver_.GetInstanceChannelIn(), perOut = driver_.GetInstanceChannelOut();
  const int running = std::min(device_.usedinst, static_cast<int>(device_.Instances.size()));

  for (int j = 0; j < running; ++j) {
    const int number = j + 1;
    Level(Severity::Verb5, "*** INPUTS for INSTANCE#%4.4d", number);
    const int g = device_.Instances[j].InputIdx;
    const std::vector<int>* group =
        g >= 0 && g < static_cast<int>(driverIONaming_.Inputs.size()) ? &driverIONaming_.Inputs[g].driverIndex : nullptr;
    for (int k = 0; k < perIn; ++k) {
      if (group && k < static_cast<int>(group->size())) {
        const int input = (*group)[k];
        if (driver_.ChangeInput(j, k, input)) Fatal("\tINSTANCE#%4.4d failed to use input \"%d\"", number, input);
        Level(Severity::Verb5, "\tINSTANCE#%4.4d channel %d uses input \"%d\"", number, k, input);
      } else {
        if (driver_.ChangeInput(j, k, -1)) Fatal("\tINSTANCE#%4.4d failed to set no input", number);
        Level(Severity::Verb5, "\tINSTANCE#%4.4d does not use any input", number);
      }
    }
    // A larger group routes only its first perIn channels: a 4-channel group with perIn 2 leaves
    // channels 2 and 3 unused.
    if (group && static_cast<int>(group->size()) > perIn) {
      Level(Severity::Warn, "Input group %q has %d channels, INSTANCE#%4.4d takes %d: the others are ignored",
            driverIONaming_.Inputs[g].Name, static_cast<int>(group->size()), number, perIn);
    }
  }

  // Every output is assigned, so none keeps a routing to an instance that no longer runs.
  for (int j = 0; j < driver_.ChannelOut(); ++j) {
    // outputsList_ must hold at least ChannelOut() names, since it is indexed by driver output.
    const std::string& name = outputsList_[j];
    Level(Severity::Verb5, "*** OUTPUTS %s (%d)", name, j);
    int inst = -1, channel = -1;
    // Finds the first output group that lists this driver output, then the lowest running instance
    // feeding that group; the channel is the name's position in that group's List. For example,
    // the name at position 1 of group 2, with instance 0 feeding {2}, gives instance 0 channel 1.
    // An empty name matches nothing.
    for (size_t g = 0; g < driverIONaming_.Outputs.size() && inst < 0 && !name.empty(); ++g) {
      const auto& list = driverIONaming_.Outputs[g].List;
      const auto at = std::find(list.begin(), list.end(), name);
      if (at == list.end()) continue;
      for (int i = 0; i < running && inst < 0; ++i) {
        const auto& outs = device_.Instances[i].OutputsIdx;
        if (std::find(outs.begin(), outs.end(), static_cast<int>(g)) != outs.end()) inst = i;
      }
      channel = static_cast<int>(at - list.begin());
      if (inst < 0) break;  // the first group holding the name decides
    }
    // With perOut 2, channel 2 or higher cannot be played by the instance, so the output is
    // cleared instead.
    if (inst >= 0 && channel >= perOut) {
      Level(Severity::Warn, "Output %q is channel %d of its group, INSTANCE#%4.4d has %d: it plays nothing", name,
            channel, inst + 1, perOut);
      inst = -1;
    }
    if (inst < 0) {
      if (driver_.ChangeOutput(j, -1, 0)) Fatal("\tOutput \"%s\" failed to set no instance", name);
      Level(Severity::Verb5, "\tOutput \"%s\" does not use any instances", name);
    } else {
      if (driver_.ChangeOutput(j, inst, channel)) {
        Fatal("\tOutput \"%s\" failed to use INSTANCE#%4.4d channel %d ", name, inst + 1, channel);
      }
      Level(Severity::Verb5, "\tOutput \"%s\" uses INSTANCE#%4.4d channel %d ", name, inst + 1, channel);
    }
  }

  // Lists the output groups fed by no instance, running or not. With 3 groups and instances
  // feeding {0} and {2}, the list is {1}.
  outputsAvailableList_.clear();
  for (int g = 0; g < static_cast<int>(driverIONaming_.Outputs.size()); ++g) {
    const bool used = std::any_of(device_.Instances.begin(), device_.Instances.end(), [&](const DeviceInstance& d) {
      return std::find(d.OutputsIdx.begin(), d.OutputsIdx.end(), g) != d.OutputsIdx.end();
    });
    if (!used) outputsAvailableList_.push_back(g);
  }
}

// Applies the routing and lets an open driver take it. Any announcement from DoUpdateRouting is
// sent only after mu_ is released. The caller's lock is therefore unlocked on return, and the
// result is always empty.
Error DriverDeviceManager::updateRoutingLive(std::unique_lock<std::mutex>& lock) {
  updateRoutingLocked();
  if (driver_.IsOpen()) driver_.UpdateRouting();
  auto announce = driver_.DoUpdateRouting();
  lock.unlock();
  if (announce) announce->Send();  // returns at once once that driver is closed
  return {};
}

// Having no instances gives kErrNoInstanceFound before any range check. logRange only adds a log
// line for an out-of-range index.
Error DriverDeviceManager::checkInstanceLocked(int inst, bool logRange) const {
  if (device_.Instances.empty()) return Error(std::string(kErrNoInstanceFound));
  if (inst < 0 || inst >= static_cast<int>(device_.Instances.size())) {
    if (logRange) Level(Severity::Error, "inst < 0 || inst >= len(d.device.Instances)");
    return Error(std::string(kErrInvalidIndex));
  }
  return {};
}

Error DriverDeviceManager::AddInputFromInst(int inst, int group) {
  std::unique_lock lock(mu_);
  if (Error e = checkInstanceLocked(inst, false)) return e;
  // An out-of-range group is stored as -1, so this call can also clear the input without an error.
  device_.Instances[inst].InputIdx =
      group >= 0 && group < static_cast<int>(driverIONaming_.Inputs.size()) ? group : -1;
  saveInputsLocked();
  return updateRoutingLive(lock);
}

Error DriverDeviceManager::RemoveInputFromInst(int inst) {
  std::unique_lock lock(mu_);
  if (Error e = checkInstanceLocked(inst, false)) return e;
  device_.Instances[inst].InputIdx = -1;
  saveInputsLocked();
  return updateRoutingLive(lock);
}

Error DriverDeviceManager::AddOutputFromInst(int inst, int group) {
  std::unique_lock lock(mu_);
  if (Error e = checkInstanceLocked(inst, false)) return e;
  auto& outs = device_.Instances[inst].OutputsIdx;
  // Only duplicates are refused. The group is not bounded here; the next readRoutingLocked drops
  // any index beyond the output groups.
  if (std::find(outs.begin(), outs.end(), group) != outs.end()) {
    return Error(Format("Output %d is already assigned to INSTANCE#%4.4d", group, inst + 1));
  }
  outs.push_back(group);
  // Kept ascending, so the saved text is ordered: {2} plus 0 becomes "0|2".
  std::sort(outs.begin(), outs.end());
  saveOutputsLocked();
  return updateRoutingLive(lock);
}

Error DriverDeviceManager::RemoveOutputFromInst(int inst, int group) {
  std::unique_lock lock(mu_);
  if (Error e = checkInstanceLocked(inst, true)) return e;
  auto& outs = device_.Instances[inst].OutputsIdx;
  // Removing a group the instance does not feed is not an error; the routing is still saved and
  // applied again.
  if (auto at = std::find(outs.begin(), outs.end(), group); at != outs.end()) outs.erase(at);
  saveOutputsLocked();
  return updateRoutingLive(lock);
}

Error DriverDeviceManager::ReplaceOutputFromInst(int inst, int oldGroup, int newGroup) {
  std::unique_lock lock(mu_);
  if (Error e = checkInstanceLocked(inst, false)) return e;
  auto& outs = device_.Instances[inst].OutputsIdx;
  // If oldGroup is absent, newGroup is simply added. It is added even when already present: {1,2}
  // with 1 replaced by 2 gives {2,2}.
  if (auto at = std::find(outs.begin(), outs.end(), oldGroup); at != outs.end()) outs.erase(at);
  outs.push_back(newGroup);
  std::sort(outs.begin(), outs.end());
  saveOutputsLocked();
  return updateRoutingLive(lock);
}

// Each getter copies its list under mu_, so callers get a snapshot that later routing changes
// leave alone.
std::vector<int> DriverDeviceManager::GetDriverIOAvailableOutputsIdx() const {
  std::lock_guard lock(mu_);
  return outputsAvailableList_;
}

std::vector<std::string> DriverDeviceManager::GetDriverInputsName() const {
  std::lock_guard lock(mu_);
  return inputsList_;
}

std::vector<std::string> DriverDeviceManager::GetDriverOutputsName() const {
  std::lock_guard lock(mu_);
  return outputsList_;
}

// Names come in group order, so position n is the group index that AddInputFromInst and
// AddOutputFromInst take.
std::vector<std::string> DriverDeviceManager::GetIOInputsName() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& g : driverIONaming_.Inputs) names.push_back(g.Name);
  return names;
}

std::vector<std::string> DriverDeviceManager::GetIOOutputsName() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& g : driverIONaming_.Outputs) names.push_back(g.Name);
  return names;
}

}  // namespace mirlot::devices
