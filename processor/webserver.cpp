// Boost.Beast lives in this file only: it is slow to compile.
#include <utility>

#include "processor/webserver.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "processor/instance.h"
#include "processor/log.h"
#include "processor/page.h"
#include "processor/params.h"

namespace mirlot::torvin {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// A page of another site must not drive an instance with its visitor's
// reach into the studio network: a WebSocket upgrade whose Origin names
// another host than the one asked is refused. No Origin (a program, not a
// browser page) is accepted.
bool SameOrigin(const http::request<http::string_body>& req) {
  const auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;
  beast::string_view o = origin->value();
  const size_t scheme = o.find("://");
  // An Origin without a scheme, such as "null", is refused.
  if (scheme == beast::string_view::npos) return false;
  o = o.substr(scheme + 3);
  o = o.substr(0, o.find_first_of("/?#"));
  return beast::iequals(o, req[http::field::host]);
}
using tcp = asio::ip::tcp;

// Largest WebSocket request, 1 MiB; a larger message ends its session.
constexpr size_t kMaxMessage = 1 << 20;
// Limit on open HTTP and WebSocket sessions together; sockets accepted beyond it are closed at
// once.
constexpr int kMaxConnections = 64;

// HTML escaping of values put into the page, so a processor or preset name cannot add markup.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view marker, const std::string& value) {
  // The search resumes after the inserted value, so a value containing the marker is not replaced
  // again.
  for (size_t at = 0; (at = text.find(marker, at)) != std::string::npos; at += value.size())
    text.replace(at, marker.size(), value);
}

// The parameter table as the page builds its controls from it. "<" is
// written as an escape so the JSON cannot end the script element it sits in.
std::string ParamsJson() {
  Json list = Json::array();
  for (const ParamInfo& p : Params()) list.push_back({{"path", p.path}, {"boolean", p.boolean}, {"min", p.min}, {"max", p.max}});
  std::string text = list.dump();
  ReplaceAll(text, "<", "\\u003c");
  return text;
}

// The page with the name and the preset on air filled in, so it reads
// right before its script has connected (and without scripts).
std::string InstancePage(const Json& s) {
  // A missing page file gives an empty body; the summary must hold "processorname" and "preset" as
  // strings.
  std::string page(PageFile("index.html").value_or(""));
  ReplaceAll(page, "@NAME@", Escape(s["processorname"].get<std::string>()));
  ReplaceAll(page, "@PRESET@", Escape(s["preset"].get<std::string>()));
  // Built once on first use, as the parameter table does not change.
  static const std::string params = ParamsJson();
  ReplaceAll(page, "@PARAMS@", params);
  return page;
}

struct Static {
  std::string_view data;
  const char* type;
};

std::optional<Static> StaticFile(const std::string& target) {
  if (target == "/page.js") return Static{*PageFile("page.js"), "text/javascript; charset=utf-8"};
  if (target == "/page.css") return Static{*PageFile("page.css"), "text/css; charset=utf-8"};
  return std::nullopt;
}

class Server;

// One WebSocket connection: it reads a request, answers it through the instance with this
// connection's Session, and only then reads the next, so answers come back in order.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, Server* server);
  ~WsSession();
  void Start(http::request<http::string_body> req);

 private:
  void Read();
  void OnRead(beast::error_code ec);

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  // A member because async_write reads it after OnRead has returned.
  std::string answer_;
  Server* server_;
  Session session_;
  // Set once the handshake succeeded; the destructor decrements pages_ only then.
  bool open_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Server* server);
  ~HttpSession();
  void Read();

 private:
  void OnRead(beast::error_code ec);
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  // A fresh parser for each request, since a parser reads one message.
  std::optional<http::request_parser<http::string_body>> parser_;
  // A member so it lives while async_write sends it.
  http::response<http::string_body> res_;
  Server* server_;
};

// Sessions live in the handlers of the server's io_context and point back at
// the server without owning it: destroying the server destroys the context,
// its pending handlers and with them every session and socket.
class Server {
 public:
  Server(unsigned port, std::shared_ptr<Instance> instance) : port_(port), instance_(std::move(instance)) {}

