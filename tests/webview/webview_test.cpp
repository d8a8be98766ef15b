// The browser wrapper on a real window: bound functions called from a real
// page, dispatch from other threads, dispatch after destroy.
#include "tests/webview/watchdog.h"
#include "webview/webview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/support.h"

namespace mirlot::webview {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

using test::Watchdog;

struct Record {
  std::string Name;
  int Count = 0;
  std::vector<std::string> Tags;
};
// Keys are written in the order Name, Count, Tags, which is the order that BoundFunctionsFromPage
// expects from JSON.stringify.
void to_json(Json& j, const Record& r) { j = Json{{"Name", r.Name}, {"Count", r.Count}, {"Tags", r.Tags}}; }

class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new window whose browser data goes under data_/browser, which
    // BrowserDataGoesToTheGivenFolder checks.
    auto w = NewWindow(false, nullptr, (data_.path() / "browser").string());
    ASSERT_TRUE(w) << w.error.Text();
    view_ = std::move(w.value);
    // The page reports each outcome here; the loop ends when all are in.
    ASSERT_FALSE(view_->Bind("report", [this](std::string key, Json outcome) {
      // Outcomes are stored by key, so a repeated key overwrites its entry and does not count
      // twice toward expected_.
      outcomes_[key] = outcome;
      if (outcomes_.size() == expected_) view_->Terminate();
    }));
  }

  // Loads a page that runs `calls` (name -> expression giving a promise or
  // value) and reports each outcome as {"ok": value} or {"err": reason}.
  void RunPage(const std::map<std::string, std::string>& calls, const std::string& extra = "") {
    std::string js;
    for (const auto& [name, expr] : calls) {
      // Promise.resolve().then turns a thrown error into a rejection and treats plain values and
      // promises alike. undefined is sent as the string 'undefined' because JSON cannot carry it.
      // Json(name).dump() turns each name into a quoted, escaped JS string.
      js += "Promise.resolve().then(() => " + expr + ").then(v => report(" + Json(name).dump() +
            ", {ok: v === undefined ? 'undefined' : v}), e => report(" + Json(name).dump() + ", {err: String(e)}));\n";
    }
    // Outcomes that are already in are counted too, so a second RunPage in the same test waits
    // only for its own new keys, provided they differ from earlier ones.
    expected_ = outcomes_.size() + calls.size();
    view_->SetHtml("<!doctype html><html><body><script>" + extra + js + "</script></body></html>");
    Watchdog dog(*view_, 30s);
    view_->Run();
    ASSERT_FALSE(dog.fired()) << "page did not report everything";
  }

  test::TempDir data_;
  std::unique_ptr<WebView> view_;
  std::map<std::string, Json> outcomes_;
  std::size_t expected_ = 0;
};

