// Beast and Asio live in this file only: a Beast translation unit is slow to
// build, and the rest of the program sees the servers through web/server.h.
#include <utility>  // before Boost: Beast 1.74 with GCC 12 needs it first

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "web/server.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "devices/main_process.h"
#include "log/log.h"
#include "web/templates.h"

namespace mirlot::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using logging::Severity;
using namespace std::chrono_literals;

namespace {

// Deadline for the first request on a connection and for the WebSocket handshake; later requests
// on a kept-alive connection wait up to kIdleTimeout instead.
constexpr auto kReadTimeout = 10s;
// Deadline for writing one HTTP answer in Send, and the time the write watchdog allows a single
// WebSocket message before it closes the socket.
constexpr auto kWriteTimeout = 10s;
// How long a kept-alive HTTP connection may sit between requests, and the WebSocket idle timeout.
constexpr auto kIdleTimeout = 60s;
// How long closeServer waits for session threads to end before it reports a forced shutdown and
// returns anyway.
constexpr auto kShutdownLimit = 100ms;
// Handed to the request parser. A header over the limit gets a 431 answer; a body over its limit
// ends the connection without an answer.
constexpr uint64_t kHeaderLimit = 1048576;
constexpr uint64_t kBodyLimit = 1048576;
// StartSession closes any accepted socket once this many sessions are live, without sending an
// HTTP answer.
constexpr size_t kMaxConnections = 256;
// A larger WebSocket message fails its read, and that ends the read loop and the connection.
constexpr size_t kMaxMessage = 1 << 20;
// Counted by queued_ and checked in WriteText. Answers and pushes count alike until they are
// written or discarded.
constexpr size_t kMaxQueued = 1024;  // pushes waiting for a slow peer before it is dropped
constexpr const char* kServerName = "torvin-host";

// Wraps the same bytes without copying them.
std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

// Only ASCII A–Z is folded; every other byte is kept as it is. Used for error texts and for the
// Origin/Host comparison.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// An IPv6 address is bracketed so the port's colon stays unambiguous, e.g. ::1 on port 8080 gives
// "[::1]:8080".
std::string EndpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Percent-decodes a request path; false for a malformed escape.
bool DecodePath(std::string_view in, std::string& out) {
  // Every byte is copied except %XX escapes; '+' stays '+'. Example: "/a%20b" gives "/a b".
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // An escape needs two hex digits after '%', so "%4" at the end or "%zz" fails and Route
    // answers 400.
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return false;
    }
    // Two hex digits give 0–255, so "%00" puts a NUL byte into the path.
    out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return true;
}

// The host of an Origin header ("http://host:port" -> "host:port"); "" when it has none.
std::string OriginHost(std::string_view origin) {
  // Without "://" the result is "", which matches no non-empty Host header, so the upgrade is
  // refused.
  const size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  const size_t end = rest.find_first_of("/?#");
  rest = rest.substr(0, end);
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

// Kept as start and length rather than first and last byte, so ServeStatic can add up the lengths.
struct ByteRange {
  uint64_t start = 0, length = 0;
};

// Parses a "bytes=" Range header against a file of `size` bytes. Returns false
// (416) when it is malformed or no range overlaps the file.
bool ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  // Any other unit fails and becomes a 416 answer.
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return false;
  bool noOverlap = false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // At most 19 digits: the largest 19-digit number is below 2^64, so v * 10 + digit cannot
  // overflow. Signs and inner spaces are rejected.
  auto number = [](std::string_view s, uint64_t& v) {
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  std::string_view spec = header.substr(kPrefix.size());
  while (!spec.empty() || !out.empty() || noOverlap) {
    // Each pass takes the text up to the next comma as one part. Empty parts, as in "0-1,,5-6",
    // are skipped.
    const size_t comma = spec.find(',');
    const std::string_view part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (!part.empty()) {
      const size_t dash = part.find('-');
      if (dash == std::string_view::npos) return false;
      const std::string_view first = trim(part.substr(0, dash)), last = trim(part.substr(dash + 1));
      uint64_t a = 0, b = 0;
      // Suffix form "-N" means the last N bytes, clipped to the file. For size 1000, "-200" gives
      // {800, 200} and "-5000" gives {0, 1000}.
      if (first.empty()) {
        if (!number(last, b)) return false;
        b = std::min(b, size);
        out.push_back({size - b, b});
      } else {
        if (!number(first, a)) return false;
        // A start past the end does not fail the header by itself. The range is dropped, and only
        // if no other range overlaps does the result become false and the answer 416.
        if (a >= size) {
          noOverlap = true;
        } else {
          // "500-" runs to the last byte. An end past the file is clipped: for size 1000,
          // "500-2000" gives {500, 500}. "9-3" fails.
          if (last.empty()) {
            b = size - 1;
          } else if (!number(last, b) || a > b) {
            return false;
          }
          b = std::min(b, size - 1);
          out.push_back({a, b - a + 1});
        }
      }
    }
    if (spec.empty()) break;
  }
  // True only when at least one range overlaps the file.
  return !out.empty();
}

}  // namespace