  void Start() {
    beast::error_code ec;
    const tcp::endpoint ep(asio::ip::address_v4::any(), static_cast<unsigned short>(port_));
    // Each step runs only when the previous ones succeeded; the first error is logged below.
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      Log(kWarn, "web server: cannot listen on port " + std::to_string(port_) + ": " + ec.message());
    } else {
      listening_ = true;
      Accept();
    }
    // The thread runs even when nothing listens, so Stop and Status work the same for a server
    // that could not bind.
    done_ = finished_.get_future();
    thread_ = std::thread([this] {
      ioc_.run();
      // Lets Stop wait with a time-out instead of blocking in join.
      finished_.set_value();
    });
  }

  /// 0 when the server thread ended within the time-out.
  ~Server() {
    // Dropping the guard and stopping the context make run return, so the join ends.
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int Stop(int timeout_ms) {
    // Only the first call requests the stop; a call after a time-out just waits again.
    if (!stopped_.exchange(true)) {
      listening_ = false;
      work_.reset();
      ioc_.stop();
    }
    // A negative time-out counts as 0, which only polls.
    if (done_.wait_for(std::chrono::milliseconds(std::max(timeout_ms, 0))) != std::future_status::ready) return -1;
    if (thread_.joinable()) thread_.join();
    listening_ = false;
    return 0;
  }

  // Bit 0 listening, bit 1 at least one WebSocket page open; 3 means both.
  int Status() const { return (listening_ ? 1 : 0) | (pages_ > 0 ? 2 : 0); }
  Instance& GetInstance() { return *instance_; }
  asio::io_context& Context() { return ioc_; }
  // Declared before ioc_, so they outlive it and the sessions it destroys can still decrement
  // them.
  std::atomic<int> pages_{0}, connections_{0};

 private:
  void Accept() {
    acceptor_.async_accept(ioc_, [this](beast::error_code ec, tcp::socket s) {
      // An aborted accept or a closed acceptor ends the accept loop without re-arming it.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        // Over the limit, s is destroyed with the handler, closing the connection.
        if (connections_ < kMaxConnections) std::make_shared<HttpSession>(std::move(s), this)->Read();
      } else {
        Log(kWarn, "web server: accept failed: " + ec.message());
      }
      // Re-armed after errors too, so one failed accept does not stop the server.
      Accept();
    });
  }

  unsigned port_;
  std::shared_ptr<Instance> instance_;
  asio::io_context ioc_{1};
  // Keeps run from returning while no handler is pending, e.g. after a failed bind.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> listening_{false}, stopped_{false};
  std::promise<void> finished_;
  std::future<void> done_;
  std::thread thread_;
};

HttpSession::HttpSession(tcp::socket socket, Server* server) : stream_(std::move(socket)), server_(server) {
  // Each session counts against kMaxConnections from construction to destruction.
  ++server_->connections_;
}
HttpSession::~HttpSession() { --server_->connections_; }

void HttpSession::Read() {
  parser_.emplace();
  // A body above 64 KiB fails the read; an idle or slow client is cut after 60 s.
  parser_->body_limit(64 * 1024);
  stream_.expires_after(std::chrono::seconds(60));
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
}