TEST_F(WebViewTest, BoundFunctionsFromPage) {
  // Covers every return shape: a value, void, Error alone, a value with an Error, Result, a
  // vector, a struct through to_json, a variadic Rest tail, a string that cannot be encoded, and
  // an exception.
  ASSERT_FALSE(view_->Bind("add", [](int a, int b) { return a + b; }));
  ASSERT_FALSE(view_->Bind("nothing", [] {}));
  ASSERT_FALSE(view_->Bind("errorOnly", [](bool fail) { return fail ? Error("bad thing") : Error(); }));
  ASSERT_FALSE(view_->Bind("valueError", [](bool fail) {
    return std::pair<int, Error>{7, fail ? Error("boom") : Error()};
  }));
  ASSERT_FALSE(view_->Bind("result", []() -> Result<std::string> { return std::string("fine"); }));
  ASSERT_FALSE(view_->Bind("list", [](int n) { return std::vector<int>(n, 1); }));
  ASSERT_FALSE(view_->Bind("record", [] { return Record{"mix", 2, {}}; }));
  ASSERT_FALSE(view_->Bind("join", [](std::string sep, Rest<int> rest) {
    std::string s;
    for (int v : rest.values) s += (s.empty() ? "" : sep) + std::to_string(v);
    return s;
  }));
  ASSERT_FALSE(view_->Bind("badText", [] { return std::string("\xff\xfe"); }));
  ASSERT_FALSE(view_->Bind("throws", []() -> int { throw std::runtime_error("thrown"); }));

  RunPage({
      {"add", "add(2, 3)"},
      {"add too few", "add(1)"},
      {"add too many", "add(1, 2, 3)"},
      {"add wrong type", "add('x', 1)"},
      {"nothing", "nothing()"},
      {"error set", "errorOnly(true)"},
      {"error empty", "errorOnly(false)"},
      {"value error set", "valueError(true)"},
      {"value error empty", "valueError(false)"},
      {"result", "result()"},
      {"empty list", "list(0)"},
      {"list", "list(2)"},
      {"record", "record().then(r => JSON.stringify(r))"},
      {"variadic", "join('-', 1, 2, 3)"},
      {"variadic fixed only", "join('-')"},
      {"variadic too few", "join()"},
      {"encoding failure", "badText()"},
      {"exception", "throws()"},
  });

  auto ok = [](Json v) { return Json{{"ok", v}}; };
  auto err = [](std::string e) { return Json{{"err", e}}; };
  EXPECT_EQ(outcomes_["add"], ok(5));
  // The argument count must match exactly. Rest<int> accepts zero or more trailing values but
  // still needs the fixed argument, as "variadic too few" shows.
  EXPECT_EQ(outcomes_["add too few"], err("function arguments mismatch"));
  EXPECT_EQ(outcomes_["add too many"], err("function arguments mismatch"));
  EXPECT_NE(outcomes_["add wrong type"]["err"].get<std::string>().find("type must be number"), std::string::npos)
      << outcomes_["add wrong type"];
  EXPECT_EQ(outcomes_["nothing"], ok(nullptr));
  EXPECT_EQ(outcomes_["error set"], err("bad thing"));
  EXPECT_EQ(outcomes_["error empty"], ok(nullptr));
  EXPECT_EQ(outcomes_["value error set"], err("boom"));
  EXPECT_EQ(outcomes_["value error empty"], ok(7));
  EXPECT_EQ(outcomes_["result"], ok("fine"));
  // An empty vector arrives as null, not [].
  EXPECT_EQ(outcomes_["empty list"], ok(nullptr));
  EXPECT_EQ(outcomes_["list"], ok(Json::array({1, 1})));
  EXPECT_EQ(outcomes_["record"], ok(R"({"Name":"mix","Count":2,"Tags":[]})"));
  EXPECT_EQ(outcomes_["variadic"], ok("1-2-3"));
  EXPECT_EQ(outcomes_["variadic fixed only"], ok(""));
  EXPECT_EQ(outcomes_["variadic too few"], err("function arguments mismatch"));
  EXPECT_NE(outcomes_["encoding failure"]["err"].get<std::string>().find("UTF-8"), std::string::npos)
      << outcomes_["encoding failure"];
  EXPECT_EQ(outcomes_["exception"], err("thrown"));
}

TEST_F(WebViewTest, InitScriptsAndBindingsSurvivePageLoads) {
  view_->Init("window.initRan = (window.initRan || 0) + 1;");
  ASSERT_FALSE(view_->Bind("twice", [](int v) { return 2 * v; }));
  // The binding is made once and still works after the second SetHtml. initRan is 1 after each
  // load because every load starts with a new window state.
  RunPage({{"first", "twice(1)"}, {"init first", "window.initRan"}});
  RunPage({{"second", "twice(2)"}, {"init second", "window.initRan"}});
  EXPECT_EQ(outcomes_["first"]["ok"], 2);
  EXPECT_EQ(outcomes_["second"]["ok"], 4);
  // Each load runs the script once, before the page's own.
  EXPECT_EQ(outcomes_["init first"]["ok"], 1);
  EXPECT_EQ(outcomes_["init second"]["ok"], 1);
}

