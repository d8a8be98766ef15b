// Access rights of the library's own clients and hostile requests, on the
// instance directly (the web server's visitors are such clients).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "processor/instance.h"
#include "processor/log.h"
#include "tests/support/support.h"

using namespace mirlot::torvin;

namespace {

TEST(Rights, LettersAndImpliedRights) {
  const std::pair<const char*, const char*> cases[] = {
      {"S", "SAxvwsp"}, {"s", "xvws"}, {"w", "xvw"}, {"x", "x"}, {"v", "v"},
      {"p", "p"},       {"A-", "-"},   {"xx?z", "x"}, {"", ""},
  };
  // Rights::Parse follows the same implication rule as perm::Access; the table matches its cases.
  for (auto [in, out] : cases) EXPECT_EQ(Rights::Parse(in).Text(), out) << in;
}

// Each test gets a fresh instance whose state file lives in its own temporary directory. The two
// sessions differ only in their first field, and host sessions are the ones the tests find never
// restricted.
struct Fixture : ::testing::Test {
  mirlot::test::TempDir dir;
  std::shared_ptr<Instance> inst = Instance::Create({dir.path(), "state.json", std::make_shared<std::mutex>(), {}, 256});
  Session host{true, false, {}}, visitor{false, false, {}};

  Json Ask(Session& s, const std::string& request) {
    // Parsing with exceptions off (third argument false) yields a discarded value instead of
    // throwing, so a non-JSON answer fails the expectation instead of aborting the test.
    Json j = Json::parse(inst->Handle(s, request).text, nullptr, false);
    EXPECT_FALSE(j.is_discarded());
    return j;
  }
  bool Denied(Session& s, const std::string& request) {
    const Json j = Ask(s, request);
    // Only the "access denied" message counts; any other error reads as not denied.
    return j.contains("ERROR") && j["ERROR"]["message"] == "access denied";
  }
};

TEST_F(Fixture, VisitorsHaveEveryRightUntilAccessIsSetUp) {
  // Before any access setup a visitor may rename and even set unlogged access; once that is "v", a
  // rename is refused.
  EXPECT_FALSE(Denied(visitor, R"({"set":{"processorname":"Open"}})"));
  EXPECT_FALSE(Denied(visitor, R"({"_auth":{"init":{"unlogged_access":"v"}}})"));
  EXPECT_TRUE(Denied(visitor, R"({"set":{"processorname":"Closed"}})"));
}

TEST_F(Fixture, UnloggedVisitorsGetTheirRightsAndTheAdministratorAll) {
  std::vector<std::string> lines;
  // The callback is a captureless lambda (a plain function pointer), so it reaches the vector
  // through this static pointer.
  static std::vector<std::string>* sink;
  sink = &lines;
  SetLogLevel(10);
  SetLogCallback([](int, const char* m) { sink->push_back(m); });
  Ask(host, R"({"_auth":{"init":{"setup_account":{"user":"chief","secret_clear":"s3cret-Pa55"},"setup_is_admin":true}}})");
  Ask(host, R"({"_auth":{"init":{"unlogged_access":"x"}}})");
  // Each row pairs a request with whether a visitor holding only "x" is refused.
  const std::pair<const char*, bool> table[] = {
      {R"({"get":{"processorname":null,"vu":null}})", false},
      {R"({"load":"Speech"})", false},
      {R"({"set":{"settings":{"general":{"operate":false}}}})", false},
      {R"({"set":{"preset":{"agc":{"on":true}}}})", false},
      {R"({"get":{"preset":null}})", true},
      {R"({"get":{"presetlist":null}})", true},
      {R"({"exportfactory":"Pop"})", true},
      {R"({"set":{"preset":{"limiter":{"ceiling":-3}}}})", true},
      {R"({"save":"Mine"})", true},
      {R"({"delete":"Mine"})", true},
      {R"({"set":{"processorname":"Taken"}})", true},
      {R"({"set":{"settings":{"input":{"gain":3}}}})", true},
      {R"({"_auth":{"init":{"unlogged_access":"S"}}})", true},
  };
  for (auto [request, denied] : table) EXPECT_EQ(Denied(visitor, request), denied) << request;
  // The refused rename left the processor name as it was.
  EXPECT_EQ(Ask(host, R"({"get":{"processorname":null}})")["get"]["processorname"], "Torvin.QZ");

  EXPECT_EQ(Ask(visitor, R"({"_auth":{"login":{"user":"chief","secret_clear":"wrong"}}})")["ERROR"]["message"],
            "bad credentials");
  // Logging in to the account created with setup_is_admin gives every letter.
  EXPECT_EQ(Ask(visitor, R"({"_auth":{"login":{"user":"chief","secret_clear":"s3cret-Pa55"}}})")["_auth"]["access"],
            "SAxvwsp");
  // Once logged in, the visitor passes every row, including the last one that sets unlogged access
  // to "S".
  for (auto [request, denied] : table) EXPECT_FALSE(Denied(visitor, request)) << request;
  Ask(visitor, R"({"_auth":{"logout":true}})");
  Ask(host, R"({"_auth":{"init":{"unlogged_access":"x"}}})");  // the table's last row opened it
  // With "x" restored, the logged-out visitor is refused saving again.
  EXPECT_TRUE(Denied(visitor, R"({"save":"Mine"})"));
  // Host clients are never restricted.
  EXPECT_FALSE(Denied(host, R"({"save":"Mine"})"));

  ASSERT_TRUE(inst->SaveState());
  EXPECT_EQ(mirlot::test::ReadFile(dir.path() / "state.json").find("s3cret"), std::string::npos);
  // Neither the saved state nor any captured log line may contain the clear secret.
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  // Cleared before `lines`, which the static sink points to, goes out of scope.
  SetLogCallback(nullptr);
}

TEST_F(Fixture, InactiveVisitorsMayOnlyLogIn) {
  // "-" leaves unlogged visitors no rights at all, but login is still answered.
  Ask(host, R"({"_auth":{"init":{"setup_account":{"user":"a","secret_clear":"b"},"unlogged_access":"-"}}})");
  EXPECT_TRUE(Denied(visitor, R"({"get":{"processorname":null}})"));
  EXPECT_TRUE(Ask(visitor, R"({"_auth":{"login":{"user":"a","secret_clear":"b"}}})").contains("_auth"));
  EXPECT_FALSE(Denied(visitor, R"({"get":{"processorname":null}})"));
}

// Malformed and hostile requests: every answer is JSON, the invalid ones are
// errors, nothing crashes or leaks (this test also runs under ASan).
// TORVIN_FUZZ_COUNT sets the number of requests (default 3000).
TEST_F(Fixture, HostileRequestsAnswerErrors) {
  const char* env = std::getenv("TORVIN_FUZZ_COUNT");
  // atoi gives 0 for a non-numeric value, and then no requests are sent.
  const int count = env ? std::atoi(env) : 3000;
  Ask(host, R"({"_auth":{"init":{"setup_account":{"user":"a","secret_clear":"b"},"unlogged_access":"xv"}}})");
  const std::vector<std::string> valid = {
      R"({"get":{"processorname":null,"vu":{"in":null}}})",
      R"({"change":{"settings":null,"preset":{"agc":null}}})",
      R"({"set":{"preset":{"bandprocess":{"lo":{"ratio":3}}}}})",
      R"({"set":{"settings":{"general":{"operate":true}}}})",
      R"({"load":"Rock"})", R"({"save":"fuzz"})", R"({"delete":"fuzz"})", R"({"export":""})",
      R"({"exportfactory":"Pop"})", R"({"import":{"preset":"x","content":{"preset":{}}}})",
      R"({"_info":{}})", R"({"_auth":{"login":{"user":"a","secret_clear":"c"}}})",
  };
  // A fixed seed makes the request sequence the same on every run.
  std::mt19937 rng(1234);
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  auto value = [&]() -> std::string {
    switch (pick(9)) {
      case 0: return "null";
      case 1: return std::to_string(int(rng()));
      case 2: return "1e308";
      // A string of 200000 or 10 copies of one random capital letter.
      case 3: return "\"" + std::string(pick(2) ? 200000 : 10, 'A' + char(pick(26))) + "\"";
      case 4: return "[" + std::string(pick(3) + 1, '1') + "]";
      case 5: return "\"\xc3\x28\xff\"";  // invalid UTF-8
      // The two bracket counts are drawn separately, for instance 25 opening and 70 closing, so
      // they rarely balance.
      case 6: return std::string(20 + pick(60), '[') + std::string(20 + pick(60), ']');
      case 7: return "{\"unknown\":{\"path\":true}}";
      default: return "-0.0";
    }
  };
  int errors = 0;
  for (int i = 0; i < count; ++i) {
    std::string r = valid[pick(valid.size())];
    bool invalid = false;
    switch (pick(5)) {
      case 0:  // replace a value
        // Replaces the text after the last colon up to the next comma or brace: {"load":"Rock"}
        // becomes {"load":<value>}.
        if (auto colon = r.rfind(':'); colon != std::string::npos) {
          const auto end = r.find_first_of(",}", colon);
          r = r.substr(0, colon + 1) + value() + r.substr(end == std::string::npos ? r.size() : end);
        }
        break;
      case 1:  // flip bytes
        // Random bytes may still leave valid JSON, so `invalid` stays false here.
        for (int k = 0; k < 3; ++k) r[pick(r.size())] = char(rng());
        break;
      case 2:  // cut
        // pick returns less than the size, so the request is strictly shortened, and no proper
        // prefix of a JSON object is valid JSON.
        r.resize(pick(r.size()));
        invalid = true;
        break;
      case 3:  // bury in nesting
        // At least 33 opening brackets against exactly 33 closing ones: unbalanced, or with pick
        // at 0 a well-formed array instead of an object; either way an ERROR is expected.
        r = std::string(33 + pick(5000), '[') + r + std::string(33, ']');
        invalid = true;
        break;
      default:  // unknown members
        // A member name of one repeated letter, for example {"qqq":null}.
        r = "{\"" + std::string(1 + pick(8), char('a' + pick(26))) + "\":" + value() + "}";
        break;
    }
    Session& s = pick(2) ? host : visitor;
    const Json j = Ask(s, r);
    // Every answer must be a JSON object, whatever the request.
    ASSERT_TRUE(j.is_object()) << r.substr(0, 200);
    if (invalid) {
      EXPECT_TRUE(j.contains("ERROR")) << r.substr(0, 200);
    }
    // Counts every ERROR answer, invalid input or not, for the printed figure.
    errors += j.contains("ERROR");
  }
  std::printf("[ figure ] %d hostile requests, %d answered ERROR\n", count, errors);
}

}  // namespace