// ---------------------------------------------------------------------------
// Listener

struct Listener::Impl {
  // The acceptor belongs to this io_context, which runServer later runs on its accept thread.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string address;
};

// Defined here, where Impl is complete, because impl_ is a std::unique_ptr<Impl> (Release moves it
// out).
Listener::Listener() = default;
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;

// A moved-from or released Listener reports "" and port 0.
std::string Listener::Address() const { return impl_ ? impl_->address : std::string(); }
unsigned Listener::Port() const {
  beast::error_code ec;
  // The error-code overload keeps a closed acceptor from throwing; it then yields port 0.
  return impl_ ? impl_->acceptor.local_endpoint(ec).port() : 0;
}
bool Listener::IsOpen() const { return impl_ && impl_->acceptor.is_open(); }
// Afterwards this Listener is empty: IsOpen is false and Address is "".
std::unique_ptr<Listener::Impl> Listener::Release() { return std::move(impl_); }

// Every error message has the form "listen tcp <address>: …", with the system's text lower-cased.
Result<Listener> Listener::Listen(const std::string& address) {
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return Error("listen tcp " + address + ": " + std::string(op) + ": " + Lower(ec.message()));
  };
  std::string host, port;
  // The bracketed form lets an IPv6 literal contain colons: "[::1]:8080" gives host "::1" and port
  // "8080". StartServerWeb always uses this form, and "[]:80" leaves the host empty.
  if (address.starts_with("[")) {
    const size_t close = address.find("]:");
    if (close == std::string::npos) return Error("listen tcp " + address + ": missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return Error("listen tcp " + address + ": missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  auto impl = std::make_unique<Impl>();
  std::vector<tcp::endpoint> candidates;
  beast::error_code ec;
  // An empty port becomes 0, so the system picks a free port, and Address and Port report the one
  // it chose. A digit string too large for strtoul saturates, and the > 65535 check then rejects
  // it.
  const unsigned long portNumber = port.empty() ? 0 : std::strtoul(port.c_str(), nullptr, 10);
  if (port.find_first_not_of("0123456789") != std::string::npos || portNumber > 65535) {
    return Error("listen tcp " + address + ": invalid port " + port);
  }
  if (host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone without IPv6.
    candidates = {tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNumber)),
                  tcp::endpoint(tcp::v4(), static_cast<unsigned short>(portNumber))};
  } else {
    tcp::resolver resolver(impl->ioc);
    // passive yields addresses meant for binding; numeric_service keeps the port from being looked
    // up as a service name.
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return Error("listen tcp " + address + ": lookup " + host + ": " + Lower(ec.message()));
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  // Candidates are tried in order, and the acceptor is closed and reopened for each one.
  for (const auto& ep : candidates) {
    tcp::acceptor& a = impl->acceptor;
    if (a.is_open()) a.close();
    // If the protocol cannot be opened, for example when IPv6 is unavailable, the next candidate
    // is tried; this gives the IPv4 fallback for an empty host.
    if (a.open(ep.protocol(), ec)) continue;
    // Only the wildcard IPv6 socket is made dual-stack so that it also accepts IPv4. A failure
    // here is ignored.
    if (ep.address().is_v6() && host.empty()) a.set_option(net::ip::v6_only(false), ec);
    a.set_option(net::socket_base::reuse_address(true), ec);
    if (a.bind(ep, ec)) {
      // In use or denied ends the search at once, since the next candidate would meet the same
      // error. Other bind errors move on to the next address.
      if (ec == net::error::address_in_use || ec == net::error::access_denied) return fail("bind", ec);
      continue;
    }
    if (a.listen(net::socket_base::max_listen_connections, ec)) return fail("listen", ec);
    // Records the endpoint actually bound, including a port the system picked when the requested
    // port was 0.
    impl->address = EndpointText(a.local_endpoint(ec));
    Listener l;
    l.impl_ = std::move(impl);
    return l;
  }
  // Reports the last error, or address_not_available when resolving yielded no candidate at all.
  return fail("bind", ec ? ec : boost::system::errc::make_error_code(boost::system::errc::address_not_available));
}

// ---------------------------------------------------------------------------
// Server state

class Session;

// Shared by the ServerHandler and by every session thread (through Session::server_ and the
// thread's own capture), so it lives until the last detached session thread has finished.
struct ServerHandler::Impl : std::enable_shared_from_this<ServerHandler::Impl> {
  std::unique_ptr<Listener::Impl> listener;
  std::string address;
  // Holds the static files and templates. Session::ServeStatic hands out spans into its data, so
  // it must outlive every answer being written.
  std::shared_ptr<const MemFS> fs;
  DataProvider provider;
  TemplateSet templates;
  StaticRoutes routes;
  Handlers handlers;
  devices::MainProcess* mainprocess = nullptr;
  ProcessJSONServer* json = nullptr;
  // Runs listener->ioc. Accepting happens on this thread; each connection is then served on its
  // own thread.
  std::thread acceptThread;
  bool closed = false;  // owner thread only

