// The window's bound functions called from a real page, and the window events
// posted from other threads, on a real window with the real device manager
// and parameters manager (over a fake processing library).
#include "window/bindings/webview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "app/product.h"
#include "eventlog/eventlog.h"
#include "library/library.h"
#include "tests/support/support.h"
#include "tests/webview/watchdog.h"

namespace mirlot::window {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each expected script shows the text trimmed at both ends and written as a JSON string literal,
// with quotes, newline and backslash escaped. ServerWebStatus wraps its pair in an object with
// Message and IsError keys.
TEST(Scripts, TextsArriveAsJSONStringLiterals) {
  EXPECT_EQ(ErrorScript("ErrorStartDevice", "  a \"b\"\n\\c\t "), R"(document.ErrorStartDevice("a \"b\"\n\\c");)");
  // An invalid byte is expected to reach the script as the UTF-8 replacement character, while
  // "</script>" passes through unchanged.
  EXPECT_EQ(ErrorScript("Error", "</script>\xff"), "document.Error(\"</script>\xEF\xBF\xBD\");");
  EXPECT_EQ(ServerWebStatusScript("listen \"x\"", true),
            R"(document.ServerWebStatus({"Message":"listen \"x\"","IsError":true});)");
  EXPECT_EQ(AddLogScript(2, " back\\slash \"q\" \n"), R"(document.AddLog(2,"back\\slash \"q\"");)");
  // ConsoleText joins the arguments with single spaces inside brackets, strings without quotes and
  // other values as JSON; no arguments give "[]".
  EXPECT_EQ(ConsoleText({Json("text"), Json(1), Json(true), Json::parse(R"({"a":2})"), Json(nullptr)}),
            R"([text 1 true {"a":2} null])");
  EXPECT_EQ(ConsoleText({}), "[]");
}

TEST(Scripts, StatisticsKeepTheirPlaces) {
  // The six inputs land as 1 Min, 6 Max, 2 Avg, 3 Dev, 4 Period, 5 Total, and the JSON lists them
  // as Min, Avg, Dev, Max, Period, Total, all as doubles. Input order and output order differ, and
  // this checks both.
  const bind_ret_stats s = StatsRecord({1, 6, 2, 3, 4, 5});
  EXPECT_EQ(Json(s).dump(), R"({"Min":1.0,"Avg":2.0,"Dev":3.0,"Max":6.0,"Period":4.0,"Total":5.0})");
}

using test::Watchdog;

class Bindings : public ::testing::Test {
 protected:
  // Points the configuration folder and the machine registry into a fresh temporary home, so each
  // test starts from empty settings and leaves nothing behind.
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    setenv("MIRLOT_MACHINE_REGISTRY", (home_.path() / "machine.db").c_str(), 1);
    // Loads the fake processing library, which every later object takes. The device manager also
    // needs the product and the main process, so those are built before it.
    auto lib = library::Load({"Torvin.QZ", std::string(MIRLOT_FAKES_DIR) + "/complete/mirlot.torvin.qz", "torvin_",
                              "torvin"});
    ASSERT_TRUE(lib) << lib.error.Text();
    mainprocess_ = std::make_unique<devices::MainProcess>(lib.value);
    product_ = std::make_unique<app::Process_Torvin>(lib.value);
    manager_ = std::make_unique<devices::DriverDeviceManager>(*product_, product_.get(), *mainprocess_);
    params_ = std::make_unique<parameters::ParametersManager>(product_->GetShortName());
    fileConfig_.Initialize(mainprocess_->GetProductName());
    config_.ProductName = "TORVIN.QZ TESK";
    config_.LogName = "TORVIN.QZ.asio";
    config_.Version = "1.3.18";

