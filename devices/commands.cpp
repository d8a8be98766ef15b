// Device commands of WebSocket pages. Those pages never log in: they may read,
// load presets when the device allows it, and switch the buttons it shows;
// every other instance command is refused here, before it reaches a library.
#include <algorithm>
#include <set>

#include "common/format.h"
#include "devices/manager.h"

namespace mirlot::devices {

namespace {

// The request data: keys matched without regard to case, absent keys zero.
struct Request {
  // Instance index; it stays 0 when the key is absent, so commands that take an index default to
  // the first instance.
  int Idx = 0;
  std::string Cmd;
  std::string Name;
};

// Empty data and JSON null give all defaults. Any other value that is not an object gives nullopt,
// as does an idx that is not an integer or a cmd or name that is not a string. Other keys are
// ignored. Keys differing only in case map to one field, and the later one in iteration order
// wins.
std::optional<Request> ParseRequest(std::string_view data) {
  Request r;
  if (data.empty()) return r;
  const Json j = Json::parse(data, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  if (j.is_null()) return r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = it.key();
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    const Json& v = it.value();
    if (key == "idx") {
      if (!v.is_number_integer()) return std::nullopt;
      r.Idx = v.get<int>();
    } else if (key == "cmd" || key == "name") {
      if (!v.is_string()) return std::nullopt;
      (key == "cmd" ? r.Cmd : r.Name) = v.get<std::string>();
    }
  }
  return r;
}

// "a.b.c" of every leaf under `value`.
void LeafPaths(const Json& value, const std::string& prefix, std::vector<std::string>* out) {
  // A non-object (including an array) or an empty object is a leaf at its own path; for
  // {"a":{"b":1,"c":{}}} the paths are "a.b" and "a.c".
  if (!value.is_object() || value.empty()) {
    out->push_back(prefix);
    return;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    LeafPaths(it.value(), prefix.empty() ? it.key() : prefix + "." + it.key(), out);
  }
}

}  // namespace

Analyzed DriverDeviceManager::AnalyzeJSON(commands::ProcessConnection& connection, std::string_view command,
                                          std::string_view data) {
  Analyzed out;
  out.handled = true;
  // Returns a copy of out with the error set, so handled stays true.
  auto fail = [&](std::string text) {
    out.error = Error(std::move(text));
    return out;
  };

  // A snapshot of the device taken under the manager lock.
  if (command == "GetCurrentDevice") {
    std::lock_guard lock(mu_);
    Bind_ret_currentdevice d;
    d.Name = device_.name;
    d.Param = device_.param;
    d.MaxInstances = device_.maxinst;
    d.UsedInstances = device_.usedinst;
    for (const auto& g : driverIONaming_.Inputs) d.Inputs.push_back(g.Name);
    for (const auto& g : driverIONaming_.Outputs) d.Outputs.push_back(g.Name);
    d.AvailableOutputs = outputsAvailableList_;
    for (const auto& i : device_.Instances) d.Instances.push_back({i.UUID, i.HttpPort, i.InputIdx, i.OutputsIdx});
    out.answer = d;
    return out;
  }
  if (command == "GetDeviceParameters") {
    out.answer = GetParameters();
    return out;
  }
  if (command == "NewClient") {
    auto r = ParseRequest(data);
    if (!r) return fail("NewClient: invalid data");
    // AddClient checks the index range, so an absent idx means instance 0.
    if (Error e = mainprocess_.AddClient(connection, r->Idx)) out.error = e;
    return out;
  }
  if (command == "CloseClient") {
    auto r = ParseRequest(data);
    if (!r || r->Idx < 0) return fail("CloseClient: invalid data");
    out.error = connection.CloseClient(static_cast<size_t>(r->Idx));
    return out;
  }
  if (command == "SetProcessorName") {
    auto r = ParseRequest(data);
    if (!r || r->Name.empty()) return fail("SetProcessorName: invalid data");
    // Valid requests are refused too; only the message differs from invalid data.
    return fail("SetProcessorName: refused, processors can not be renamed from this page");
  }
  if (command == "SendCommand") {
    auto r = ParseRequest(data);
    if (!r || r->Cmd.empty()) return fail("SendCommand: invalid data");
    // The command is vetted before any client lookup, so a refused command fails the same way for
    // every index.
    if (std::string refusal = RefusedCommand(r->Cmd); !refusal.empty()) return fail("SendCommand: " + refusal);
    // A negative index becomes an error here, so it is never cast to a huge size_t.
    auto client = r->Idx < 0 ? Result<std::shared_ptr<commands::CommandClient>>(Error("negative"))
                             : connection.GetClient(static_cast<size_t>(r->Idx));
    if (!client) return fail("SendCommand: Invalid instance index");
    auto answer = client.value->SendCommand(r->Cmd);
    if (!answer) return fail(answer.error.Text());
    // The client's answer can ask for the instance state to be saved; SaveInstance's own error is
    // dropped.
    if (answer.value.save) mainprocess_.SaveInstance(r->Idx);
    out.answer = answer.value.text;
    return out;
  }
  // Unknown commands come back with handled false and no error, for another handler to take.
  out.handled = false;
  return out;
}

std::string DriverDeviceManager::RefusedCommand(const std::string& text) const {
  const Json j = Json::parse(text, nullptr, false);
  // Only an object with exactly one key is a command; that key names it.
  if (j.is_discarded() || !j.is_object() || j.size() != 1) return "refused, not a single command";
  const std::string& cmd = j.begin().key();
  if (cmd == "get" || cmd == "change" || cmd == "_info") return {};
  if (cmd == "load") {
    std::lock_guard lock(mu_);
    return device_.param.AllowPresetChange ? std::string() : "refused, preset changes are not allowed";
  }
  if (cmd == "set") {
    // Collects the variables of buttons that appear in the library info and are marked displayed
    // in the device parameters, matched by ID. The lock is released before the request is walked.
    std::set<std::string> shown;
    {
      std::lock_guard lock(mu_);
      for (const auto& b : info_.GetButton()) {
        for (const auto& d : device_.param.DisplayButtons) {
          if (d.ID == b.ID && d.Display && !b.Variable.empty()) shown.insert(b.Variable);
        }
      }
    }
    std::vector<std::string> paths;
    LeafPaths(j.begin().value(), "", &paths);
    for (const auto& p : paths) {
      // Every leaf of the set value must be a shown variable, so one unshown path refuses the
      // whole command.
      if (!shown.contains(p)) return Format("refused, %q is not a shown button", p);
    }
    return {};
  }
  return Format("refused, %q is not allowed from this page", cmd);
}

}  // namespace mirlot::devices
