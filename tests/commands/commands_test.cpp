/*
 * Tests the command client, mostly over a Script channel passed to NewCommandClient. The Script
 * records each request's text and replays queued answers, so tests can check the exact JSON sent
 * and how well-formed, error and malformed answers are decoded. A hook run inside a send lets one
 * test hold a call in flight while Close runs. PresetTime parsing is tested on its own and through
 * preset lists. The last test wraps an instance of the fake library with NewClient to check the
 * bytes it receives and that Close releases the library's client.
 */
#include "commands/command_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>

#include "library/instance.h"
#include "library/library.h"
#include "tests/fakes/fakes.h"

namespace {

using namespace mirlot::commands;
using mirlot::Error;
using mirlot::Result;

// Answers from a script, keeping every request: what the library cannot be made to
// send (error forms, malformed answers) comes from here.
class Script final : public Channel {
 public:
  // Shared by the test and the Script; the Script takes mu on every access, since a send may run
  // on another thread.
  struct Log {
    std::mutex mu;
    std::vector<std::string> requests;
    std::deque<Answer> answers;
    std::vector<std::string> events;  // "send", "close": the order of calls
    // Run in each send before the answer is taken, without mu held, so it may block.
    std::function<void()> during_send;
  };
  explicit Script(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  Result<Answer> ProcessJSONString(const std::string& request) override {
    // The hook is copied under the lock and called outside it. A waiting hook therefore does not
    // hold mu, and clearing during_send meanwhile does not affect this copy.
    std::function<void()> hook;
    {
      std::lock_guard lock(log_->mu);
      log_->requests.push_back(request);
      hook = log_->during_send;
    }
    if (hook) hook();
    std::lock_guard lock(log_->mu);
    log_->events.push_back("send");
    // With no answer queued, the reply is an empty object with save false.
    if (log_->answers.empty()) return Answer{"{}", false};
    Answer a = log_->answers.front();
    log_->answers.pop_front();
    return a;
  }
  void Close() override {
    std::lock_guard lock(log_->mu);
    log_->events.push_back("close");
  }

 private:
  std::shared_ptr<Log> log_;
};

struct Scripted {
  std::shared_ptr<Script::Log> log = std::make_shared<Script::Log>();
  std::shared_ptr<CommandClient> client = NewCommandClient(std::make_unique<Script>(log));
  // Queues an answer for the next send; answers are used in the order queued.
  void Answer(std::string text, bool save = false) { log->answers.push_back({std::move(text), save}); }
  std::string Last() { return log->requests.back(); }
};

TEST(CommandClientTest, RequestsOfEveryOperation) {
  Scripted s;
  Json value = {{"settings", {{"gain", 1}}}};
  // Only SavePreset is granted; its encoded form is the expected text in the last case.
  mirlot::perm::Access access{.SavePreset = true};
  // Each case pairs a call with the exact request text; a null request means the raw argument must
  // be sent unchanged.
  struct Case {
    const char* op;
    std::function<void()> call;
    const char* request;
  } cases[] = {
      {"Change", [&] { s.client->Change(&value); }, R"({"change":{"settings":{"gain":1}}})"},
      {"DeletePreset", [&] { s.client->DeletePreset("a<b>&c"); }, R"({"delete":"a\u003cb\u003e\u0026c"})"},
      {"ExportFactoryPreset", [&] { s.client->ExportFactoryPreset("f"); }, R"({"exportfactory":"f"})"},
      {"ExportPreset", [&] { s.client->ExportPreset("p"); }, R"({"export":"p"})"},
      {"Get", [&] { s.client->Get(&value); }, R"({"get":{"settings":{"gain":1}}})"},
      {"GetFactoryList", [&] { s.client->GetFactoryList(); }, R"({"get":{"factorylist":null}})"},
      {"GetInfo", [&] { s.client->GetInfo(); },
       R"({"_info":{"product":"","version":"","title":"","use_presets":false,"use_undoredo":false}})"},
      {"GetOnAirPresetInfo", [&] { s.client->GetOnAirPresetInfo(); }, R"({"get":{"presetinfo":null}})"},
      {"GetPresetList", [&] { s.client->GetPresetList(); }, R"({"get":{"presetlist":null}})"},
      {"GetProcessorName", [&] { s.client->GetProcessorName(); }, R"({"get":{"processorname":""}})"},
      {"GetStatus", [&] { s.client->GetStatus(); }, R"({"get":{"status":{"preset_changed":false,"version":""}}})"},
      {"ImportPreset", [&] { s.client->ImportPreset("n", R"({"x": [1, 2]})"); },
       R"({"import":{"preset":"n","content":{"x":[1,2]}}})"},
      {"LoadPreset", [&] { s.client->LoadPreset("Rock & Roll"); }, R"({"load":"Rock \u0026 Roll"})"},
      {"ProcessJSON", [&] { s.client->ProcessJSON(Json{{"b", 1}, {"a", "\xE2\x80\xA8"}}, nullptr); },
       R"({"b":1,"a":"\u2028"})"},
      {"ProcessJSONString", [&] { s.client->ProcessJSONString("raw <text>"); }, nullptr},
      {"SendCommand", [&] { s.client->SendCommand("raw"); }, nullptr},
      {"Set", [&] { s.client->Set(Json{{"settings", {{"gain", 2}}}}); }, R"({"set":{"settings":{"gain":2}}})"},
      {"SetProcessorName", [&] { s.client->SetProcessorName("Studio <1>"); },
       R"({"set":{"processorname":"Studio \u003c1\u003e"}})"},
      {"SetupAdmin", [&] { s.client->SetupAdmin(SetupAccount{"admin", "pw"}, true); },
       R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":"pw"},"setup_is_admin":true}}})"},
      {"SetupAdmin without account", [&] { s.client->SetupAdmin(std::nullopt, false); },
       R"({"_auth":{"init":{"setup_account":null,"setup_is_admin":false}}})"},
      {"SetupUnloggedAccess", [&] { s.client->SetupUnloggedAccess(access); },
       R"({"_auth":{"init":{"unlogged_access":"xvws"}}})"},
  };
  // All calls share one client and nothing is queued, so every answer is {} and only the request
  // text is checked.
  for (const auto& c : cases) {
    c.call();
    EXPECT_EQ(s.Last(), c.request ? std::string(c.request) + "\n" : std::string(c.op == std::string("SendCommand") ? "raw" : "raw <text>"))
        << c.op;
  }
}

TEST(CommandClientTest, ErrorAnswersInBothForms) {
  // An answer text and the error ErrorAnswer must find: nullopt when the answer is not an error,
  // empty when any error text will do.
  struct Case {
    const char* answer;
    std::optional<std::string> error;
  } cases[] = {
      {"  {  {\"ERROR\":{\"message\":\"bad preset\"}}", std::nullopt},  // not an object start then ERROR
      {"  {  \"ERROR\":{\"message\":\"bad preset\"}}", "bad preset"},
      {"{\"ERROR\":\"old style\"}", "old style"},
      {"\n\t{\"ERROR\":{\"command\":\"load\",\"message\":\"no such preset\"}}", "no such preset"},
      {"{\"ERROR\" :\"spaced\"}", std::nullopt},
      {"{\"error\":\"lower\"}", std::nullopt},
      {"{\"ERROR\":5}", "json: cannot unmarshal number into field ERROR of type struct"},
      {"{\"ERROR\":{\"message\":7}}", "json: cannot unmarshal number into field message of type string"},
      {"{\"ERROR\":", ""},  // not JSON: the parser's error
  };
  for (const auto& c : cases) {
    // An error answer starts, after optional whitespace, with an object whose first member is
    // exactly "ERROR" with the colon right after the quotes. Its value is a string or an object
    // with a message; any other value type gives an unmarshal error.
    auto e = ErrorAnswer(c.answer);
    if (!c.error) {
      EXPECT_FALSE(e.has_value()) << c.answer;
    } else {
      ASSERT_TRUE(e.has_value()) << c.answer;
      EXPECT_TRUE(*e) << c.answer;
      // An empty expectation accepts whatever text the parser reports for the truncated answer.
      if (!c.error->empty()) {
        EXPECT_EQ(e->Text(), *c.error) << c.answer;
      }
    }
  }
  Scripted s;
  s.Answer("  {  \"ERROR\":{\"message\":\"bad preset\"}}");
  // LoadPreset returns the error's text when the answer is in error form.
  EXPECT_EQ(s.client->LoadPreset("x"), "bad preset");
  s.Answer("{\"ERROR\" :{\"message\":\"bad preset\"}}");
  EXPECT_FALSE(s.client->LoadPreset("x")) << "a blank before the colon: an ordinary answer";
}

TEST(CommandClientTest, AnswersAreDecodedOrRefused) {
  Scripted s;
  // An empty answer is refused with "empty answer".
  s.Answer("");
  EXPECT_EQ(s.client->LoadPreset("x"), "empty answer");
  s.Answer(R"({"export":{"presets":{"other":{}}}})");
  // An export answer that lacks the requested preset name is reported as empty too.
  EXPECT_EQ(s.client->ExportPreset("p").error, "empty answer");
  s.Answer(R"({"exportfactory":{"presets":{"f":{"a":[1,2]}}}} trailing)");
  // Text after the JSON is ignored, and the preset's content comes back as JSON text.
  EXPECT_EQ(s.client->ExportFactoryPreset("f").value, R"({"a":[1,2]})");
  s.Answer(R"({"get":{}})");
  // A missing presetinfo and a null one both give "no preset info".
  EXPECT_EQ(s.client->GetOnAirPresetInfo().error, "no preset info");
  s.Answer(R"({"get":{"presetinfo":null}})");
  EXPECT_EQ(s.client->GetOnAirPresetInfo().error, "no preset info");
  s.Answer(R"({"get":{"processorname":"Studio A"}})", true);
  EXPECT_EQ(s.client->GetProcessorName().value, "Studio A");
  s.Answer(R"({"get":{"status":{"preset_changed":true,"version":"1.2"}}})");
  EXPECT_EQ(s.client->GetStatus().value, (Status{true, "1.2"}));
  s.Answer(R"({"get":{"status":{"preset_changed":"yes"}}})");
  // One member of the wrong type fails the whole status.
  EXPECT_FALSE(s.client->GetStatus());
  s.Answer(R"({"_info":{"product":"TORVIN.QZ","use_presets":true,"_modules_":["agc"],"_modules_infos_":{"agc":{"title":"AGC"}}}})");
  auto info = s.client->GetInfo();
  ASSERT_TRUE(info) << info.error.Text();
  EXPECT_EQ(info.value.product, "TORVIN.QZ");
  EXPECT_TRUE(info.value.use_presets);
  EXPECT_EQ(info.value.modules, std::vector<std::string>{"agc"});
  EXPECT_EQ(info.value.modules_infos.at("agc").title, "AGC");
  s.Answer(R"({"get":{"factorylist":[{"name":"f","displayname":"F","library":["a"],"tags":null}]}})");
  auto factory = s.client->GetFactoryList();
  ASSERT_TRUE(factory);
  // A null tags list decodes as empty.
  EXPECT_EQ(factory.value, (std::vector<FactoryDescr>{{"f", "F", {"a"}, {}}}));
  // Save flag and raw answers pass through.
  s.Answer(R"({"set":{"x":1}})", true);
  auto set = s.client->Set(Json{{"x", 1}});
  ASSERT_TRUE(set);
  // Set's value is the answer's save flag.
  EXPECT_TRUE(set.value);
  s.Answer("not json at all", true);
  auto raw = s.client->SendCommand("anything");
  ASSERT_TRUE(raw);
  // SendCommand does not parse: non-JSON text and its save flag come back as they were.
  EXPECT_EQ(raw.value.text, "not json at all");
  EXPECT_TRUE(raw.value.save);
  // Checked-only answers: JSON whose member of the request's name has another type fails.
  s.Answer(R"({"delete":5})");
  // The member named after the request must have the expected type. Extra members are ignored, but
  // text that is not JSON at all is an error.
  EXPECT_EQ(s.client->DeletePreset("p"), "json: cannot unmarshal number into field delete of type string");
  s.Answer(R"({"delete":"p","other":[1]})");
  EXPECT_FALSE(s.client->DeletePreset("p"));
  s.Answer("garbage");
  EXPECT_TRUE(s.client->DeletePreset("p"));
  s.Answer(R"({"import":"done"})");
  EXPECT_EQ(s.client->ImportPreset("n", "{}"), "json: cannot unmarshal string into field import of type struct");
  // Content that is not JSON makes ImportPreset fail.
  EXPECT_TRUE(s.client->ImportPreset("n", "{not json")) << "content must be JSON";
  // Get and Change take the answer's member.
  Json v = {{"processorname", ""}};
  s.Answer(R"({"get":{"processorname":"X"}})");
  ASSERT_FALSE(s.client->Get(&v));
  // Get replaces the pointed-to value with the answer's member.
  EXPECT_EQ(v, (Json{{"processorname", "X"}}));
  EXPECT_EQ(s.client->Get(nullptr), "get needs a pointer for answer");
  // Change fails a null pointer with the same check and message as Get.
  EXPECT_EQ(s.client->Change(nullptr), "get needs a pointer for answer");
}

TEST(PresetTimeTest, AcceptsRfc3339AndDateTimeAsUtc) {
  using namespace std::chrono;
  const auto t = sys_days(year(2024) / 3 / 7) + 9h + 5min + 1s;
  // Parse accepts RFC 3339 with Z or a numeric offset, and a space-separated form read as UTC;
  // 10:05:01+01:00 and 04:05:01-05:00 both equal 09:05:01Z. A fraction of .25 adds 250 ms.
  struct Case {
    const char* text;
    std::optional<sys_time<nanoseconds>> time;
  } cases[] = {
      {"2024-03-07T09:05:01Z", t},
      {"2024-03-07T10:05:01+01:00", t},
      {"2024-03-07T04:05:01-05:00", t},
      {"2024-03-07 09:05:01", t},
      {"2024-03-07T09:05:01.25Z", t + 250ms},
      {"07/03/2024", std::nullopt},
      {"2024-03-07T09:05:01", std::nullopt},
      {"2024-03-07 09:05:01Z", std::nullopt},
      {"2024-02-30T09:05:01Z", std::nullopt},
      {"2024-03-07T24:05:01Z", std::nullopt},
      {"2024-03-07T09:05:01+1:00", std::nullopt},
      {"2024-03-07T09:05:01.Z", std::nullopt},
      {"", std::nullopt},
  };
  // Rejected cases: a T form without a zone, the space form with Z, an impossible day, hour 24, a
  // one-digit offset hour, a fraction with no digits, and empty text.
  for (const auto& c : cases) {
    auto r = PresetTime::Parse(c.text);
    EXPECT_EQ(r.error.Ok(), c.time.has_value()) << c.text;
    if (c.time) {
      EXPECT_EQ(r.value.time, *c.time) << c.text;
    }
  }
  // String writes the time in the Z form, without a fraction for whole seconds.
  EXPECT_EQ(PresetTime{t}.String(), "2024-03-07T09:05:01Z");

  Scripted s;
  // List entries accept both time forms.
  s.Answer(R"({"get":{"presetlist":[{"name":"a","factory_name":"f","create":"2024-03-07 09:05:01","modify":"2024-03-07T10:05:01+01:00"}]}})");
  auto list = s.client->GetPresetList();
  ASSERT_TRUE(list) << list.error.Text();
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0].create.time, t);
  EXPECT_EQ(list.value[0].modify.time, t);
  // A bad create in any entry, including null or a number, fails the whole list.
  for (const char* bad : {R"("07/03/2024")", "null", "12"}) {
    s.Answer(std::string(R"({"get":{"presetlist":[{"name":"a","create":"2024-03-07 09:05:01"},{"name":"b","create":)") + bad +
             "}]}}");
    EXPECT_FALSE(s.client->GetPresetList()) << "the whole list fails: " << bad;
  }
}