  // wsconn holds only upgraded sessions, which are the targets of SendCommand pushes.
  std::mutex mxsock;  // guards wsconn
  std::vector<std::shared_ptr<Session>> wsconn;

  std::mutex sessionsMu;  // guards sessions, stopping
  std::condition_variable sessionsCv;
  // Holds every live session, HTTP or WebSocket. The destructor waits until it is empty.
  std::list<std::shared_ptr<Session>> sessions;
  // Once set by closeServer, StartSession refuses new connections.
  bool stopping = false;

  void Accept();
  void StartSession(std::shared_ptr<Session> s, tcp::socket socket);
  void EndSession(const Session* s);
  void SendCommand(const Json& value);
};

// One accepted connection, served on its own thread with its own io_context:
// a handler may block (an instance command) without holding up any other
// connection, and every wait still has its deadline.
class Session final : public std::enable_shared_from_this<Session>, public MessageWriter {
 public:
  // Holding the server keeps Impl and its handlers alive for as long as this session's thread
  // runs.
  explicit Session(std::shared_ptr<ServerHandler::Impl> server) : server_(std::move(server)) {}

  // Accept creates the socket on this io_context, so all of the connection's work runs on the
  // session thread.
  net::io_context& ioc() { return ioc_; }
  void Run(tcp::socket socket);
  /// Any thread: ends the connection (an HTTP answer being written is finished first).
  void Stop();

  // MessageWriter (any thread): queues one text message on the WebSocket.
  Error WriteText(std::string text) override;
  bool Closed() const override {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  // Runs one asynchronous operation to completion by pumping ioc_ one handler at a time on the
  // calling thread. Pings, queued writes, the watchdog and Stop's posts run meanwhile.
  template <class Start>
  beast::error_code Await(Start&& start);
  void ServeHTTP(beast::tcp_stream& stream);
  template <class Body>
  bool Send(beast::tcp_stream& stream, http::response<Body>& res);
  bool Route(beast::tcp_stream& stream, http::request<http::string_body>& req);
  bool ServeStatic(beast::tcp_stream& stream, const http::request<http::string_body>& req, const StaticFile& file);
  void ServeWebSocket(beast::tcp_stream& stream, http::request<http::string_body>& req);
  void ReadLoop(commands::ProcessConnection& connection, beast::error_code& end);
  void Enqueue(std::string text);
  void WriteNext();
  void Watchdog(std::chrono::steady_clock::time_point at);
  void MarkClosed();

  std::shared_ptr<ServerHandler::Impl> server_;
  net::io_context ioc_;
  // Set only inside Stop's posted handler. ServeHTTP, Send and ReadLoop check it between
  // operations.
  bool stopRequested_ = false;  // session thread only
  // While true, Stop leaves the HTTP socket open so the answer is finished; Send then returns
  // false and the connection ends.
  bool busy_ = false;           // an HTTP answer is being made or written
  // Points at Run's local stream while ServeHTTP runs, and is null afterwards.
  beast::tcp_stream* stream_ = nullptr;
  // Created on upgrade, taking over Run's stream.
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws_;
  // Shared by HTTP and WebSocket reads. Bytes read past one HTTP request stay in it for the next
  // request.
  beast::flat_buffer readBuffer_;
  // Writes of the WebSocket, on the session thread only.
  std::deque<std::string> queue_;
  // True from the start of a write chain until the queue runs dry or a write fails. It keeps a
  // second chain from starting.
  bool writing_ = false;
  std::unique_ptr<net::steady_timer> writeTimer_;
  // Keeps only one timer wait in flight.
  bool watchdogArmed_ = false;
  // Start time of the message currently being written; the watchdog measures from it.
  std::chrono::steady_clock::time_point writeStarted_;

  mutable std::mutex mutex_;  // the connection's write mutex: closed_ and posting writes
  bool closed_ = false;
  // Atomic because the session thread decrements it without mutex_, while WriteText reads it under
  // mutex_ from any thread.
  std::atomic<size_t> queued_{0};
};

template <class Start>
beast::error_code Session::Await(Start&& start) {
  // done is set only by this operation's handler, so the loop stops as soon as that handler has
  // run.
  bool done = false;
  beast::error_code result;
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // A context that earlier ran out of work is stopped, and run_one returns 0 until it is
  // restarted.
  if (ioc_.stopped()) ioc_.restart();
  // Also stops when run_one finds no work at all, and then returns whatever result holds at that
  // point.
  while (!done && ioc_.run_one()) {
  }
  return result;
}

void Session::Stop() {
  // A weak reference: a session that already ended must not be kept alive by
  // a handler its drained io_context will never run.
  net::post(ioc_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->stopRequested_ = true;
    if (self->ws_) {
      // Closing the socket aborts the pending WebSocket read, and ReadLoop's Await returns with an
      // error.
      beast::get_lowest_layer(*self->ws_).socket().close();
    } else if (self->stream_ && !self->busy_) {
      // An idle HTTP read is aborted. A busy connection is left alone: Send sees stopRequested_
      // and ends it after the answer.
      self->stream_->socket().close();
    }
  });
}