    // The window reaches these collaborators through pointers, and wb_ is declared last, so it is
    // destroyed before all of them. The empty first update field means no update endpoint, which
    // the update bindings below answer with kMissingEndpoint.
    Services s;
    s.json = &json_;
    s.manager = manager_.get();
    s.parameters = params_.get();
    s.mainprocess = mainprocess_.get();
    s.config = &config_;
    s.ipaddr = {"127.0.0.1", "::1"};
    s.pageReady = &pageReady_;
    s.restartWebServer = &restartWebServer_;
    s.theme = &theme_;
    s.dataFolder = (home_.path() / "browser").string();
    s.eventLogPath = eventLog_;
    s.update = {"", config_.ProductName, config_.Version};
    auto w = WebView::NewWebView(std::move(s));
    ASSERT_TRUE(w) << w.error.Text();
    wb_ = std::move(w.value);
    wb_->SetFileConfig(&fileConfig_);
    // Every page reports through this binding. outcomes_ is keyed by name, so a repeated key
    // overwrites instead of counting twice. Once the number of distinct keys reaches expected_,
    // the browser loop is stopped so Run returns.
    ASSERT_FALSE(wb_->Browser().Bind("report", [this](std::string key, Json outcome) {
      outcomes_[key] = outcome;
      if (outcomes_.size() == expected_) wb_->Browser().Terminate();
    }));
  }

  // Closes the window before the manager and main process it holds pointers to are released.
  void TearDown() override {
    if (wb_) wb_->Close();
    wb_.reset();
    manager_.reset();
    mainprocess_.reset();
  }

  // Runs `calls` (name -> expression) in a page and collects each outcome as
  // {"ok": value} or {"err": reason}; `extra` also reports, `extra_count` times.
  void RunPage(const std::map<std::string, std::string>& calls, const std::string& extra = "", size_t extra_count = 0) {
    // Each call runs inside a then callback, so a synchronous throw becomes a rejection and is
    // reported as err, like a rejected promise. undefined cannot travel as JSON, so it is sent as
    // the string 'undefined'.
    std::string js;
    for (const auto& [name, expr] : calls) {
      const std::string key = Json(name).dump();
      js += "Promise.resolve().then(() => " + expr + ").then(v => report(" + key +
            ", {ok: v === undefined ? 'undefined' : v}), e => report(" + key + ", {err: String(e)}));\n";
    }
    // outcomes_ keeps entries from earlier runs, so the target counts them too; extra_count covers
    // reports the extra script makes by itself.
    expected_ = outcomes_.size() + calls.size() + extra_count;
    wb_->Browser().SetHtml("<!doctype html><html><body><script>" + extra + js + "</script></body></html>");
    // Guards against a page that never reports everything: if the watchdog fired, the assertion
    // below fails.
    Watchdog dog(wb_->Browser(), 30s);
    wb_->Browser().Run();
    ASSERT_FALSE(dog.fired()) << "page did not report everything";
  }

  // The defaults are values no real outcome uses, so a call that took the other branch, or never
  // reported, fails the comparison visibly.
  Json Ok(const std::string& name) { return outcomes_[name].value("ok", Json("missing")); }
  std::string Err(const std::string& name) { return outcomes_[name].value("err", std::string("no error")); }

  test::TempDir home_;
  std::string eventLog_ = (home_.path() / "events.log").string();
  std::unique_ptr<devices::MainProcess> mainprocess_;
  std::unique_ptr<app::Process_Torvin> product_;
  std::unique_ptr<devices::DriverDeviceManager> manager_;
  std::unique_ptr<parameters::ParametersManager> params_;
  settings::FileConfig fileConfig_;
  app::Config config_;
  web::ProductJSONServer json_;
  Rendezvous pageReady_, restartWebServer_;
  app::ThemeEvent theme_;
  std::unique_ptr<WebView> wb_;
  std::map<std::string, Json> outcomes_;
  size_t expected_ = 0;
};

TEST_F(Bindings, PageCallsWithTheirTextsAndRecords) {
  RunPage({
      {"embedded", "HOST_EMBEDED_APP"},
      {"console", "console.hostlog('from', 'page', 1)"},
      {"send empty", "host_sendCommand(0, '')"},
      {"send no client", "host_sendCommand(3, '{}')"},
      {"name no client", "host_getProcessorName(0)"},
      {"set name empty", "host_setProcessorName(0, '')"},
      {"devices none", "host_getAllDevices()"},
      {"instances mismatch", "host_setUsedInstances(1, 2)"},
      {"instances wrong type", "host_setUsedInstances('two')"},
      {"instances refused", "host_setUsedInstances(0)"},
      {"elevated", "host_isElevated()"},
      {"addresses", "host_getAllIP()"},
      {"stats", "host_GetComputeStats().then(s => Object.keys(s).join(','))"},
      {"check update", "host_CheckUpdate(true)"},
      {"cancel update", "host_CancelUpdate(4)"},
      {"clean update", "host_CleanUpdate(4)"},
      {"close client empty", "host_closeClient(0)"},
      {"account", "host_updateLogInOut('nobody')"},
      {"parameters", "host_getAllParameters().then(p => Object.keys(p).join(','))"},
      {"theme", "host_setTheme('dark')"},
  });
  EXPECT_EQ(Ok("embedded"), true);
  EXPECT_EQ(Ok("console"), "undefined");  // like console.log
  EXPECT_EQ(Err("send empty"), "SendCommand Command can not be empty");
  EXPECT_EQ(Err("send no client"), "SendCommand Invalid instance index");
  EXPECT_EQ(Err("name no client"), "GetProcessorName Invalid instance index");
  EXPECT_EQ(Err("set name empty"), "SetProcessorName ProcessorName can not be empty");
  EXPECT_EQ(Ok("devices none"), nullptr);
  EXPECT_EQ(Err("instances mismatch"), "function arguments mismatch");
  // Only that some error came back is checked, not its text.
  EXPECT_NE(Err("instances wrong type"), "no error");
  EXPECT_EQ(Err("instances refused"), "Failed to configure the number of instances to use");
  // Only the Error field of the answer is checked; empty means the query itself worked.
  EXPECT_EQ(Ok("elevated").value("Error", "x"), "");
  EXPECT_EQ(Ok("addresses"), Json::parse(R"(["127.0.0.1","::1"])"));
  EXPECT_EQ(Ok("stats"), "Min,Avg,Dev,Max,Period,Total");
  // The window was built with an empty update endpoint, so check and cancel answer with
  // kMissingEndpoint while clean still succeeds.
  const std::string missing = update::kMissingEndpoint;
  EXPECT_EQ(Ok("check update"), Json::parse(R"({"Uint64":0,"Error":")" + missing + "\"}"));
  EXPECT_EQ(Ok("cancel update"), Json::parse(R"({"Bool":false,"Error":")" + missing + "\"}"));
  EXPECT_EQ(Ok("clean update"), Json::parse(R"({"Bool":true,"Error":""})"));
  EXPECT_EQ(Ok("close client empty"), nullptr);
  EXPECT_EQ(Err("account"), "account not found");
  EXPECT_EQ(Ok("parameters"), "Parameters,DeviceParameters,Error");
  // setTheme both stores the theme in the file configuration and hands it to theme_, whose Take
  // returns it.
  EXPECT_EQ(fileConfig_.UserParam.Theme, "dark");
  EXPECT_EQ(theme_.Take(), "dark");
}

