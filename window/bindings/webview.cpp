/*
 * Hosts the program's page in the browser window. It builds the window, binds the host_ functions
 * the page calls, and pushes script calls into the page from other parts of the program. Every
 * script goes through post, which wraps an Eval in Dispatch so any thread may call it. NewWebView
 * runs bindAll once. bindAll binds the console forwarders, installs the init script, creates the
 * process connection and updater, registers with the device manager and main process, and then
 * binds the device, parameter, client, update and theme functions. Close tears everything down in
 * a fixed order.
 */
#include "window/bindings/webview.h"

#include <chrono>

#include "log/log.h"
#include "platform/desktop.h"
#include "windowstools/windowstools.h"

namespace mirlot::window {

using logging::Level;
using logging::Severity;

namespace {

// Strips the six ASCII whitespace characters from both ends; messages are trimmed before they
// become script arguments.
std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Compact output; the replace handler turns invalid UTF-8 into replacement characters instead of
// throwing.
std::string JsonText(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A JSON string literal is also a valid script string, so quotes and newlines in the text arrive
// escaped in the generated script.
std::string JsonString(std::string_view s) { return JsonText(Json(std::string(s))); }

}  // namespace

// Key names and order follow the record fields, since ordered_json keeps insertion order.
void to_json(Json& j, const bind_ret_bool& r) { j = Json{{"Bool", r.Bool}, {"Error", r.Error}}; }
void to_json(Json& j, const bind_ret_uint64& r) { j = Json{{"Uint64", r.Uint64}, {"Error", r.Error}}; }
void to_json(Json& j, const bind_ret_parameters& r) {
  j = Json::object();
  // Parameters has its own text encoder; parsing that text back nests it as an object rather than
  // a string. A parse failure throws, and inside a bound call the adapter turns that into the
  // rejection text.
  j["Parameters"] = Json::parse(r.Parameters.ToJSON());
  j["DeviceParameters"] = r.DeviceParameters;
  j["Error"] = r.Error;
}
void to_json(Json& j, const bind_ret_stats& r) {
  j = Json{{"Min", r.Min}, {"Avg", r.Avg}, {"Dev", r.Dev}, {"Max", r.Max}, {"Period", r.Period}, {"Total", r.Total}};
}

// The index order (min, max, avg, dev, period, total) differs from the record's field order. For
// example, {1,9,4,2,10,100} gives Min 1, Max 9, Avg 4, Dev 2, Period 10 and Total 100.
bind_ret_stats StatsRecord(const std::array<double, 6>& ms) {
  bind_ret_stats r;
  r.Min = ms[0];
  r.Max = ms[1];
  r.Avg = ms[2];
  r.Dev = ms[3];
  r.Period = ms[4];
  r.Total = ms[5];
  return r;
}

// Example: ("Error", "  bad\n") gives document.Error("bad");.
std::string ErrorScript(const char* function, std::string_view text) {
  return std::string("document.") + function + "(" + JsonString(Trim(text)) + ");";
}

// Produces document.ServerWebStatus({"Message":...,"IsError":...}); with the keys in that order.
std::string ServerWebStatusScript(const std::string& message, bool is_error) {
  Json status = Json::object();
  status["Message"] = message;
  status["IsError"] = is_error;
  return "document.ServerWebStatus(" + JsonText(status) + ");";
}

// Example: (2, " started ") gives document.AddLog(2,"started");.
std::string AddLogScript(int level, std::string_view message) {
  return "document.AddLog(" + std::to_string(level) + "," + JsonString(Trim(message)) + ");";
}

// Strings appear bare and other values as JSON, separated by spaces inside brackets. For example,
// "a", 1 and {"k":2} give [a 1 {"k":2}].
std::string ConsoleText(const std::vector<Json>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += ' ';
    text += values[i].is_string() ? values[i].get<std::string>() : JsonText(values[i]);
  }
  return text + "]";
}

// Runs before each page's own scripts. It marks the page as embedded and routes console.hosterror,
// hostwarn and hostlog to the host_console_* bindings, which take any number of arguments.
const char* const kInitScript = R"js(
const HOST_EMBEDED_APP = true;
console.hosterror = function(...args) { host_console_error(...args); };
console.hostwarn = function(...args) { host_console_warn(...args); };
console.hostlog = function(...args) { host_console_log(...args); };
)js";