void Session::Run(tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);  // answers are small and awaited
  // The stream lives only for the duration of Run; after an upgrade its contents have been moved
  // into ws_.
  beast::tcp_stream stream(std::move(socket));
  stream_ = &stream;
  ServeHTTP(stream);
  // Cleared before Run goes on, so a Stop posted later does not touch the destroyed stream.
  stream_ = nullptr;
  // From here WriteText refuses every write.
  MarkClosed();
  if (ws_) {
    beast::get_lowest_layer(*ws_).socket().close(ec);
  } else {
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
  // Cancels a pending watchdog wait, so that poll below completes it.
  if (writeTimer_) writeTimer_->cancel();
  // Completes what the close aborted; the rest (the stream's own timers) is
  // destroyed uninvoked with the io_context, so handlers refer to the session
  // by plain pointer: none runs after this.
  ioc_.restart();
  // Runs only the handlers that are ready now, namely those the close and cancel aborted.
  ioc_.poll();
}

void Session::ServeHTTP(beast::tcp_stream& stream) {
  bool first = true;
  while (!stopRequested_) {
    // A fresh parser for each request, since a parser holds a single message.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // 10 s for the first request, then 60 s of idle time between later requests on the same
    // connection.
    stream.expires_after(first ? std::chrono::steady_clock::duration(kReadTimeout) : kIdleTimeout);
    first = false;
    // Timeout, end of file, an oversized body or a malformed request ends the connection silently;
    // only a header overflow gets an answer.
    if (beast::error_code ec = Await([&](auto&& h) { http::async_read(stream, readBuffer_, parser, h); })) {
      if (ec == http::error::header_limit) {
        // HTTP/1.1, because no parsed request version is available.
        http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "431 Request Header Fields Too Large";
        res.keep_alive(false);
        res.prepare_payload();
        Send(stream, res);
      }
      return;
    }
    // Set from the parsed request until Route returns, so a Stop in between lets the answer
    // finish.
    busy_ = true;
    http::request<http::string_body> req = parser.release();
    // False after a WebSocket session, a close asked for by either side, a failed write, or a
    // stop.
    if (!Route(stream, req)) return;
    busy_ = false;
  }
}

template <class Body>
bool Session::Send(beast::tcp_stream& stream, http::response<Body>& res) {
  res.set(http::field::server, kServerName);
  // The deadline covers the whole answer, body included.
  stream.expires_after(kWriteTimeout);
  const beast::error_code ec = Await([&](auto&& h) { http::async_write(stream, res, h); });
  // Also false when the answer or the request asked to close, or when Stop came in during the
  // write.
  return !ec && res.keep_alive() && !stopRequested_;
}

// Answers one request; false when the connection must end.
bool Session::Route(beast::tcp_stream& stream, http::request<http::string_body>& req) {
  // Every answer keeps the request's keep-alive choice, except the 400 and 500 answers, which
  // close.
  const bool keepAlive = req.keep_alive();
  auto text = [&](http::status status, std::string body, std::string_view type) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
    res.keep_alive(keepAlive);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  };
  try {
    std::string_view target = SV(req.target());
    // The query is cut off before decoding, so an encoded "%3F" stays part of the path.
    target = target.substr(0, target.find('?'));
    std::string path;
    if (!DecodePath(target, path)) {
      auto res = text(http::status::bad_request, "400 Bad Request", "text/plain; charset=utf-8");
      res.keep_alive(false);
      return Send(stream, res);
    }
    const bool get = req.method() == http::verb::get, head = req.method() == http::verb::head;
    // Renders the index template with the provider's data. A template error is thrown and caught
    // below, which gives a 500 answer.
    if (get && path == "/") {
      auto page = doHTML(server_->templates, "index.html", TemplateData{server_->provider});
      if (!page) throw std::runtime_error(page.error.Text());
      auto res = text(static_cast<http::status>(page.value.status), std::move(page.value.body),
                      "text/html; charset=utf-8");
      return Send(stream, res);
    }
    if (get && path == "/index.html") {
      auto res = text(http::status::moved_permanently, "<a href=\"/\">Moved Permanently</a>.\n\n",
                      "text/html; charset=utf-8");
      res.set(http::field::location, "/");
      return Send(stream, res);
    }
    // Only GET may upgrade. Route returns false whatever the outcome, since the connection can no
    // longer serve HTTP.
    if (get && path == "/wsquorl") {
      ServeWebSocket(stream, req);
      return false;
    }
    // HEAD is served only for static files; a HEAD for "/" gets 404.
    if (get || head) {
      if (auto it = server_->routes.find(path); it != server_->routes.end()) {
        return ServeStatic(stream, req, it->second);
      }
    }
    auto res = text(http::status::not_found, "404 page not found", "text/plain");
    return Send(stream, res);
  } catch (const std::exception& e) {
    // A failing handler costs its request only.
    logging::Level(Severity::Error, "[Recovery] panic recovered: %s %s: %s", std::string(req.method_string()),
                   std::string(req.target()), e.what());
    if (!ws_) {  // after an upgrade the connection is no longer HTTP's
      auto res = text(http::status::internal_server_error, "", "text/plain");
      res.keep_alive(false);
      Send(stream, res);
    }
    return false;
  }
}

