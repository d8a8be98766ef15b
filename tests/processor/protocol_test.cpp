// The JSON protocol as the host's command client speaks it, through the C
// interface: every command, errors, presets and state files.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/processor/torvin_lib.h"
#include "tests/support/support.h"

using namespace mirlot::test;
using Json = nlohmann::ordered_json;

namespace {

// Sends the request as one newline-terminated line and parses the answer with exceptions off, so
// an answer that is not JSON becomes a discarded value and fails the expectation with the raw text
// shown; `save` receives the flag the library reports for the request.
Json Ask(Proc& p, const Json& request, int* save = nullptr) {
  const std::string a = p.Json(request.dump() + "\n", save);
  Json j = Json::parse(a, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << a;
  return j;
}

// The ASSERT only leaves this helper, so the calling test carries on after an answer without
// "ERROR"; the two field checks run only when the key is present.
void ExpectError(const Json& answer, const std::string& command, const std::string& message) {
  ASSERT_TRUE(answer.contains("ERROR")) << answer.dump();
  EXPECT_EQ(answer["ERROR"]["command"], command) << answer.dump();
  EXPECT_EQ(answer["ERROR"]["message"], message) << answer.dump();
}

// Accepts only a UTC timestamp to the second with a trailing Z, in the form YYYY-MM-DDTHH:MM:SSZ;
// a non-string value fails before the regex runs.
bool IsTime(const Json& j) {
  return j.is_string() && std::regex_match(j.get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
}

class Protocol : public ::testing::Test {
 protected:
  // Fails every test up front when the library did not load or an export is missing, printing the
  // names of the missing exports.
  void SetUp() override { ASSERT_TRUE(Lib().ok) << Lib().missing; }
  // A fresh directory for each test, used as the instance's storage, so presets and state files
  // never leak between tests.
  TempDir dir;
};

// Every path of the product's variable document, null leaves filled.
TEST_F(Protocol, GetFillsTheVariableDocument) {
  Proc p(256, dir.path().string());
  // Only leaves set to null are asked for; `get` answers the same shape with each leaf filled in.
  const Json doc = Json::parse(R"({"processorname":null,"settings":{"general":{"operate":null}},"presetlist":null,
    "presetinfo":{"name":null},"preset":{"agc":{"on":null},"bandprocess":{"on":null}},"status":{"preset_changed":null},
    "vu":{"in":{"vu":{"pk":null,"hold":null,"vu":null}},"agc":{"gated":null,"gain":{"pk":null,"hold":null}},
    "agcwide":{"gated":null,"gain":{"pk":null,"hold":null}},"bandprocess":{"gated":null,"gain":{"pk":null,"hold":null}},
    "limiter":{"gain":{"pk":null,"hold":null}},"out":{"vu":{"pk":null,"hold":null,"vu":null}},
    "setup":{"show_agcwide":null,"show_2bagc":null}}})");
  const Json g = Ask(p, {{"get", doc}})["get"];
  EXPECT_TRUE(g["processorname"].is_string());
  EXPECT_EQ(g["settings"]["general"]["operate"], true);
  EXPECT_TRUE(g["presetlist"].is_array());
  EXPECT_EQ(g["presetinfo"]["name"], "Pop");
  EXPECT_TRUE(g["preset"]["agc"]["on"].is_boolean());
  EXPECT_EQ(g["status"]["preset_changed"], false);
  // These counts pin the length of each meter array: two entries for in, agc and out, one for
  // agcwide and six for bandprocess.
  EXPECT_EQ(g["vu"]["in"]["vu"]["pk"].size(), 2u);
  EXPECT_EQ(g["vu"]["agc"]["gain"]["pk"].size(), 2u);
  EXPECT_EQ(g["vu"]["agcwide"]["gain"]["hold"].size(), 1u);
  EXPECT_EQ(g["vu"]["bandprocess"]["gain"]["pk"].size(), 6u);
  EXPECT_TRUE(g["vu"]["bandprocess"]["gated"].is_boolean());
  // The two setup flags are always opposite, so exactly one AGC view is shown.
  EXPECT_EQ(g["vu"]["setup"]["show_2bagc"], !g["vu"]["setup"]["show_agcwide"].get<bool>());
  EXPECT_EQ(g["vu"]["out"]["vu"]["vu"].size(), 2u);
  // The command client's typed reads.
  EXPECT_EQ(Ask(p, {{"get", {{"processorname", ""}}}})["get"]["processorname"], "Torvin.QZ");
  const Json status = Ask(p, {{"get", {{"status", {{"preset_changed", false}, {"version", ""}}}}}})["get"]["status"];
  EXPECT_EQ(status["version"], Lib().GetVersion());
  // `_info` is a separate command from `get`, and it answers under its own key.
  const Json info = Ask(p, {{"_info", {{"product", ""}, {"version", ""}, {"title", ""}, {"use_presets", false}}}});
  EXPECT_EQ(info["_info"]["product"], "TORVIN.QZ");
  EXPECT_EQ(info["_info"]["use_presets"], true);
}

TEST_F(Protocol, ChangeAnswersWhatChangedSinceTheClientsLastChange) {
  Proc p(256, dir.path().string());
  const Json req = {{"change", {{"processorname", nullptr}, {"settings", nullptr}}}};
  const Json first = Ask(p, req)["change"];
  EXPECT_TRUE(first.contains("processorname"));
  EXPECT_TRUE(first.contains("settings"));
  // A second identical `change` answers an empty object, because nothing has changed since this
  // client's last `change`.
  EXPECT_EQ(Ask(p, req)["change"], Json::object());
  Ask(p, {{"set", {{"settings", {{"general", {{"operate", false}}}}}}}});
  // After a `set`, only the leaf that actually changed is reported, not the whole `settings`
  // subtree.
  EXPECT_EQ(Ask(p, req)["change"], Json::parse(R"({"settings":{"general":{"operate":false}}})"));
}

TEST_F(Protocol, SetChecksEverythingBeforeChangingAnything) {
  Proc p(256, dir.path().string());
  int save = 0;
  // A successful `set` that touches the preset raises the save flag to 1.
  const Json ok = Ask(p, {{"set", {{"processorname", "Studio A"}, {"preset", {{"limiter", {{"ceiling", -2.0}}}}}}}}, &save);
  EXPECT_EQ(save, 1);
  EXPECT_EQ(ok["set"]["processorname"], "Studio A");
  EXPECT_EQ(ok["set"]["preset"]["limiter"]["ceiling"], -2.0);
  EXPECT_EQ(Ask(p, {{"get", {{"status", nullptr}}}})["get"]["status"]["preset_changed"], true);
  struct Bad {
    const char* request;
    const char* message;
  } bad[] = {
      {R"({"set":{"processorname":"X","preset":{"limiter":{"ceiling":3}}}})", "invalid value for \"preset.limiter.ceiling\""},
      {R"({"set":{"processorname":"X","preset":{"agc":{"on":1}}}})", "invalid value for \"preset.agc.on\""},
      {R"({"set":{"processorname":"X","preset":{"nothing":{"here":1}}}})", "unknown variable \"preset.nothing.here\""},
      {R"({"set":{"processorname":"X","vu":{"in":null}}})", "read-only variable \"vu\""},
      {R"({"set":{"processorname":"X","settings":{"general":{"operate":"no"}}}})", "invalid value for \"settings.general.operate\""},
      {R"({"set":{"processorname":7}})", "invalid value for \"processorname\""},
      {R"({"set":{"bogus":1}})", "unknown variable \"bogus\""},
  };
  for (const Bad& b : bad) {
    // Reset before each request, so a stale 1 from the last success cannot hide a rejected set
    // that raised the flag.
    save = 0;
    ExpectError(Ask(p, Json::parse(b.request), &save), "set", b.message);
    EXPECT_EQ(save, 0) << b.request;
  }
  EXPECT_EQ(Ask(p, {{"get", {{"processorname", ""}}}})["get"]["processorname"], "Studio A");
  // Switching one AGC on switches the other off.
  Ask(p, {{"set", {{"preset", {{"agcwide", {{"on", true}}}}}}}});
  const Json g = Ask(p, Json::parse(R"({"get":{"preset":{"agc":{"on":null},"agcwide":{"on":null}},"vu":{"setup":null}}})"))["get"];
  EXPECT_EQ(g["preset"]["agc"]["on"], false);
  EXPECT_EQ(g["preset"]["agcwide"]["on"], true);
  EXPECT_EQ(g["vu"]["setup"]["show_agcwide"], true);
}

TEST_F(Protocol, PresetsLoadSaveExportImportDelete) {
  Proc p(256, dir.path().string());
  const Json factory = Ask(p, {{"get", {{"factorylist", nullptr}}}})["get"]["factorylist"];
  // The factory presets are always present and include at least the six that are loaded or
  // exported by name below.
  ASSERT_GE(factory.size(), 6u);
  for (const Json& f : factory) {
    EXPECT_TRUE(f["name"].is_string() && f["displayname"].is_string());
    EXPECT_TRUE(f["library"].is_array() && f["tags"].is_array());
  }
  int save = 0;
  EXPECT_EQ(Ask(p, {{"load", "Speech"}}, &save)["load"], "Speech");
  EXPECT_EQ(save, 1);
  const Json info = Ask(p, {{"get", {{"presetinfo", nullptr}}}})["get"]["presetinfo"];
  EXPECT_EQ(info["name"], "Speech");
  EXPECT_TRUE(IsTime(info["create"]) && IsTime(info["modify"]));

  Ask(p, {{"set", {{"preset", {{"bandprocess", {{"lo", {{"ratio", 5.0}}}}}}}}}});
  // The name contains markup and quote characters to show that a preset name is stored and echoed
  // back verbatim.
  EXPECT_EQ(Ask(p, {{"save", "Morning <show> & \"news\""}})["save"], "Morning <show> & \"news\"");
  const Json list = Ask(p, {{"get", {{"presetlist", nullptr}}}})["get"]["presetlist"];
  // The list holds only user presets, so it has just the one saved here, and `factory_name`
  // records that it was based on Speech.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Morning <show> & \"news\"");
  EXPECT_EQ(list[0]["factory_name"], "Speech");
  EXPECT_TRUE(IsTime(list[0]["create"]));
  // Saving clears the unsaved-changes flag that the ratio edit had set.
  EXPECT_EQ(Ask(p, {{"get", {{"status", nullptr}}}})["get"]["status"]["preset_changed"], false);

  const Json exported = Ask(p, {{"export", "Morning <show> & \"news\""}})["export"]["presets"];
  const Json content = exported["Morning <show> & \"news\""];
  EXPECT_EQ(content["preset"]["bandprocess"]["lo"]["ratio"], 5.0);
  EXPECT_EQ(Ask(p, {{"exportfactory", "Rock"}})["exportfactory"]["presets"]["Rock"]["name"], "Rock");
  // An empty name exports every factory preset, so the count matches the factory list.
  EXPECT_EQ(Ask(p, {{"exportfactory", ""}})["exportfactory"]["presets"].size(), factory.size());

  // `content` may be given as a JSON object or, on the next line, as that object serialized to a
  // string.
  EXPECT_FALSE(Ask(p, {{"import", {{"preset", "Copy"}, {"content", content}}}}).contains("ERROR"));
  EXPECT_FALSE(Ask(p, {{"import", {{"preset", "Text"}, {"content", content.dump()}}}}).contains("ERROR"));
  // Imports go through the same value checks as `set`, with "invalid preset: " put in front of the
  // message, and nothing is stored.
  ExpectError(Ask(p, {{"import", {{"preset", "Bad"}, {"content", {{"preset", {{"limiter", {{"ceiling", 9}}}}}}}}}}),
              "import", "invalid preset: invalid value for \"preset.limiter.ceiling\"");
  // The three presets are the saved one, Copy and Text; the rejected Bad import is not among them.
  EXPECT_EQ(Ask(p, {{"get", {{"presetlist", nullptr}}}})["get"]["presetlist"].size(), 3u);
  Ask(p, {{"load", "Copy"}});
  EXPECT_EQ(Ask(p, Json::parse(R"({"get":{"preset":{"bandprocess":{"lo":{"ratio":null}}}}})"))["get"]["preset"]["bandprocess"]["lo"]["ratio"], 5.0);

  // Deleting answers the name; doing it again reports the preset as not found.
  EXPECT_EQ(Ask(p, {{"delete", "Copy"}})["delete"], "Copy");
  ExpectError(Ask(p, {{"delete", "Copy"}}), "delete", "preset not found");
  ExpectError(Ask(p, {{"load", "Nope"}}), "load", "preset not found");
  ExpectError(Ask(p, {{"export", "Nope"}}), "export", "preset not found");
  // An empty name and a non-string value are both rejected as an invalid name.
  ExpectError(Ask(p, {{"save", ""}}), "save", "invalid preset name");
  ExpectError(Ask(p, {{"save", 12}}), "save", "invalid preset name");
}

TEST_F(Protocol, MalformedRequestsAnswerErrors) {
  Proc p(256, dir.path().string());
  struct Case {
    std::string request, command, message;
  } cases[] = {
      {"", "", "invalid JSON"},
      {"{", "", "invalid JSON"},
      {"[1,2]", "", "invalid request"},
      {R"({"get":null,"set":null})", "", "invalid request"},
      {R"({"fly":true})", "fly", "unknown command"},
      {R"({"get":{"nothing":null}})", "get", "unknown variable \"nothing\""},
      {R"({"get":{"processorname":{"deeper":null}}})", "get", "unknown variable \"processorname.deeper\""},
      {R"({"get":"x"})", "get", "invalid request"},
      {std::string(100, '[') + std::string(100, ']'), "", "request nested too deeply"},
      {"{\"load\":\"\xff\xfe\"}", "", "invalid JSON"},
  };
  // Uses the raw text path instead of Ask, so malformed text reaches the library unchanged. The
  // command is reported as empty when it cannot be found: text that does not parse, a non-object,
  // two commands at once, too-deep nesting (100 brackets) or invalid UTF-8 bytes.
  for (const Case& c : cases) ExpectError(Json::parse(p.Json(c.request)), c.command, c.message);
}

TEST_F(Protocol, StateIsSavedAtomicallyUnderASafeNameAndRestored) {
  {
    // The state name contains "../" and a slash, yet the file must end up directly in the storage
    // folder under a flattened name.
    Proc p(256, dir.path().string(), "../dev/Card 1.json");
    Ask(p, {{"set", {{"processorname", "Saved name"}, {"settings", {{"general", {{"operate", false}}}}}}}});
    Ask(p, {{"load", "Heavy"}});
    // Saving succeeds with 0; the closing brace then destroys the instance before the folder is
    // listed.
    EXPECT_EQ(Lib().SaveState(p.handle()), 0);
  }
  std::vector<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().filename().string());
  // Exactly one file remains, so no temporary file is left behind and nothing is written outside
  // the folder.
  EXPECT_EQ(files, std::vector<std::string>{"_dev_Card 1.json"});
  // A new instance given the same state name restores the name, the settings and the loaded
  // preset.
  Proc again(256, dir.path().string(), "../dev/Card 1.json");
  const Json g = Ask(again, Json::parse(R"({"get":{"processorname":null,"settings":null,"presetinfo":null}})"))["get"];
  EXPECT_EQ(g["processorname"], "Saved name");
  EXPECT_EQ(g["settings"]["general"]["operate"], false);
  EXPECT_EQ(g["presetinfo"]["name"], "Heavy");
  Proc nameless(256, dir.path().string());
  // Without a state file name there is nowhere to save, and SaveState answers a negative value.
  EXPECT_LT(Lib().SaveState(nameless.handle()), 0);
}

TEST_F(Protocol, ParametersMetadataAndUpdateLoop) {
  const auto& L = Lib();
  void* params = L.NewParameters();
  L.SetParameter(params, "STATE_FILENAME", "x.json");
  char* v = L.GetParameter(params, "STATE_FILENAME");
  EXPECT_STREQ(v, "x.json");
  L.FreeParameterValue(v);
  // A parameter that was never set reads as null.
  EXPECT_EQ(L.GetParameter(params, "FILE_MODE"), nullptr);
  void* bus = L.NewBus();
  L.SetInstanceBus(params, bus);
  // InitProcess2 takes no chunk size; the instance defaults to 256 frames, as the next check
  // shows.
  void* inst = L.InitProcess2(dir.path().c_str(), params);
  L.FreeParameters(params);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(L.GetProcessChunkFrames(inst), 256u);

  // A stop requested before the loop runs is kept.
  L.StopUpdateThread(inst);
  L.StartUpdateThread(inst, 0);  // returns at once
  EXPECT_EQ(L.WaitUpdateThreadReady(inst, 0), 0);

  L.SetMetadata(inst, "title", "Song");
  // The keys come back as a null-terminated array that must be released with FreeMetadataInfos.
  char** keys = L.GetMetadataInfos(inst);
  ASSERT_NE(keys, nullptr);
  EXPECT_STREQ(keys[0], "title");
  EXPECT_EQ(keys[1], nullptr);
  L.FreeMetadataInfos(keys);
  EXPECT_EQ(L.TerminateProcess(inst), 0);
  L.ExitProcess(inst);
  // The bus is freed only after the instance that used it has exited.
  L.FreeBus(bus);
}

// Presets in the host's storage, through the callbacks.
struct HostStorage {
  // Maps each UTF-16 preset name to its content; std::map keeps the names sorted, so the list
  // callback returns them in order.
  std::map<std::u16string, std::string> presets;
};

TEST_F(Protocol, PresetsInTheHostsStorage) {
  const auto& L = Lib();
  HostStorage store;
  void* params = L.NewParameters();
  L.SetPresetManager(
      params,
      [](const char16_t* n, void* c) -> char* {
        auto& m = static_cast<HostStorage*>(c)->presets;
        auto it = m.find(n);
        return it == m.end() ? nullptr : strdup(it->second.c_str());
      },
      [](char* s) { free(s); },
      [](const char16_t* n, const char* content, void* c) {
        static_cast<HostStorage*>(c)->presets[n] = content;
        return 0;
      },
      [](const char16_t* n, void* c) { return static_cast<HostStorage*>(c)->presets.count(n) ? 0 : -1; },
      [](void* c) {
        auto& m = static_cast<HostStorage*>(c)->presets;
        auto** list = static_cast<char16_t**>(calloc(m.size() + 1, sizeof(char16_t*)));
        size_t i = 0;
        for (auto& [name, content] : m) {
          list[i] = static_cast<char16_t*>(calloc(name.size() + 1, sizeof(char16_t)));
          std::copy(name.begin(), name.end(), list[i++]);
        }
        return list;
      },
      [](char16_t** list) {
        for (char16_t** p = list; *p; ++p) free(*p);
        free(list);
      },
      [](const char16_t* n, void* c) { return static_cast<HostStorage*>(c)->presets.erase(n) ? 0 : -1; },
      [](const char16_t*, const char16_t*, void*) { return -1; }, 1, &store);
  void* inst = L.InitProcess2(dir.path().c_str(), params);
  L.FreeParameters(params);
  void* client = L.NewClient(inst);
  auto ask = [&](const std::string& r) {
    // Passes a null save pointer, and each answer is freed right after parsing.
    char* a = L.ProcessJson(client, r.c_str(), nullptr);
    Json j = Json::parse(a);
    L.FreeJsonAnswer(a);
    return j;
  };
  ask(R"({"save":"Ünïcode ✓"})");
  ASSERT_EQ(store.presets.size(), 1u);
  // A non-ASCII name arrives in the host's store as the matching UTF-16 string.
  EXPECT_EQ(store.presets.begin()->first, u"Ünïcode ✓");
  EXPECT_EQ(ask(R"({"get":{"presetlist":null}})")["get"]["presetlist"][0]["name"], "Ünïcode ✓");
  // Telling the instance that the stored preset changed marks the current preset as changed.
  L.PresetManager_InformChange(inst, u"Ünïcode ✓", 0);
  EXPECT_EQ(ask(R"({"get":{"status":null}})")["get"]["status"]["preset_changed"], true);
  EXPECT_EQ(ask(R"({"delete":"Ünïcode ✓"})")["delete"], "Ünïcode ✓");
  EXPECT_TRUE(store.presets.empty());
  // With a preset manager set, no presets folder is created in the storage directory.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "presets"));
  L.DeleteClient(client);
  L.ExitProcess(inst);
}

}  // namespace
