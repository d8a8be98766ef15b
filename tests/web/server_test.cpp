// The servers on real sockets: routes, ranges, templates with hostile values,
// the WebSocket channel against the real device manager, pushes, the external
// server's restarts and listening errors, and a fuzz run of the channel.
#include "tests/web/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "parameters/parameters.h"
#include "tests/devices/rig.h"
#include "web/server.h"

namespace mirlot::test {
namespace {

using namespace mirlot::web;

const char* const kTitle = "Studio </title><script>alert(1)</script> - Air \"A\"";

// A function-local static filled by an immediately invoked lambda: the fixture zip is read and
// unpacked once per process, and every caller gets the same read-only MemFS through the shared
// pointer. The EXPECT on the error text reports a bad unpack without stopping the suite.
std::shared_ptr<const MemFS> FixtureFS() {
  static auto fs = [] {
    const std::string zip = ReadFile(MIRLOT_WEB_FIXTURE_ZIP);
    Unzipped u = Raw_Zip_to_fs(std::as_bytes(std::span(zip.data(), zip.size())));
    EXPECT_EQ(u.error.Text(), "");
    return std::make_shared<const MemFS>(std::move(u.fs));
  }();
  return fs;
}

// The program's parts a server works with: real library, device manager on
// the virtual driver, parameters, product.
struct Parts {
  // Declared first because members initialize in declaration order, and params and config both
  // read stack.product in their initializers.
  Stack stack;
  parameters::ParametersManager params{stack.product.GetShortName()};
  ProductJSONServer json;
  app::Config config{app::kProductName, kTitle, "", &stack.product, app::kLogName, app::kVersion};
  // Services holds pointers into this Parts, so a server made from it is only usable while the
  // suite's Parts lives. The theme callback always gives "dark", which RoutesAndStatusCodes looks
  // for in the page.
  Services Make(std::shared_ptr<const MemFS> fs = FixtureFS()) {
    return Services{&config, &stack.main, &stack.manager, &params, &json, [] { return std::string("dark"); }, fs};
  }
};

class Web : public ::testing::Test {
 protected:
  // Registers the "Web 8x8" card, which InstanceCommandsThroughTheDevice starts by name, and then
  // builds the single Parts that every test of the suite shares.
  static void SetUpTestSuite() {
    RegisterCard({.name = "Web 8x8"});
    RegisterCards({});
    ForgetUserSettings();
    parts_ = new Parts;
  }
  static void TearDownTestSuite() {
    // The manager, which Parts owns, is stopped before Parts is deleted. The pointer is then reset
    // to null.
    parts_->stack.manager.Stop();
    delete parts_;
    parts_ = nullptr;
  }
  // Each test gets a new server on a fresh port. A test that assigns server_ itself, as
  // FailingPageIsAnswered500AndServingGoesOn does, replaces this one.
  void SetUp() override { server_ = Start(); }

  static std::unique_ptr<ServerHandler> Start(std::shared_ptr<const MemFS> fs = FixtureFS(), bool isWeb = false) {
    auto l = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error.Text();
    auto s = runServer(std::move(l.value), isWeb, {"10.0.0.7"}, parts_->Make(fs));
    EXPECT_TRUE(s) << s.error.Text();
    return std::move(s.value);
  }
  unsigned Port() const { return static_cast<unsigned>(std::stoul(server_->Address().substr(10))); }