TEST(CommandClientTest, CloseWaitsForTheCallInFlightAndThenAnswersFailed) {
  Scripted s;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // The hook signals that the send has started, then blocks until release, so the call stays in
  // flight.
  s.log->during_send = [&, released] {
    entered.set_value();
    released.wait();
  };
  auto call = std::async(std::launch::async, [&] { return s.client->SendCommand("slow"); });
  entered.get_future().wait();
  // Cleared so no later send blocks; the call in flight has already copied the hook.
  s.log->during_send = nullptr;
  // Close starts while the send is blocked; the event order checked below shows it reached the
  // channel only after the send ended.
  auto closer = std::async(std::launch::async, [&] { s.client->Close(); });
  release.set_value();
  closer.get();
  EXPECT_TRUE(call.get()) << "the call in flight finished";
  EXPECT_EQ(s.log->events, (std::vector<std::string>{"send", "close"}));
  // After Close, calls answer "failed" without reaching the channel, and ProcessJSONString returns
  // empty text.
  EXPECT_EQ(s.client->SendCommand("x").error, "failed");
  EXPECT_EQ(s.client->LoadPreset("x"), "failed");
  EXPECT_EQ(s.client->ProcessJSONString("x").text, "");
  s.client->Close();
  EXPECT_EQ(s.log->events.size(), 2u) << "a second Close does nothing";
}