// The window is created without debugging and without a parent. If any binding fails, the error is
// returned and w is destroyed, which runs Close.
Result<std::unique_ptr<WebView>> WebView::NewWebView(Services services) {
  auto browser = webview::NewWindow(false, nullptr, services.dataFolder);
  if (!browser) return browser.error;
  std::unique_ptr<WebView> w(new WebView(std::move(services), std::move(browser.value)));
  if (auto e = w->bindAll()) return e;
  return w;
}

WebView::WebView(Services services, std::unique_ptr<webview::WebView> browser)
    : s_(std::move(services)), browser_(std::move(browser)) {
  // Cached once; Close sets it to null.
  native_ = browser_->Window();
}

WebView::~WebView() { Close(); }

// Only the raw browser pointer is captured. Once Close has destroyed the browser, Dispatch drops
// the function, so later scripts never run.
void WebView::post(std::string script) {
  webview::WebView* browser = browser_.get();
  browser->Dispatch([browser, script = std::move(script)] { browser->Eval(script); });
}

void WebView::ReloadDevice() { post("document.ReloadDevice()"); }
void WebView::ReloadParameters() { post("document.ReloadParameters()"); }
void WebView::AsioReset() { post("document.AsioReset()"); }
void WebView::UpdateRouting() { post("document.UpdateRouting()"); }
void WebView::Error(const std::string& text) { post(ErrorScript("Error", text)); }
void WebView::ErrorStartDevice(const std::string& text) { post(ErrorScript("ErrorStartDevice", text)); }
void WebView::ServerWebStatus(const std::string& message, bool is_error) {
  post(ServerWebStatusScript(message, is_error));
}

// closed_ makes a second call do nothing. The event log closes first so its watcher stops posting,
// and the updater is reset before the loop is terminated. Destroy comes last and discards any
// dispatches still waiting.
void WebView::Close() {
  if (closed_) return;
  closed_ = true;
  if (evtlog_) evtlog_->Close();
  updater_.reset();  // cancels the running checks and waits for them
  browser_->Terminate();
  native_ = nullptr;
  browser_->Destroy();
}

void WebView::SetWindowPosSize(int x, int y, int width, int height) {
  windowstools::SetWindowPosSize(NativeHandle(), x, y, width, height);
}
void WebView::MaximizeWindow() { windowstools::MaximizeWindow(NativeHandle()); }
void WebView::RestoreWindow() { windowstools::RestoreWindow(NativeHandle()); }
void WebView::HandleWindowSizePos(std::function<void(int, int)> on_size, std::function<void(int, int)> on_position,
                                  std::function<void(int)> on_maximize) {
  windowstools::HandleWindowSizePos(NativeHandle(), std::move(on_size), std::move(on_position),
                                    std::move(on_maximize));
}

// A negative index is rejected before the size_t cast, where it would wrap to a huge value. A
// successful lookup with a null client is reported the same way, while a GetClient error passes
// through unchanged.
Result<std::shared_ptr<commands::CommandClient>> WebView::client(int index) {
  if (index < 0) return mirlot::Error("GetClient invalid index");
  auto c = connection_->GetClient(static_cast<size_t>(index));
  if (c && !c.value) return mirlot::Error("GetClient invalid index");
  return c;
}

void WebView::registerEvent() {
  // Already open or no log name configured: nothing to do, so repeated host_RegisterEvent calls
  // from the page are harmless.
  if (evtlog_ || s_.config->LogName.empty()) return;
  auto log = s_.eventLogPath.empty() ? eventlog::EventLog::OpenLog(s_.config->LogName)
                                     : eventlog::EventLog::OpenLog(s_.config->LogName, s_.eventLogPath);
  // Failures are only logged; the page's call still resolves without an error.
  if (!log) {
    Level(Severity::Error, "%v", log.error.Text());
    return;
  }
  evtlog_ = std::move(log.value);
  // The watcher's thread only hands the script over; the window shows it.
  auto e = evtlog_->Notify(std::chrono::system_clock::now() - std::chrono::seconds(60),
                           [this](const eventlog::EventRecord& r) { post(AddLogScript(r.Level, r.Msg)); });
  if (e) Level(Severity::Error, "%v", e.Text());
}