bool Session::ServeStatic(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                          const StaticFile& file) {
  // A route names a member of the asset store. A member that is missing throws, and the caller
  // answers 500.
  const auto found = server_->fs->find(file.member);
  if (found == server_->fs->end()) throw std::runtime_error("asset vanished: " + file.member);
  const std::string& data = found->second.data;
  const uint64_t size = data.size();
  const bool head = req.method() == http::verb::head;
  std::vector<ByteRange> ranges;
  const auto rangeHeader = req.find(http::field::range);
  auto base = [&](auto& res) {
    res.keep_alive(req.keep_alive());
    res.set(http::field::accept_ranges, "bytes");
  };
  // A Range header on an empty file is ignored, and the whole file is sent with 200.
  if (rangeHeader != req.end() && size > 0) {
    if (!ParseRanges(SV(rangeHeader->value()), size, ranges)) {
      http::response<http::string_body> res{http::status::range_not_satisfiable, req.version()};
      base(res);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::content_range, "bytes */" + std::to_string(size));
      res.body() = "invalid range: failed to overlap\n";
      res.prepare_payload();
      return Send(stream, res);
    }
    uint64_t sum = 0;
    for (const auto& r : ranges) sum += r.length;
    // Overlapping ranges can add up to more than the file: for size 100, "bytes=0-99,0-9" sums to
    // 110, and the file is sent whole with 200.
    if (sum > size) ranges.clear();  // asking for more than the file: send it whole
  }
  if (ranges.size() > 1) {
    // A fixed boundary, the same for every answer.
    const std::string boundary = "3d6b6a416f9b5";
    http::response<http::string_body> res{http::status::partial_content, req.version()};
    base(res);
    res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    std::string& body = res.body();
    for (const auto& r : ranges) {
      body += "\r\n--" + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
              std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) +
              "\r\nContent-Type: " + file.contentType + "\r\n\r\n";
      // Copies r.length bytes from r.start; ParseRanges keeps every range inside the file.
      body.append(data, r.start, r.length);
    }
    body += "\r\n--" + boundary + "--\r\n";
    res.prepare_payload();
    // HEAD gets the same headers and length as the GET answer, but no body.
    if (head) {
      http::response<http::empty_body> h{res.base()};
      h.content_length(res.body().size());
      return Send(stream, h);
    }
    return Send(stream, res);
  }
  // Whole file with 200, unless exactly one range was asked for.
  ByteRange r{0, size};
  http::status status = http::status::ok;
  if (ranges.size() == 1) {
    r = ranges[0];
    status = http::status::partial_content;
  }
  auto header = [&](auto& res) {
    base(res);
    res.set(http::field::content_type, file.contentType);
    if (status == http::status::partial_content) {
      res.set(http::field::content_range, "bytes " + std::to_string(r.start) + "-" +
                                              std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
    }
    // Set explicitly, because neither an empty_body nor a span_body computes it.
    res.content_length(r.length);
  };
  if (head) {
    http::response<http::empty_body> res{status, req.version()};
    header(res);
    return Send(stream, res);
  }
  http::response<http::span_body<const char>> res{status, req.version()};
  header(res);
  // The body points into the asset data without copying; server_->fs keeps that data alive.
  res.body() = {data.data() + r.start, static_cast<size_t>(r.length)};
  return Send(stream, res);
}

void Session::ServeWebSocket(beast::tcp_stream& stream, http::request<http::string_body>& req) {
  const auto origin = req.find(http::field::origin);
  if (origin != req.end() && Lower(OriginHost(SV(origin->value()))) != Lower(SV(req[http::field::host]))) {
    const std::string reason = "websocket: request origin not allowed by Upgrader.CheckOrigin";
    logging::Level(Severity::Warn, "Websocket upgrade: %v", reason);
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::sec_websocket_version, "13");
    res.body() = "Forbidden\n";
    res.keep_alive(false);
    res.prepare_payload();
    Send(stream, res);
    return;
  }
  // The tcp_stream deadline is switched off; from here the WebSocket timeouts set below govern the
  // connection.
  stream.expires_never();
  ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kReadTimeout;
  timeouts.idle_timeout = kIdleTimeout;  // pings at half of it; a peer that answers none is dropped
  timeouts.keep_alive_pings = true;
  ws_->set_option(timeouts);
  ws_->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
  // A larger message fails the read and ends the connection.
  ws_->read_message_max(kMaxMessage);
  // Each message goes out as a single frame.
  ws_->auto_fragment(false);
  busy_ = false;
  // The handshake answers the request already read, so nothing more is read from the socket for
  // it.
  if (beast::error_code ec = Await([&](auto&& h) { ws_->async_accept(req, h); })) {
    logging::Level(Severity::Warn, "Websocket upgrade: %v", ec.message());
    return;
  }
  // Created only after a successful upgrade; Run cancels it if it exists.
  writeTimer_ = std::make_unique<net::steady_timer>(ioc_);
  {
    std::lock_guard lock(server_->mxsock);
    // Added to the push targets only after the handshake, so no push is written into a socket
    // still speaking HTTP.
    server_->wsconn.push_back(shared_from_this());
  }
  // One set of command clients per page, registered with the main process for the life of the
  // connection.
  std::shared_ptr<commands::ProcessConnection> connection = server_->json->CreateProcessConnection();
  server_->mainprocess->RegisterConnection(connection);
  beast::error_code end;
  // Returns on a read error, a stop, or a message that does not decode.
  ReadLoop(*connection, end);
  {  // closeSocket
    std::lock_guard lock(server_->mxsock);
    // Removed before MarkClosed, so pushes stop reaching this connection first.
    std::erase_if(server_->wsconn, [this](const auto& c) { return c.get() == this; });
  }
  MarkClosed();
  server_->mainprocess->UnregisterConnection(connection.get());
  connection->CloseAllClient();  // clients a vanished page left open
  if (end == websocket::error::closed) {
    const auto reason = ws_->reason();
    // Going-away and abnormal closes are the usual ways a page leaves, so they are not logged. Any
    // other code is logged with its reason, e.g. "websocket: close 1008: policy".
    if (reason.code != websocket::close_code::going_away && reason.code != websocket::close_code::abnormal) {
      logging::Level(Severity::Error, "error: %v",
                     Format("websocket: close %d%s", static_cast<int>(reason.code),
                            reason.reason.empty() ? std::string() : ": " + std::string(reason.reason.c_str())));
    }
  }
}