TEST_F(WebViewTest, EvalRunsInThePageAndTitleIsSet) {
  view_->SetTitle("Station");
  // The page binds nothing itself; Eval reports once it is loaded.
  ASSERT_FALSE(view_->Bind("loaded", [this] { view_->Eval("report('eval', {ok: document.title || 'no title'})"); }));
  expected_ = 1;
  view_->SetHtml("<!doctype html><title>Page</title><script>loaded()</script>");
  Watchdog dog(*view_, 30s);
  view_->Run();
  ASSERT_FALSE(dog.fired());
  EXPECT_EQ(outcomes_["eval"]["ok"], "Page");
}

TEST_F(WebViewTest, NavigateLoadsAnAddress) {
  fs::path page = data_.path() / "page.html";
  std::ofstream(page) << "<!doctype html><script>report('navigated', {ok: location.protocol})</script>";
  expected_ = 1;
  view_->Navigate("file://" + page.string());
  Watchdog dog(*view_, 30s);
  view_->Run();
  ASSERT_FALSE(dog.fired());
  EXPECT_EQ(outcomes_["navigated"]["ok"], "file:");
}

TEST_F(WebViewTest, DispatchFromSeveralThreadsRunsEachOnceOnTheWindowThread) {
  // All 1000 callbacks (4 x 250) are queued before Run starts, because the threads are joined
  // first. Each callback runs on the thread that calls Run, so the plain counters need no locking.
  // The last callback ends the loop.
  constexpr int kThreads = 4, kEach = 250;
  const auto window_thread = std::this_thread::get_id();
  std::vector<int> runs(kThreads * kEach);
  int total = 0;
  bool off_thread = false, out_of_order = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        view_->Dispatch([&, n = t * kEach + i] {
          off_thread |= std::this_thread::get_id() != window_thread;
          // n % kEach != 0 skips the first callback of each thread, which has no predecessor in
          // that thread's sequence.
          out_of_order |= n % kEach != 0 && runs[n - 1] == 0;  // one thread's come in its order
          ++runs[n];
          if (++total == kThreads * kEach) view_->Terminate();
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  Watchdog dog(*view_, 30s);
  view_->Run();
  ASSERT_FALSE(dog.fired());
  EXPECT_FALSE(off_thread);
  EXPECT_FALSE(out_of_order);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), kThreads * kEach);
}

TEST_F(WebViewTest, DispatchAfterDestroyIsDropped) {
  bool ran = false;
  // Neither callback may run: the first is still queued when the window is destroyed, and the
  // second is queued afterwards.
  view_->Dispatch([&] { ran = true; });  // waiting when the window goes
  view_->Destroy();
  view_->Dispatch([&] { ran = true; });  // after it went
  EXPECT_EQ(view_->Window(), nullptr);
  view_->Destroy();  // a second Destroy does nothing

  // Another window's loop gives the dropped ones every chance to run.
  auto other = NewWindow(false, nullptr, (data_.path() / "other").string());
  ASSERT_TRUE(other) << other.error.Text();
  // The other window's loop runs its own dispatch, which ends the loop, so ran stays false only if
  // both earlier callbacks were dropped.
  other.value->Dispatch([&] { other.value->Terminate(); });
  other.value->Run();
  EXPECT_FALSE(ran);
}

bool HasFiles(const std::filesystem::path& dir) {
  // True only for a folder that exists and holds at least one entry.
  return std::filesystem::exists(dir) && !std::filesystem::is_empty(dir);
}

TEST_F(WebViewTest, BrowserDataGoesToTheGivenFolder) {
  // Destroy comes before the check.
  RunPage({{"loaded", "1"}});
  view_->Destroy();
  EXPECT_TRUE(HasFiles(data_.path() / "browser"));
}