// Returns the first binding error; setup steps between binds still run even after a failure.
mirlot::Error WebView::bindAll() {
  using mirlot::Error;
  webview::WebView& b = *browser_;
  // Each forwarder accepts any number of arguments as Rest<Json> and logs them at the given
  // severity.
  auto console = [](Severity severity) {
    return [severity](webview::Rest<Json> values) { Level(severity, "[WEBVIEW] %v", ConsoleText(values.values)); };
  };
  Error e;
  // Once e holds an error, every later bind call does nothing.
  auto bind = [&](const char* name, auto fn) {
    if (e.Ok()) e = b.Bind(name, std::move(fn));
  };

  bind("host_console_error", console(Severity::Error));
  bind("host_console_warn", console(Severity::Warn));
  bind("host_console_log", console(Severity::Info));
  bind("host_isElevated", [] { return bind_ret_bool{platform::desktop::IsElevated(), ""}; });
  bind("host_restartAsAdmin", [this] { s_.restartAsAdmin(); });
  bind("host_restartApplication", [this] { s_.restartApplication(); });
  bind("host_restartServerWeb", [this] { s_.restartWebServer->Signal(); });
  bind("host_openEventLog", [this] {
    if (auto err = eventlog::OpenEventViewer(s_.config->LogName)) Level(Severity::Error, "%v", err.Text());
  });
  b.Init(kInitScript);

  // The connection must exist before the client bindings below can use it. The updater delivers
  // its scripts through post.
  connection_ = s_.json->CreateProcessConnection();
  updater_ = std::make_unique<update::Updater>(
      s_.update, [this](std::string script) { post(std::move(script)); }, s_.application);
  s_.manager->SetWebView(this);
  s_.mainprocess->RegisterConnection(connection_);

  // The lambdas below capture the manager by reference, so it has to stay alive as long as the
  // page can call them.
  devices::DriverDeviceManager& m = *s_.manager;
  bind("host_setUsedInstances", [&m](int n) {
    // A false result from SetUsedInstances becomes this fixed error text.
    return m.SetUsedInstances(n) ? Error() : Error("Failed to configure the number of instances to use");
  });
  bind("host_getAllIP", [this] { return s_.ipaddr; });
  bind("host_getAllDevices", [&m] { return m.GetAllDevices(); });
  bind("host_getIONamingList", [&m] { return m.GetIONamingList(); });
  bind("host_getCurrentDevice", [&m]() -> Result<devices::Bind_ret_currentdevice> {
    const devices::Device d = m.GetCurrentDevice();
    devices::Bind_ret_currentdevice r;
    r.Name = d.name;
    r.Param = d.param;
    r.MaxInstances = m.GetMaxInstances();
    r.UsedInstances = m.GetUsedInstances();
    r.Inputs = m.GetIOInputsName();
    r.Outputs = m.GetIOOutputsName();
    r.AvailableOutputs = m.GetDriverIOAvailableOutputsIdx();
    for (const auto& i : d.Instances) r.Instances.push_back({i.UUID, i.HttpPort, i.InputIdx, i.OutputsIdx});
    return r;
  });
  bind("host_getCurrentIONaming", [&m] { return m.GetCurrentIONaming(); });
  // On success the port is echoed back to the page as the resolved value.
  bind("host_updateDevicePort", [&m](unsigned port, int index) -> Result<unsigned> {
    if (auto err = m.UpdatePort(port, index)) return err;
    return port;
  });
  bind("host_loadDevice", [&m](std::string name) { return m.LoadDevice(name); });
  bind("host_controlPanel", [&m] { return m.ControlPanel(); });
  bind("host_loadIONaming", [&m](std::string name) { return m.LoadIONaming(name); });
  bind("host_openIONamigDirectory", [&m] { return m.OpenIONamingDirectory(); });
  bind("host_removeInput", [&m](int index) { return m.RemoveInputFromInst(index); });
  bind("host_addInput", [&m](int index, int input) { return m.AddInputFromInst(index, input); });
  bind("host_removeOutput", [&m](int index, int output) {
    Level(Severity::Verb5, "host_removeOutput %d %d", index, output);
    return m.RemoveOutputFromInst(index, output);
  });
  bind("host_addOutput", [&m](int index, int output) { return m.AddOutputFromInst(index, output); });
  bind("host_replaceOutput",
       [&m](int index, int old_group, int new_group) { return m.ReplaceOutputFromInst(index, old_group, new_group); });
  bind("host_getAllParameters", [this, &m] {
    return bind_ret_parameters{s_.parameters->GetAllWebParameters(), m.GetParameters(), ""};
  });
  bind("host_getDeviceParameters", [&m] { return m.GetParameters(); });
  // Both inputs are decoded onto copies of the current settings. The web parameters are saved
  // before the device ones, so a failure in SetParameters leaves the web part already saved.
  bind("host_setAllParameters", [this, &m](Json global, Json device) {
    parameters::WebParameters web = s_.parameters->GetAllWebParameters();
    if (auto err = web.FromJSON(JsonText(global))) return err;
    devices::DeviceParameters p = m.GetParameters();
    if (auto err = devices::ParametersFromJSON(device, &p)) return err;
    if (auto err = s_.parameters->SetAllWebParameters(web)) return err;
    return m.SetParameters(p);
  });
  bind("host_reloadDriver", [&m] { m.ReloadDriver(); });
  bind("host_setupAdmin", [this](std::string password) { return s_.mainprocess->SetupAdmin(password); });
  bind("host_checkAdmin", [this](std::string password) { return s_.parameters->CheckAdmin(password); });
  bind("host_setProcessorName", [this](int index, std::string name) -> Error {
    // Checked before the client lookup, so an empty name reports this error even for a bad index.
    if (name.empty()) return Error("SetProcessorName ProcessorName can not be empty");
    auto c = client(index);
    if (!c) return c.error;
    return c.value->SetProcessorName(name);
  });
  bind("host_getProcessorName", [this](int index) -> Result<std::string> {
    auto c = client(index);
    // The lookup's own error text is replaced by this fixed message.
    if (!c) return Error("GetProcessorName Invalid instance index");
    return c.value->GetProcessorName();
  });
  bind("host_sendCommand", [this](int index, std::string command) -> Result<std::string> {
    if (command.empty()) return Error("SendCommand Command can not be empty");
    auto c = client(index);
    if (!c) return Error("SendCommand Invalid instance index");
    auto answer = c.value->SendCommand(command);
    if (!answer) return answer.error;
    // A save flag in the answer makes the main process persist that instance.
    if (answer.value.save) s_.mainprocess->SaveInstance(index);
    return answer.value.text;
  });
  bind("host_newClient", [this](int index) -> Error {
    if (index < 0) return Error(std::string(devices::kErrNewClientIndex));
    return s_.mainprocess->AddClient(*connection_, index);
  });
  bind("host_closeClient", [this](int index) -> Error {
    if (index < 0) return Error("CloseClient invalid index " + std::to_string(index) + "\n");
    return connection_->CloseClient(static_cast<size_t>(index));
  });
  bind("host_openDevice", [](int port) {
    return platform::desktop::ExecuteAsUser({"xdg-open", Format("http://127.0.0.1:%d", port)});
  });
  bind("host_RegisterEvent", [this] { registerEvent(); });
  bind("host_updateLogInOut", [this](std::string account) -> Error {
    // With no file configuration loaded, every account update fails.
    if (!fileConfig_) return Error("account not found");
    return fileConfig_->UpdateLogInOut(account);
  });
  // Wraps a const reader of six millisecond values so that both statistics share StatsRecord's
  // index mapping.
  auto stats = [&m](std::array<double, 6> (devices::DriverDeviceManager::*read)() const) {
    return [&m, read] { return StatsRecord((m.*read)()); };
  };
  bind("host_GetComputeStats", stats(&devices::DriverDeviceManager::GetComputeStats_ms));
  bind("host_GetSwitchStats", stats(&devices::DriverDeviceManager::GetSwitchStats_ms));
  bind("host_ResetStats", [&m] { m.ResetStats(); });
  bind("host_webview_ready", [this] {
    // The supervisor takes page-ready once, before its first start.
    if (!pageReadyGiven_.exchange(true)) s_.pageReady->Signal();
  });
  // Update actions come back as plain records, so their error is a field and the promise always
  // resolves.
  bind("host_CancelUpdate", [this](uint64_t id) {
    auto a = updater_->CancelUpdate(id);
    return bind_ret_bool{a.ok, a.error};
  });
  bind("host_CleanUpdate", [this](uint64_t id) {
    auto a = updater_->CleanUpdate(id);
    return bind_ret_bool{a.ok, a.error};
  });
  bind("host_CheckUpdate", [this](bool silent) {
    auto a = updater_->CheckUpdate(silent);
    return bind_ret_uint64{a.id, a.error};
  });
  bind("host_setTheme", [this](std::string theme) {
    // The theme is stored in the file configuration if there is one and passed to the callback; it
    // is moved into the theme channel last, because the earlier steps still read it.
    if (fileConfig_) fileConfig_->UserParam.Theme = theme;
    if (s_.onTheme) s_.onTheme(theme);
    s_.theme->Post(std::move(theme));
  });
  return e;
}

}  // namespace mirlot::window