void Session::ReadLoop(commands::ProcessConnection& connection, beast::error_code& end) {
  while (!stopRequested_) {
    // Emptied for each message, so the view below always holds exactly one message.
    readBuffer_.clear();
    if ((end = Await([&](auto&& h) { ws_->async_read(readBuffer_, h); }))) return;
    // Valid only until the next clear. DecodeProcessCmd produces owned strings before the buffer
    // is reused.
    const std::string_view message(static_cast<const char*>(readBuffer_.cdata().data()), readBuffer_.size());
    auto cmd = DecodeProcessCmd(message);
    if (!cmd) return;  // not a command: the connection ends without an answer
    try {
      // The handler runs on this thread, so a blocking command delays only this connection. Its
      // answer takes the direct Enqueue path in WriteText.
      wsquorl_analyze(*this, server_->handlers, connection, cmd.value);
    } catch (const std::exception& e) {
      logging::Level(Severity::Error, "[Recovery] panic recovered: %s: %s", cmd.value.Cmd, e.what());
      // The error answer carries the request's RefID and Cmd, null Data, and the exception text.
      wsquorl_analyze_error(*this, Json{{"RefID", cmd.value.RefId}, {"Cmd", cmd.value.Cmd}, {"Data", nullptr},
                                        {"Error", e.what()}});
    }
  }
}

Error Session::WriteText(std::string text) {
  std::lock_guard lock(mutex_);
  // Refused after MarkClosed, or after a peer has been dropped.
  if (closed_) return Error("websocket: close sent");
  // With 1024 messages unwritten, the connection is closed. The close is posted so that the socket
  // is touched on the session thread only.
  if (queued_.load() >= kMaxQueued) {
    closed_ = true;  // a peer this far behind is dropped
    net::post(ioc_, [this] { beast::get_lowest_layer(*ws_).socket().close(); });
    return Error("websocket: peer does not read");
  }
  // Counted before the post, so a burst of writes from another thread sees the growing count.
  ++queued_;
  if (ioc_.get_executor().running_in_this_thread()) {
    Enqueue(std::move(text));  // an answer leaves before the next read is started
  } else {
    // From another thread the text is moved into a posted handler and queued on the session
    // thread.
    net::post(ioc_, [this, t = std::move(text)]() mutable { Enqueue(std::move(t)); });
  }
  return {};
}

void Session::MarkClosed() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void Session::Enqueue(std::string text) {
  queue_.push_back(std::move(text));
  // A write chain starts only if none is running; otherwise the message waits its turn in the
  // queue.
  if (!writing_) WriteNext();
}

void Session::WriteNext() {
  // With nothing left, or the socket gone, the rest is discarded and queued_ is kept in step with
  // the queue.
  if (queue_.empty() || !ws_ || !beast::get_lowest_layer(*ws_).socket().is_open()) {
    queued_ -= queue_.size();
    queue_.clear();
    writing_ = false;
    return;
  }
  writing_ = true;
  // Each message is timed from its own start, not from when the chain began.
  writeStarted_ = std::chrono::steady_clock::now();
  // While a wait is already pending, it picks up the new writeStarted_ when it fires.
  if (!watchdogArmed_) Watchdog(writeStarted_ + kWriteTimeout);
  ws_->text(true);
  // The buffer refers to queue_.front(). push_back on a deque leaves references to existing
  // elements valid, so the buffer stays in place until the handler pops it.
  ws_->async_write(net::buffer(queue_.front()), [this](beast::error_code ec, size_t) {
    queue_.pop_front();
    --queued_;
    if (ec) {
      // A failed write closes the socket, which also ends the pending read and so ReadLoop.
      beast::get_lowest_layer(*ws_).socket().close(ec);
      queued_ -= queue_.size();
      queue_.clear();
      writing_ = false;
      return;
    }
    WriteNext();
  });
}

