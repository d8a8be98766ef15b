// The per-instance web server through the C interface: status bits, the
// status page, the JSON protocol over a WebSocket with the visitors' rights,
// pages of other sites refused, the message-size limit, a port in use, and stopping within the time-out.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <thread>

#include "tests/processor/torvin_lib.h"

using namespace mirlot::test;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Binding port 0 on loopback lets the system pick a free port; the acceptor closes on return,
// which releases that port for the test to use.
unsigned FreePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// Waits, without sleeping, until `pred` holds or 5 s have passed.
template <class P>
bool Eventually(P pred) {
  // Busy-waits, yielding the thread between checks, and returns false once 5 seconds have passed
  // without pred holding.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A WebSocket client connected to the given loopback port and opened on the path "/".
struct Page {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  explicit Page(unsigned port) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws.handshake("127.0.0.1", "/");
  }
  // One text message out and one back; the answer is returned as a string.
  std::string Ask(const std::string& request) {
    ws.write(asio::buffer(request));
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
};

class WebServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Lib().ok) << Lib().missing; }
  // Every test gets its own instance with 256-frame chunks.
  Proc proc{256};
};

TEST_F(WebServer, ServesThePageAndTheProtocol) {
  const auto& L = Lib();
  proc.Json(R"({"set":{"processorname":"Studio <A>"}})");
  const unsigned port = FreePort();
  // The id is non-negative on success; status 1 means listening with no WebSocket client
  // connected.
  const int64_t id = L.Webserver(port, 0, proc.handle());
  ASSERT_GE(id, 0);
  EXPECT_EQ(L.Webserver_Status(id), 1);

  {  // the status page, escaped
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::empty_body> req(http::verb::get, "/", 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    EXPECT_EQ(res.result(), http::status::ok);
    // The status page escapes the name as HTML and shows the preset that is loaded.
    EXPECT_NE(res.body().find("Studio &lt;A&gt;"), std::string::npos);
    EXPECT_NE(res.body().find("Preset: Pop"), std::string::npos);
  }
  {
    Page page(port);
    // The value changes from 1 to 3 once a WebSocket client is connected, and falls back to 1
    // after it closes.
    EXPECT_TRUE(Eventually([&] { return L.Webserver_Status(id) == 3; }));
    EXPECT_EQ(page.Ask(R"({"get":{"processorname":""}})"), R"({"get":{"processorname":"Studio <A>"}})");
    page.ws.close(websocket::close_code::normal);
  }
  EXPECT_TRUE(Eventually([&] { return L.Webserver_Status(id) == 1; }));
  // Stopping within 2000 ms answers 0, after which the status reads 0.
  EXPECT_EQ(L.Webserver_Stop(id, 2000), 0);
  EXPECT_EQ(L.Webserver_Status(id), 0);
}

TEST_F(WebServer, RefusesWebSocketsFromPagesOfOtherSites) {
  const auto& L = Lib();
  const unsigned port = FreePort();
  const int64_t id = L.Webserver(port, 0, proc.handle());
  ASSERT_GE(id, 0);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // Accepted are requests with no Origin header and a page from the same host and port; a
  // different host, a different port or the literal "null" is declined during the upgrade.
  const struct {
    const char* origin;  // nullptr: no Origin header
    bool accepted;
  } cases[] = {
      {nullptr, true},
      {"http://127.0.0.1:PORT", true},
      {"http://evil.example", false},
      {"http://127.0.0.1:1", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    std::string origin = c.origin ? c.origin : "";
    // "PORT" in the table is replaced by the server's actual port.
    if (auto at = origin.find("PORT"); at != std::string::npos) origin.replace(at, 4, std::to_string(port));
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // The decorator adds an Origin header only when the case has one.
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      if (c.origin) req.set(http::field::origin, origin);
    }));
    beast::error_code ec;
    ws.handshake(host, "/", ec);
    if (c.accepted) {
      EXPECT_FALSE(ec) << origin << ": " << ec.message();
    } else {
      EXPECT_EQ(ec, websocket::error::upgrade_declined) << origin << ": " << ec.message();
    }
    if (!ec) ws.close(websocket::close_code::normal);
  }
  EXPECT_EQ(L.Webserver_Stop(id, 2000), 0);
}