  static Parts* parts_;
  std::unique_ptr<ServerHandler> server_;
};
Parts* Web::parts_ = nullptr;

TEST_F(Web, RoutesAndStatusCodes) {
  // The rows show that query strings are ignored and percent escapes are decoded before lookup
  // (/%6As/ws.js is served as /js/ws.js). Paths containing "..", the /static and /templates
  // prefixes, and non-GET methods all get 404, while a malformed escape gets 400.
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string type, body;
  } cases[] = {
      {http::verb::get, "/index.html", 301, "text/html; charset=utf-8", "<a href=\"/\">Moved Permanently</a>.\n\n"},
      {http::verb::get, "/js/ws.js", 200, "text/javascript; charset=utf-8", "window.ws = 1;\n"},
      {http::verb::get, "/js/ws.js?v=3", 200, "text/javascript; charset=utf-8", "window.ws = 1;\n"},
      {http::verb::get, "/%6As/ws.js", 200, "text/javascript; charset=utf-8", "window.ws = 1;\n"},
      {http::verb::get, "/css/site.css", 200, "text/css; charset=utf-8", "body{margin:0}\n"},
      {http::verb::get, "/page.htmlx", 200, "application/octet-stream", "routed\n"},
      {http::verb::get, "/static/js/ws.js", 404, "text/plain", "404 page not found"},
      {http::verb::get, "/page.html", 404, "text/plain", "404 page not found"},
      {http::verb::get, "/templates/index.html", 404, "text/plain", "404 page not found"},
      {http::verb::get, "/../../etc/passwd", 404, "text/plain", "404 page not found"},
      {http::verb::get, "/js/../js/ws.js", 404, "text/plain", "404 page not found"},
      {http::verb::get, "/%zz", 400, "text/plain; charset=utf-8", "400 Bad Request"},
      {http::verb::post, "/", 404, "text/plain", "404 page not found"},
      {http::verb::head, "/", 404, "text/plain", ""},
      {http::verb::post, "/js/ws.js", 404, "text/plain", "404 page not found"},
  };
  // The target is added to each failure message so a failing row can be found.
  for (const auto& c : cases) {
    HttpReply r = Http(Port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_EQ(Http(Port(), http::verb::get, "/index.html").header("location"), "/");

  // The index is rendered from a template: it lists the address given to runServer and the theme
  // that the callback returns.
  HttpReply index = Http(Port(), http::verb::get, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<li>10.0.0.7</li>"), std::string::npos) << index.body;
  EXPECT_NE(index.body.find("var theme = \"dark\""), std::string::npos);
}

TEST_F(Web, HostileTitleIsEscapedEverywhere) {
  // A raw script tag from kTitle must not appear anywhere in the page.
  const std::string body = Http(Port(), http::verb::get, "/").body;
  EXPECT_EQ(body.find("<script>alert"), std::string::npos) << body;
  // The trusted about text keeps only its line break.
  EXPECT_NE(body.find("<p class=\"about\">Studio &lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;<br>Air "
                      "&#34;A&#34;</p>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<meta name=\"hook\" content=\"TORVIN.QZ\">"), std::string::npos) << body;
}

TEST_F(Web, HeadAndRanges) {
  // The fixture digits.txt holds the 16 bytes 0123456789abcdef. HEAD reports the length and range
  // support but sends no body.
  HttpReply head = Http(Port(), http::verb::head, "/digits.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "16");
  EXPECT_EQ(head.header("accept-ranges"), "bytes");
  EXPECT_EQ(head.body, "");

  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/16"},
      {"bytes=-4", 206, "cdef", "bytes 12-15/16"},
      {"bytes=10-", 206, "abcdef", "bytes 10-15/16"},
      {"bytes=14-99", 206, "ef", "bytes 14-15/16"},
      {"bytes=-99", 206, "0123456789abcdef", "bytes 0-15/16"},
      {"bytes=16-20", 416, "invalid range: failed to overlap\n", "bytes */16"},
      {"bytes=5-2", 416, "invalid range: failed to overlap\n", "bytes */16"},
      {"bytes=x", 416, "invalid range: failed to overlap\n", "bytes */16"},
      {"items=0-1", 416, "invalid range: failed to overlap\n", "bytes */16"},
      {"bytes=0-9,5-15", 200, "0123456789abcdef", ""},  // more than the file: sent whole
  };
  for (const auto& c : cases) {
    HttpReply r = Http(Port(), http::verb::get, "/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("content-range"), c.contentRange) << c.range;
  }
  // Two separate ranges come back as one multipart/byteranges body, and each part carries its own
  // Content-Range and Content-Type.
  HttpReply multi = Http(Port(), http::verb::get, "/digits.txt", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_TRUE(multi.header("content-type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/16\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"),
            std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 4-5/16\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n45"),
            std::string::npos);
}

TEST_F(Web, HeaderLimit) {
  // Each header line is "X-Big<i>: " plus 9980 bytes plus CRLF, which is about 10000 bytes. So
  // n=1000000 makes 100 lines (about 1 MB) and is accepted, while n=1100000 makes 110 lines and
  // gets 431. The server's header limit therefore lies between the two.
  auto request = [](size_t n) {
    std::string big;
    for (size_t i = 0; i < n; i += 10000) big += "X-Big" + std::to_string(i) + ": " + std::string(9980, 'a') + "\r\n";
    return "GET /js/ws.js HTTP/1.1\r\nHost: x\r\n" + big + "Connection: close\r\n\r\n";
  };
  EXPECT_EQ(RawStatus(Port(), request(1000000)), 200);
  EXPECT_EQ(RawStatus(Port(), request(1100000)), 431);
}

TEST_F(Web, FailingPageIsAnswered500AndServingGoesOn) {
  // A copy of the fixture without the index template is used. "/" then fails with 500, but static
  // files are still served from the same server.
  auto fs = std::make_shared<MemFS>(*FixtureFS());
  fs->erase("templates/index.html");
  server_ = Start(fs);
  EXPECT_EQ(Http(Port(), http::verb::get, "/").status, 500);
  EXPECT_EQ(Http(Port(), http::verb::get, "/js/ws.js").status, 200);
}

// An absent Origin is accepted, and so is the server's own origin, even with the scheme in upper
// case. A foreign host, a different port on the same host, or the literal "null" gets 403.
TEST_F(Web, OriginRules) {
  const std::string self = "http://127.0.0.1:" + std::to_string(Port());
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(Port());
  const struct {
    std::string origin;
    int status;
  } cases[] = {
      {"", 101}, {self, 101}, {upper, 101}, {"http://evil.example", 403},
      {"http://127.0.0.1:1", 403}, {"null", 403},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> upgrade = {
        {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    // The header is added only for a non-empty origin, so the "" row sends no Origin header at
    // all.
    if (!c.origin.empty()) upgrade.emplace_back("Origin", c.origin);
    EXPECT_EQ(Http(Port(), http::verb::get, "/wsquorl", upgrade).status, c.status) << c.origin;
  }
  WsClient same;
  // As in every test below, a falsy Connect result means the channel opened.
  EXPECT_FALSE(same.Connect(Port(), self));
  // A plain GET of the channel is no upgrade.
  EXPECT_EQ(Http(Port(), http::verb::get, "/wsquorl").status, 400);
}

TEST_F(Web, CommandsAndAnswers) {
  WsClient ws;
  ASSERT_FALSE(ws.Connect(Port()));
  // Answers keep the key order RefID, Cmd, Data, Error and end with a newline. GetAllParameters
  // puts both the parameter maps and its own Error inside Data.
  auto all = ws.Ask(R"({"Cmd":"GetAllParameters","Data":null,"RefID":7})");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->starts_with(R"({"RefID":7,"Cmd":"GetAllParameters","Data":{"Parameters":{)")) << *all;
  EXPECT_TRUE(all->ends_with("},\"Error\":\"\"}\n")) << *all;
  const Json j = Json::parse(*all);
  EXPECT_TRUE(j["Data"]["Parameters"].contains("ShowStats"));
  EXPECT_TRUE(j["Data"]["DeviceParameters"].contains("WebHTTPPort"));
  EXPECT_EQ(j["Data"]["Error"], "");

  // Rows show that a missing Cmd echoes an empty Cmd, lower-case key names are accepted, and
  // unknown keys such as "x" are ignored.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"RefID":3,"Cmd":"NoSuchCommand"})", "{\"RefID\":3,\"Cmd\":\"NoSuchCommand\",\"Data\":null,\"Error\":\"command not found\"}\n"},
      {R"({"RefID":4})", "{\"RefID\":4,\"Cmd\":\"\",\"Data\":null,\"Error\":\"Invalid JSON: data missing cmd\"}\n"},
      {R"({"refid":5,"cmd":"NoSuchCommand","x":1})", "{\"RefID\":5,\"Cmd\":\"NoSuchCommand\",\"Data\":null,\"Error\":\"command not found\"}\n"},
      // The device commands come second: their own error, not "command not found".
      {R"({"RefID":6,"Cmd":"NewClient","Data":{"Idx":99}})", "{\"RefID\":6,\"Cmd\":\"NewClient\",\"Data\":null,\"Error\":\"NewClient Invalid instance index\"}\n"},
  };
  for (const auto& [ask, want] : cases) EXPECT_EQ(ws.Ask(ask).value_or("<closed>"), want);
  ASSERT_FALSE(ws.Send(R"({"RefID":8,"Cmd":"NoSuchCommand"})", true));  // binary frames carry commands too
  EXPECT_TRUE(ws.Read().value_or("").starts_with("{\"RefID\":8,"));

  // A message that is not JSON gets no answer. The server ends that connection, so the count drops
  // from 1 to 0.
  EXPECT_EQ(server_->ConnectionCount(), 1u);
  EXPECT_FALSE(ws.Ask("hello"));  // no answer: the connection ends
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}

TEST_F(Web, InstanceCommandsThroughTheDevice) {
  auto& m = parts_->stack.manager;
  // Starts an instance on the card registered in SetUpTestSuite, so NewClient with Idx 0 succeeds
  // here, where Idx 99 failed before. Each routing update is taken as soon as it is signalled.
  ASSERT_EQ(m.Start("Web 8x8").Text(), "");
  auto routing = m.GetUpdateRouting();
  routing->Watch([r = routing.get()] { r->TryTake(); });
  WsClient ws;
  ASSERT_FALSE(ws.Connect(Port()));
  EXPECT_EQ(ws.Ask(R"({"RefID":1,"Cmd":"NewClient","Data":{"Idx":0}})").value_or(""),
            "{\"RefID\":1,\"Cmd\":\"NewClient\",\"Data\":null,\"Error\":\"\"}\n");
  // SendCommand's Data carries the instance index and the device command as a JSON text string,
  // not as a nested object.
  const Json get{{"Idx", 0}, {"Cmd", R"({"get":{"settings":{"general":{"operate":null}}}})"}};
  auto answer = ws.Ask(Json{{"RefID", 2}, {"Cmd", "SendCommand"}, {"Data", get}}.dump());
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(*answer)["Error"], "") << *answer;
  EXPECT_NE(answer->find("operate"), std::string::npos) << *answer;
  // The instance is stopped at the end, so later tests run with the manager stopped again.
  ws.Abort();
  m.Stop();
}

TEST_F(Web, PushesReachEveryLivePage) {
  WsClient a, b, gone;
  for (WsClient* c : {&a, &b, &gone}) {
    ASSERT_FALSE(c->Connect(Port()));
    ASSERT_TRUE(c->Ask(R"({"RefID":1,"Cmd":"x"})"));  // registered once it answers
  }
  EXPECT_EQ(server_->ConnectionCount(), 3u);
  // gone is aborted after it was registered, so the pushes go out while one page in the list is
  // dead. The live pages a and b must still get both pushes, in the order they were sent.
  gone.Abort();
  server_->ReloadDevice();
  server_->UpdateTheme("dark \"blue\"");
  for (WsClient* c : {&a, &b}) {
    // Pushes carry only Cmd and Data, with no RefID or Error. The quotes in the theme string are
    // escaped as JSON.
    EXPECT_EQ(c->Read().value_or(""), "{\"Cmd\":\"ReloadDevice\",\"Data\":null}\n");
    EXPECT_EQ(c->Read().value_or(""), "{\"Cmd\":\"UpdateTheme\",\"Data\":\"dark \\\"blue\\\"\"}\n");
  }
}

TEST_F(Web, OversizeMessageClosesOnlyItsConnection) {
  WsClient big, other;
  ASSERT_FALSE(big.Connect(Port()));
  ASSERT_FALSE(other.Connect(Port()));
  // (1 << 20) + 1 is 1048577 bytes. The server closes this connection with too_big, while the
  // other connection keeps being answered.
  big.Send(std::string((1 << 20) + 1, ' '));
  EXPECT_FALSE(big.Read());
  EXPECT_EQ(big.reason().code, websocket::close_code::too_big);
  EXPECT_TRUE(big.Ask("{\"Cmd\":\"x\"}") == std::nullopt);
  EXPECT_TRUE(other.Ask(R"({"RefID":2,"Cmd":"x"})").value_or("").starts_with("{\"RefID\":2,"));
}

TEST_F(Web, CloseEndsConnections) {
  WsClient ws;
  ASSERT_FALSE(ws.Connect(Port()));
  ASSERT_TRUE(ws.Ask(R"({"RefID":1,"Cmd":"x"})"));
  // The port is read while the listener is still open.
  const unsigned port = Port();
  server_->Close();
  EXPECT_FALSE(ws.Read());
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  net::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  EXPECT_TRUE(ec);  // no listener left
  server_->Close();  // a second Close does nothing
}

TEST(Listen, AddressesAndErrors) {
  auto any = Listener::Listen("[]:0");
  ASSERT_TRUE(any) << any.error.Text();
  EXPECT_TRUE(any.value.Address().starts_with("[::]:")) << any.value.Address();
  auto loop = Listener::Listen("[127.0.0.1]:0");
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop.value.Address(), "127.0.0.1:" + std::to_string(loop.value.Port()));

  net::io_context ioc;
  auto reach = [&](const char* host, unsigned port) {
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(port)), ec);
    return !ec;
  };
  EXPECT_TRUE(reach("127.0.0.1", any.value.Port()));  // every interface, IPv4 too
  EXPECT_TRUE(reach("127.0.0.1", loop.value.Port()));
  EXPECT_FALSE(reach("::1", loop.value.Port()));

  const std::string port = std::to_string(loop.value.Port());
  // The error texts cover an address already in use, a missing port, and 99999, which is above the
  // largest TCP port, 65535.
  EXPECT_EQ(Listener::Listen("[127.0.0.1]:" + port).error.Text(),
            "listen tcp [127.0.0.1]:" + port + ": bind: address already in use");
  EXPECT_EQ(Listener::Listen("127.0.0.1").error.Text(), "listen tcp 127.0.0.1: missing port in address");
  EXPECT_EQ(Listener::Listen("[127.0.0.1]:99999").error.Text(), "listen tcp [127.0.0.1]:99999: invalid port 99999");
}

TEST_F(Web, ExternalServerStartsStopsAndReports) {
  std::vector<std::pair<std::string, bool>> reports;
  // The callback records each report as a text plus an error flag. The want list below is the
  // exact sequence these starts must produce.
  ExternalWebServer ext(parts_->Make(), [&](const std::string& t, bool e) { reports.emplace_back(t, e); });
  devices::DeviceParameters p;
  p.WebHTTPEnable = false;
  ext.StartServerWeb(p);
  EXPECT_FALSE(ext.IsRunning());

  // A port that was free: three starts on it leave exactly one listener.
  unsigned port = 0;
  {
    // The probe closes at the end of the block, which leaves a port number that was free a moment
    // ago.
    auto probe = Listener::Listen("127.0.0.1:0");
    port = probe.value.Port();
  }
  p.WebHTTPEnable = true;
  p.WebHTTPInterface = "127.0.0.1";
  p.WebHTTPPort = port;
  for (int i = 0; i < 3; ++i) ext.StartServerWeb(p);
  ASSERT_TRUE(ext.IsRunning());
  EXPECT_EQ(Http(port, http::verb::get, "/js/ws.js").status, 200);
  // Pages from this server carry data-web="1", and the address list given to the servers is left
  // out.
  EXPECT_NE(Http(port, http::verb::get, "/").body.find("data-web=\"1\""), std::string::npos);
  EXPECT_EQ(Http(port, http::verb::get, "/").body.find("10.0.0.7"), std::string::npos);  // no addresses on the web

  // Pushes reach its pages; stopping it ends them.
  WsClient page;
  ASSERT_FALSE(page.Connect(port));
  ASSERT_TRUE(page.Ask(R"({"RefID":1,"Cmd":"x"})"));
  // A push with nullptr as its data reaches the page as Data null.
  ext.SendCommand("AsioReset", nullptr);
  EXPECT_EQ(page.Read().value_or(""), "{\"Cmd\":\"AsioReset\",\"Data\":null}\n");
  ext.StopServerWeb();
  EXPECT_FALSE(ext.IsRunning());
  EXPECT_FALSE(page.Read());

  // A port in use.
  auto taken = Listener::Listen("127.0.0.1:0");
  p.WebHTTPPort = taken.value.Port();
  ext.StartServerWeb(p);
  EXPECT_FALSE(ext.IsRunning());
  const std::string inUse =
      "listen tcp [127.0.0.1]:" + std::to_string(p.WebHTTPPort) + ": bind: address already in use";
  const std::vector<std::pair<std::string, bool>> want = {
      {"-", false}, {"OK", false}, {"OK", false}, {"OK", false}, {inUse, true}};
  EXPECT_EQ(reports, want);
}

// Random and malformed messages against a running server: it must stay up,
// and a page beside them must keep being answered. MIRLOT_WEB_FUZZ sets the
// number of messages (the full run uses 100000 in the AddressSanitizer build).
TEST_F(Web, FuzzLeavesOtherConnectionsWorking) {
  const char* env = std::getenv("MIRLOT_WEB_FUZZ");
  // atoi gives 0 for text that is not a number, which means no messages are sent. The fixed seed 7
  // makes every run send the same sequence.
  const int count = env ? std::atoi(env) : 1500;
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto randomBytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  const std::string valid = R"({"RefID":1,"Cmd":"GetAllParameters","Data":null})";
  auto mutate = [&] {
    std::string s = valid;
    // Overwrites 1 to 4 random positions of the valid message with random bytes.
    for (int k = pick(4) + 1; k > 0; --k) s[pick(static_cast<int>(s.size()))] = static_cast<char>(rng());
    return s;
  };
  // Shapes include 100000 nested arrays, 5000 unclosed objects, a 400-digit RefID, an exponent
  // beyond the range of double, fields of the wrong type, and two raw byte strings.
  const std::string shapes[] = {
      std::string(100000, '['), std::string(5000, '{') + "\"a\":1",
      R"({"RefID":)" + std::string(400, '9') + "}", R"({"RefID":-1e400,"Cmd":"x"})",
      R"({"RefID":[],"Cmd":{}})", R"({"Cmd":"NewClient","Data":{"Idx":1e99}})",
      R"({"Cmd":"SendCommand","Data":{"Idx":-1,"Cmd":7}})", R"({"Cmd":"NewClient","Data":"x"})",
      R"({"Cmd":"GetCurrentDevice","Data":[1,2,3]})", "\xc3\x28\xa0\xa1", "{\"Cmd\":\"\xed\xa0\x80\"}",
  };

  WsClient witness;
  ASSERT_FALSE(witness.Connect(Port()));
  auto fuzz = std::make_unique<WsClient>();
  ASSERT_FALSE(fuzz->Connect(Port()));
  for (int i = 0; i < count; ++i) {
    std::string msg;
    // The five kinds are equally likely. In case 3, when i is a multiple of 500 the message is the
    // oversize one, which ends the connection; otherwise it is the valid request.
    switch (pick(5)) {
      case 0: msg = randomBytes(pick(64)); break;
      case 1: msg = mutate(); break;
      case 2: msg = shapes[pick(std::size(shapes))]; break;
      case 3: msg = i % 500 == 0 ? std::string((1 << 20) + 1, 'x') : valid; break;
      default: msg = "{\"RefID\":" + std::to_string(pick(1000)) + ",\"Cmd\":\"" + randomBytes(3) + "\"}";
    }
    // A sentinel after each message: read until its answer or until the
    // server ends the connection (then open a new one).
    bool alive = !fuzz->Send(msg, pick(2) == 0) && !fuzz->Send(R"({"RefID":-42,"Cmd":"x"})");
    // Answers to the message itself are read and thrown away until the sentinel's answer arrives.
    // A failed Read means the server closed the connection, so a new one is opened.
    while (alive) {
      auto m = fuzz->Read();
      if (!m) alive = false;
      else if (m->starts_with("{\"RefID\":-42,")) break;
    }
    if (!alive) {
      fuzz = std::make_unique<WsClient>();
      ASSERT_FALSE(fuzz->Connect(Port())) << i;
    }
    // Every 50th round, a raw socket sends a correct upgrade request followed by 0 to 299 random
    // bytes, and then closes at the end of the block without reading anything.
    if (i % 50 == 0) {  // raw bytes after a hand-made upgrade: broken frames
      net::io_context ioc;
      tcp::socket raw(ioc);
      raw.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(Port())));
      const std::string upgrade =
          "GET /wsquorl HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
          randomBytes(pick(300));
      beast::error_code ec;
      net::write(raw, net::buffer(upgrade), ec);
    }
    // Every 100th round, the witness connection, which sent nothing else, must still be answered.
    if (i % 100 == 0) {
      ASSERT_TRUE(witness.Ask(R"({"RefID":9,"Cmd":"GetAllParameters"})").value_or("").starts_with("{\"RefID\":9,"))
          << i;
    }
  }
  EXPECT_TRUE(witness.Ask(R"({"RefID":10,"Cmd":"x"})").value_or("").starts_with("{\"RefID\":10,"));
}

}  // namespace
}  // namespace mirlot::test