// One timer watches every write of the connection, so a write that completes
// at once (nearly all) costs no timer call.
void Session::Watchdog(std::chrono::steady_clock::time_point at) {
  watchdogArmed_ = true;
  writeTimer_->expires_at(at);
  writeTimer_->async_wait([this](beast::error_code ec) {
    watchdogArmed_ = false;
    // A cancelled wait, or one that finds no write pending, disarms; the next WriteNext arms the
    // watchdog again.
    if (ec || !writing_) return;
    // Example: armed at t0+10 s; message one finished at t0+2 s and message two started at t0+3 s.
    // At t0+10 s the deadline is t0+13 s, so the timer waits again until then.
    const auto deadline = writeStarted_ + kWriteTimeout;
    if (std::chrono::steady_clock::now() >= deadline) {
      beast::get_lowest_layer(*ws_).socket().close(ec);  // the peer stopped reading
    } else {
      Watchdog(deadline);
    }
  });
}

// ---------------------------------------------------------------------------
// Accepting and shutting down

void ServerHandler::Impl::StartSession(std::shared_ptr<Session> s, tcp::socket socket) {
  {
    std::lock_guard lock(sessionsMu);
    // Refused connections are closed without an HTTP answer.
    if (stopping || sessions.size() >= kMaxConnections) {
      beast::error_code ec;
      socket.close(ec);
      return;
    }
    sessions.push_back(s);
  }
  // Detached. The captures keep both the session and Impl alive until Run returns.
  std::thread([self = shared_from_this(), s, sock = std::move(socket)]() mutable {
    s->Run(std::move(sock));
    // Only after Run has returned, so the wait in the destructor or in closeServer sees the thread
    // finished.
    self->EndSession(s.get());
  }).detach();
}

void ServerHandler::Impl::EndSession(const Session* s) {
  std::lock_guard lock(sessionsMu);
  sessions.remove_if([s](const auto& p) { return p.get() == s; });
  // Wakes the destructor and closeServer, whichever is waiting for the list to empty.
  sessionsCv.notify_all();
}

void ServerHandler::Impl::Accept() {
  // A new Session for each accept; the socket is created on that session's io_context.
  auto session = std::make_shared<Session>(shared_from_this());
  listener->acceptor.async_accept(session->ioc(), [this, session](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      StartSession(session, std::move(socket));
      // The next accept is queued only after this one has been handed off, so there is always
      // exactly one accept in flight.
      Accept();
      return;
    }
    // An aborted accept means closeServer closed the acceptor, and the chain ends.
    if (ec == net::error::operation_aborted || !listener->acceptor.is_open()) return;
    static const beast::error_code transient[] = {
        net::error::no_descriptors, net::error::no_buffer_space, net::error::no_memory,
        net::error::connection_aborted, net::error::connection_reset};
    // Errors outside this list are fatal.
    if (std::find(std::begin(transient), std::end(transient), ec) == std::end(transient)) {
      logging::Fatal("Serve: %s\n", ec.message());
    }
    // Out of descriptors or an aborted handshake: wait a little and go on.
    logging::Level(Severity::Warn, "http: Accept error: %v; retrying in 100ms", ec.message());
    // The shared_ptr captured in the handler keeps the timer alive until it fires.
    auto timer = std::make_shared<net::steady_timer>(listener->ioc, 100ms);
    timer->async_wait([this, timer](beast::error_code e) {
      if (!e && listener->acceptor.is_open()) Accept();
    });
  });
}

void ServerHandler::Impl::SendCommand(const Json& value) {
  std::lock_guard lock(mxsock);
  // WriteText only queues, so the lock is held briefly. Errors, such as a connection already
  // closed, are ignored.
  for (const auto& conn : wsconn) WriteData(*conn, value);
}

ServerHandler::ServerHandler(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Unlike closeServer's 100 ms limit, this waits with no limit until every session thread has
// ended.
ServerHandler::~ServerHandler() {
  Close();
  std::unique_lock lock(impl_->sessionsMu);
  impl_->sessionsCv.wait(lock, [&] { return impl_->sessions.empty(); });
}

const std::string& ServerHandler::Address() const { return impl_->address; }

void ServerHandler::Close() {
  if (impl_->closed) return;
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl_->mxsock);
    // wsconn is emptied under the lock, and Stop is called outside it.
    open.swap(impl_->wsconn);
  }
  for (const auto& s : open) s->Stop();
  closeServer(*this);
}