TEST(CommandClientTest, NewClientOverTheLibrarysRawClient) {
  // Loads FakeLibrary("complete"); the parameters are closed once the instance has been created
  // from them.
  auto lib = mirlot::library::Load({"T", mirlot::test::FakeLibrary("complete"), "torvin_", "T"});
  ASSERT_TRUE(lib) << lib.error.Text();
  auto params = lib.value->NewParameters();
  ASSERT_TRUE(params);
  auto instance = lib.value->CreateInstance(*params.value, "/tmp", 0);
  params.value->Close();
  ASSERT_TRUE(instance) << instance.error.Text();
  auto client = NewClient(*instance.value);
  ASSERT_TRUE(client) << client.error.Text();
  // The fake answers "answer:" and the request: the exact bytes the library received.
  auto raw = client.value->SendCommand("flag=1");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw.value.text, "answer:flag=1");
  // The fake sets the save flag on this answer.
  EXPECT_TRUE(raw.value.save);
  // SetProcessorName does not decode its answer, so the non-JSON reply is no error, unlike
  // DeletePreset's "garbage" case above.
  ASSERT_FALSE(client.value->SetProcessorName("<A&B>")) << "not decoded";
  EXPECT_EQ(client.value->ProcessJSONString(R"({"x":1})").text, "answer:{\"x\":1}");
  EXPECT_FALSE(client.value->GetStatus()) << "an answer that is not JSON fails to decode";
  const std::string so = lib.value->GetLibraryPath();
  // The fake's record counts the clients the library has open: one while this client lives and
  // none after Close.
  EXPECT_EQ(mirlot::test::ReadFakeRecord(so).live_clients, 1);
  client.value->Close();
  EXPECT_EQ(mirlot::test::ReadFakeRecord(so).live_clients, 0);
  EXPECT_EQ(client.value->SendCommand("x").error, "failed");
  instance.value->Close();
}

}  // namespace