TEST_F(WebServer, VisitorsGetTheRightsSetUpByTheHost) {
  const auto& L = Lib();
  // Sets up an admin account on the host's own client; the next line sets the access given to
  // visitors who have not logged in.
  proc.Json(R"({"_auth":{"init":{"setup_account":{"user":"chief","secret_clear":"pw"},"setup_is_admin":true}}})");
  proc.Json(R"({"_auth":{"init":{"unlogged_access":"x"}}})");
  const unsigned port = FreePort();
  const int64_t id = L.Webserver(port, 0, proc.handle());
  Page page(port);
  // A visitor who has not logged in may load presets but may not `set`; after logging in as the
  // admin account, `set` succeeds.
  EXPECT_EQ(page.Ask(R"({"set":{"processorname":"X"}})"),
            R"({"ERROR":{"command":"set","message":"access denied"}})");
  EXPECT_EQ(page.Ask(R"({"load":"Speech"})"), R"({"load":"Speech"})");
  EXPECT_NE(page.Ask(R"({"_auth":{"login":{"user":"chief","secret_clear":"pw"}}})").find("\"login\":true"),
            std::string::npos);
  EXPECT_EQ(page.Ask(R"({"set":{"processorname":"X"}})"), R"({"set":{"processorname":"X"}})");
  // The host's own clients are not affected by a visitor's login.
  EXPECT_EQ(proc.Json(R"({"get":{"processorname":""}})"), R"({"get":{"processorname":"X"}})");
  // Messages over 1 MiB end the connection.
  page.ws.write(asio::buffer(std::string(2 << 20, ' ')));
  beast::flat_buffer b;
  beast::error_code ec;
  page.ws.read(b, ec);
  EXPECT_TRUE(ec);
  // A page still connected does not hold the stop up.
  Page other(port);
  EXPECT_EQ(L.Webserver_Stop(id, 2000), 0);
}

TEST_F(WebServer, PortInUseGivesAServerThatIsNotListening) {
  const auto& L = Lib();
  asio::io_context ioc;
  // Binding on all addresses occupies the port, so the server cannot listen there: it still
  // returns an id, but status bit 0 is clear.
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::address_v4::any(), 0));
  const unsigned port = taken.local_endpoint().port();
  const int64_t id = L.Webserver(port, 0, proc.handle());
  ASSERT_GE(id, 0);
  EXPECT_EQ(L.Webserver_Status(id) & 1, 0);
  EXPECT_EQ(L.Webserver_Stop(id, 2000), 0);
  // A null instance gives -1, and stopping an unknown id answers a negative value.
  EXPECT_EQ(L.Webserver(port, 0, nullptr), -1);
  EXPECT_LT(L.Webserver_Stop(987654, 10), 0);
}

TEST_F(WebServer, ExitProcessStopsTheServersLeftRunning) {
  const auto& L = Lib();
  // Made directly with null parameters and 64-frame chunks, so that ExitProcess, not Proc, ends
  // it.
  void* inst = L.InitProcess3("/nonexistent-torvin-storage", nullptr, 64);
  const unsigned port = FreePort();
  const int64_t id = L.Webserver(port, 0, inst);
  Page page(port);
  // Exiting the instance stops its server: the status reads 0 and the open page's read fails.
  L.ExitProcess(inst);
  EXPECT_EQ(L.Webserver_Status(id), 0);
  beast::flat_buffer b;
  beast::error_code ec;
  page.ws.read(b, ec);
  EXPECT_TRUE(ec);
}

}  // namespace