void HttpSession::OnRead(beast::error_code ec) {
  if (ec) {
    // With no pending handler holding it, the session is destroyed after this.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  auto req = parser_->release();
  const bool upgrade = websocket::is_upgrade(req);
  // An accepted upgrade hands the socket to a WsSession, which counts it itself; this session ends
  // when the handler returns.
  if (upgrade && SameOrigin(req)) {
    // The WebSocket stream sets its own timeouts, so the HTTP deadline is cleared.
    stream_.expires_never();
    std::make_shared<WsSession>(stream_.release_socket(), server_)->Start(std::move(req));
    return;
  }
  res_ = {};
  res_.version(req.version());
  res_.keep_alive(req.keep_alive());
  res_.set(http::field::server, "TORVIN.QZ");
  res_.set("X-Content-Type-Options", "nosniff");
  const std::string target(req.target());
  // A cross-origin upgrade gets 403, and the connection closes after it.
  if (upgrade) {
    res_.result(http::status::forbidden);
    res_.keep_alive(false);
    res_.body() = "Forbidden\n";
  } else if (req.method() != http::verb::get) {
    res_.result(http::status::method_not_allowed);
  } else if (target == "/" || target == "/index.html") {
    res_.set(http::field::content_type, "text/html; charset=utf-8");
    res_.set("Content-Security-Policy",
             "default-src 'self'; connect-src 'self'; img-src 'self' blob: data:; frame-ancestors 'none'");
    res_.body() = InstancePage(server_->GetInstance().Summary());
  } else if (auto file = StaticFile(target)) {
    res_.set(http::field::content_type, file->type);
    res_.body() = std::string(file->data);
  } else if (target == "/status.json") {
    res_.set(http::field::content_type, "application/json");
    // Invalid UTF-8 in strings is replaced instead of making dump throw.
    res_.body() = server_->GetInstance().Summary().dump(-1, ' ', false, Json::error_handler_t::replace);
  } else {
    res_.result(http::status::not_found);
    res_.body() = "not found\n";
  }
  res_.prepare_payload();
  // After a keep-alive response the same session reads the next request; otherwise it shuts its
  // send side.
  http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec || !self->res_.keep_alive()) {
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    self->Read();
  });
}

WsSession::WsSession(tcp::socket socket, Server* server) : ws_(std::move(socket)), server_(server) {
  ++server_->connections_;
}
WsSession::~WsSession() {
  if (open_) --server_->pages_;
  --server_->connections_;
}

void WsSession::Start(http::request<http::string_body> req) {
  // Beast's suggested server timeouts for the handshake and idle connections.
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(kMaxMessage);
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    self->open_ = true;
    ++self->server_->pages_;
    self->Read();
  });
}

void WsSession::Read() {
  // Cleared so each message is read on its own.
  buffer_.clear();
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
}

void WsSession::OnRead(beast::error_code ec) {
  if (ec) return;  // closed, timed out or too big: the session ends
  // The same session_ serves every message of this connection.
  answer_ = server_->GetInstance().Handle(session_, beast::buffers_to_string(buffer_.data())).text;
  ws_.text(true);
  ws_.async_write(asio::buffer(answer_), [self = shared_from_this()](beast::error_code ec, size_t) {
    // A write error ends the session.
    if (!ec) self->Read();
  });
}

std::mutex g_servers_mutex;
std::map<int64_t, std::shared_ptr<Server>> g_servers;
// Ids start at 1 and are never reused.
int64_t g_next_id = 1;

}  // namespace

int64_t StartServer(unsigned port, std::shared_ptr<Instance> instance) {
  auto server = std::make_shared<Server>(port, std::move(instance));
  // Started outside the map lock; a failed bind still registers the server, with status bit 0
  // clear.
  server->Start();
  std::lock_guard g(g_servers_mutex);
  const int64_t id = g_next_id++;
  g_servers[id] = std::move(server);
  return id;
}

int StopServer(int64_t id, int timeout_ms) {
  std::shared_ptr<Server> server;
  {
    std::lock_guard g(g_servers_mutex);
    auto it = g_servers.find(id);
    if (it == g_servers.end()) return -1;
    // The copy keeps the server alive while Stop waits outside the lock, so other calls are not
    // held up.
    server = it->second;
  }
  // On a time-out the server stays registered, so the caller can try again.
  if (server->Stop(timeout_ms) < 0) return -1;
  std::lock_guard g(g_servers_mutex);
  // The server is destroyed once no other copy holds it.
  g_servers.erase(id);
  return 0;
}

int ServerStatus(int64_t id) {
  std::lock_guard g(g_servers_mutex);
  auto it = g_servers.find(id);
  // An unknown or stopped id reports 0.
  return it == g_servers.end() ? 0 : it->second->Status();
}

}  // namespace mirlot::torvin