// Without a folder given, the environment names it when it is short enough;
// otherwise the per-user configuration folder holds it.
TEST(WebViewDataFolder, FromTheEnvironment) {
  // The test reruns its own binary with this variable set. The child opens a window with no folder
  // given, runs one turn of the loop and closes the window.
  if (std::getenv("MIRLOT_WEBVIEW_DATA_CHILD")) {
    auto w = NewWindow(false, nullptr);
    ASSERT_TRUE(w) << w.error.Text();
    w.value->Dispatch([&] { w.value->Terminate(); });
    w.value->Run();
    w.value->Destroy();
    return;
  }
  test::TempDir dir;
  struct Case {
    std::string folder;  // under dir
    bool used;
  };
  // 259 UTF-16 units fit, 260 do not; "\xc3\xa9" is one unit in two bytes.
  const std::string base = dir.path().string() + "/";
  // The name grows from base.size() up to `units`, and every 64th unit is a "/". This gives a long
  // path made of short parts.
  auto name = [&](std::size_t units, const std::string& unit) {
    std::string n;
    for (std::size_t count = base.size(); count < units; ++count)
      n += (count % 64 == 63) ? std::string("/") : unit;  // no part longer than a file name may be
    return n;
  };
  const Case cases[] = {{"env", true}, {name(259, "\xc3\xa9"), true}, {name(260, "e"), false}};
  for (const Case& c : cases) {
    fs::path config = dir.path() / "config";
    auto r = test::RunProcess({(test::TestBinDir() / "webview_test").string(),
                               "--gtest_filter=WebViewDataFolder.FromTheEnvironment"},
                              {"MIRLOT_WEBVIEW_DATA_CHILD=1", "WEBVIEW2_DATA_FOLDER=" + base + c.folder,
                               "XDG_CONFIG_HOME=" + config.string()});
    // Exactly one of the two places must receive the browser files: the environment folder when it
    // is used, otherwise config/webview_test. The config folder is removed after each case.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(HasFiles(base + c.folder), c.used) << c.folder.size();
    EXPECT_EQ(HasFiles(config / "webview_test"), !c.used) << c.folder.size();
    fs::remove_all(config);
  }
}

TEST_F(WebViewTest, BoundFunctionMayDestroyTheWindow) {
  // Destroy inside a bound call ends Run, which returns with the window gone.
  ASSERT_FALSE(view_->Bind("quit", [this] {
    view_->Destroy();
    return 1;
  }));
  view_->SetHtml("<script>quit()</script>");
  Watchdog dog(*view_, 30s);
  view_->Run();  // the window's end ends the loop
  EXPECT_FALSE(dog.fired());
  EXPECT_EQ(view_->Window(), nullptr);
}

TEST_F(WebViewTest, TerminateBeforeRunReturnsAtOnce) {
  // A Terminate issued before Run makes Run return at once.
  view_->Terminate();
  view_->Run();  // would hang otherwise; ctest's timeout is the watchdog here
  SUCCEED();
}

TEST(WebViewNoDisplay, CreateFailsWithoutDisplay) {
  if (std::getenv("MIRLOT_WEBVIEW_NO_DISPLAY_CHILD")) {
    auto w = NewWindow(false, nullptr, test::TempDir().path().string());
    ASSERT_FALSE(w);
    std::printf("%s\n", w.error.Text().c_str());
    return;
  }
  // The child sees empty DISPLAY and WAYLAND_DISPLAY, so window creation fails there. The child
  // prints the error text for the parent to check.
  auto r = test::RunProcess({(test::TestBinDir() / "webview_test").string(),
                             "--gtest_filter=WebViewNoDisplay.CreateFailsWithoutDisplay"},
                            {"MIRLOT_WEBVIEW_NO_DISPLAY_CHILD=1", "DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("can not open display"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace mirlot::webview