TEST_F(Bindings, EventsFromOtherThreadsAndTheEventLog) {
  const std::string tricky = "He said \"stop\"\nback\\slash </script>";
  // Writes two event-log entries first. Only the one under config_.LogName is expected to reach
  // the page, as AddLog level 2 with its text trimmed.
  ASSERT_FALSE(eventlog::ReportEvent(eventLog_, {config_.LogName, eventlog::kTypeWarning, " " + tricky + " "}));
  ASSERT_FALSE(eventlog::ReportEvent(eventLog_, {"OtherSource", eventlog::kTypeError, "not ours"}));
  // The page's "fire" makes the window events come from another thread.
  std::thread poster;
  // poster is started inside the binding so the window's event methods run on a thread other than
  // the browser loop's. It is joined only after Run returns, because the page's reports need the
  // loop running.
  ASSERT_FALSE(wb_->Browser().Bind("fire", [&] {
    poster = std::thread([&] {
      wb_->ErrorStartDevice(tricky);
      wb_->Error("  plain  ");
      wb_->ServerWebStatus("listen tcp [::]:80: bind: permission denied", true);
      wb_->UpdateRouting();
    });
  }));
  // The page registers for events twice before firing, and its five handlers give the five reports
  // RunPage is told to wait for.
  const std::string page = R"js(
    document.ErrorStartDevice = t => report('start error', t);
    document.Error = t => report('error', t);
    document.ServerWebStatus = s => report('web status', s);
    document.UpdateRouting = () => report('routing', true);
    document.AddLog = (level, text) => report('log', {level, text});
    host_RegisterEvent().then(() => host_RegisterEvent()).then(() => fire());
  )js";
  RunPage({}, page, 5);
  // The thread must be joined before its object is destroyed, and joining also ensures all four
  // posts have finished before the checks.
  poster.join();
  EXPECT_EQ(outcomes_["start error"], tricky);
  EXPECT_EQ(outcomes_["error"], "plain");
  EXPECT_EQ(outcomes_["web status"],
            Json::parse(R"({"Message":"listen tcp [::]:80: bind: permission denied","IsError":true})"));
  EXPECT_EQ(outcomes_["routing"], true);
  EXPECT_EQ(outcomes_["log"], Json({{"level", 2}, {"text", tricky}}));
}

TEST_F(Bindings, PageReadyIsTakenOnceAndAReloadedPageDoesNotWait) {
  // The supervisor blocks on pageReady_ until the page's first host_webview_ready. The later
  // calls, including the chained one, must resolve with nobody waiting, or the page would never
  // report.
  std::thread supervisor([this] { pageReady_.Wait(); });
  RunPage({{"first", "host_webview_ready()"}, {"second", "host_webview_ready().then(() => host_webview_ready())"}});
  supervisor.join();
  EXPECT_EQ(Ok("first"), nullptr);
  EXPECT_EQ(Ok("second"), nullptr);
}

}  // namespace
}  // namespace mirlot::window