void closeServer(ServerHandler& server) {
  auto& impl = *server.impl_;
  if (impl.closed) return;
  impl.closed = true;
  // Posted, because the acceptor belongs to the accept thread. The pending accept aborts, the
  // io_context runs out of work, and the join below returns.
  net::post(impl.listener->ioc, [&impl] {
    beast::error_code ec;
    impl.listener->acceptor.close(ec);
  });
  if (impl.acceptThread.joinable()) impl.acceptThread.join();
  std::unique_lock lock(impl.sessionsMu);
  // Refuses any further session, then stops every live one, HTTP sessions included.
  impl.stopping = true;
  for (const auto& s : impl.sessions) s->Stop();
  // Waits at most 100 ms. A session still inside a command ends when that command returns.
  if (!impl.sessionsCv.wait_for(lock, kShutdownLimit, [&] { return impl.sessions.empty(); })) {
    // Sessions busy in a command end when it returns; the program goes on.
    std::fputs("Server forced to shutdown\n", stderr);
  }
  lock.unlock();
  logging::Level(Severity::Info, "Stopped Web Server HTTP running at %s", impl.address);
}

void ServerHandler::SendCommand(const Json& value) { impl_->SendCommand(value); }
void ServerHandler::ReloadDevice() { SendCommand(PushCommand("ReloadDevice")); }
void ServerHandler::ReloadParameters() { SendCommand(PushCommand("ReloadParameters")); }
void ServerHandler::AsioReset() { SendCommand(PushCommand("AsioReset")); }
void ServerHandler::UpdateTheme(const std::string& theme) { SendCommand(PushCommand("UpdateTheme", theme)); }

size_t ServerHandler::ConnectionCount() const {
  std::lock_guard lock(impl_->mxsock);
  return impl_->wsconn.size();
}

Result<std::unique_ptr<ServerHandler>> runServer(Listener listener, bool isWeb, const std::vector<std::string>& ipaddr,
                                                 const Services& services) {
  auto impl = std::make_shared<ServerHandler::Impl>();
  impl->fs = services.assets;
  // Without provided assets, the built-in asset store is used.
  if (!impl->fs) {  // AddStaticWebsite
    auto fs = AssetFS();
    if (!fs) return fs.error;
    impl->fs = fs.value;
  }
  // Routes are built from the "static" directory through FilterRemoveHTML.
  if (Error e = SetupFiles(impl->routes, *impl->fs, "static", FilterRemoveHTML)) return e;
  auto templates = setHTMLTemplates(*impl->fs, "templates");
  if (!templates) return templates.error;
  impl->templates = std::move(templates.value);
  // The data provider is built once here; the theme is read once, at start.
  impl->provider = MakeDataProvider(*services.config, isWeb, ipaddr, *services.mainprocess, *services.json,
                                    *services.parameters, services.theme ? services.theme() : std::string());
  impl->handlers = Handlers{services.manager, services.parameters, services.json};
  impl->mainprocess = services.mainprocess;
  impl->json = services.json;
  impl->address = listener.Address();
  // Moves the socket out; a Listener that was already empty leaves nothing, and that case fails
  // here.
  impl->listener = listener.Release();
  if (!impl->listener) return Error("listener is closed");
  // Queued before the thread starts, so run() has work and does not return at once.
  impl->Accept();
  // A raw pointer suffices: closeServer, called from the ServerHandler's Close and destructor,
  // joins this thread while the handler still holds impl.
  impl->acceptThread = std::thread([impl = impl.get()] {
    logging::Level(Severity::Info, "Start Web Server HTTP running at %s", impl->address);
    impl->listener->ioc.run();
  });
  return std::make_unique<ServerHandler>(std::move(impl));
}

// ---------------------------------------------------------------------------
// The external server

ExternalWebServer::ExternalWebServer(Services services, Report report)
    : services_(std::move(services)), report_(std::move(report)) {}

ExternalWebServer::~ExternalWebServer() { StopServerWeb(); }

void ExternalWebServer::StartServerWeb(const devices::DeviceParameters& params) {
  // Any running server is closed first, so a restart on the same port binds after the old acceptor
  // has closed.
  StopServerWeb();
  if (!params.WebHTTPEnable) {
    // A disabled server is reported as "-" with no error flag.
    report_("-", false);
    return;
  }
  // The interface always goes in brackets; an empty interface leaves the host empty, which means
  // every interface.
  auto listener = Listener::Listen(Format("[%s]:%d", params.WebHTTPInterface, params.WebHTTPPort));
  // The listen error becomes the server result, so both failures share the one path below.
  Result<std::unique_ptr<ServerHandler>> server = listener.error;
  if (listener) server = runServer(std::move(listener.value), true, {}, services_);
  if (!server) {
    logging::Level(Severity::Error, "Web Server: %s", server.error.Text());
    report_(server.error.Text(), true);
    return;
  }
  server_ = std::move(server.value);
  // Reported only after server_ is set, so IsRunning is already true.
  report_("OK", false);
}

void ExternalWebServer::StopServerWeb() {
  if (!server_) return;
  server_->Close();
  server_.reset();
}

bool ExternalWebServer::IsRunning() const { return server_ != nullptr; }

void ExternalWebServer::SendCommand(const std::string& cmd, const Json& data) {
  // Pushes made while no server runs are dropped.
  if (server_) server_->SendCommand(PushCommand(cmd, data));
}

}  // namespace mirlot::web
