/*
 * A WebSocket client for the soak, built on Boost.Beast, with a single io_context that Impl::Run
 * drives under a deadline for each operation. Connect resolves host:port synchronously, then
 * chains an asynchronous connect and the handshake on /wsquorl. Call writes one JSON request, then
 * chains reads until the message carrying its RefID arrives, counting pushes on the way. A
 * deadline or a network failure drops the connection through Vanish, so later Calls fail with "not
 * connected" until Connect is called again.
 */
#include "tests/soak/page_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <optional>

namespace mirlot::soak {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct PageClient::Impl {
  asio::io_context io;
  std::optional<websocket::stream<beast::tcp_stream>> ws;

  // Runs the queued operations until they finish or `timeout` passes; on the
  // deadline the socket is closed so the operations end with an error.
  bool Run(std::chrono::milliseconds timeout) {
    // restart is needed because the previous run left the context stopped.
    io.restart();
    io.run_for(timeout);
    // stopped() means the context ran out of work, so every handler finished before the deadline.
    if (io.stopped()) return true;
    beast::error_code ignored;
    ws->next_layer().socket().close(ignored);
    io.restart();
    // Closing the socket makes the pending operations complete with errors. Running them to the
    // end means no handler still refers to the caller's locals once Run returns.
    io.run();  // the cancelled handlers
    return false;
  }
};

PageClient::PageClient() : impl_(std::make_unique<Impl>()) {}
PageClient::~PageClient() { Vanish(); }

bool PageClient::Connected() const { return impl_->ws && impl_->ws->is_open(); }

Error PageClient::Connect(const std::string& address, std::chrono::milliseconds timeout) {
  Vanish();
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error("bad address " + address);
  std::string host = address.substr(0, colon);
  // The port comes after the last colon. An IPv6 literal such as "[::1]:8080" gives host "::1"
  // once its brackets are stripped.
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);

  impl_->ws.emplace(impl_->io);
  // Starts as timed_out, so a deadline hit before any handler ran reports that error.
  beast::error_code result = asio::error::timed_out;
  tcp::resolver resolver(impl_->io);
  beast::error_code ec;
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return Error("resolve " + address + ": " + ec.message());
  auto& ws = *impl_->ws;
  // The handlers capture locals by reference, which holds only because Run waits for all of them
  // before Connect returns.
  beast::get_lowest_layer(ws).async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    if (e) {
      result = e;
      return;
    }
    ws.async_handshake(address, "/wsquorl", [&](beast::error_code h) { result = h; });
  });
  if (!impl_->Run(timeout) || result) {
    Vanish();
    return Error("connect " + address + ": " + result.message());
  }
  // Messages are sent as text frames.
  ws.text(true);
  return {};
}

PageClient::Answer PageClient::Call(const std::string& cmd, const Json& data, std::chrono::milliseconds timeout) {
  Answer out;
  out.transport = true;
  if (!Connected()) {
    out.error = Error("not connected");
    return out;
  }
  auto& ws = *impl_->ws;
  // Each call gets a fresh RefID, so late answers to earlier calls that timed out can be told
  // apart and skipped.
  const int64_t ref = nextRef_++;
  const std::string text = Json{{"RefID", ref}, {"Cmd", cmd}, {"Data", data}}.dump();
  beast::flat_buffer buffer;
  beast::error_code result = asio::error::timed_out;
  bool answered = false;
  // Reads messages until the one answering `ref`; pushes are counted.
  std::function<void()> readNext = [&] {
    ws.async_read(buffer, [&](beast::error_code e, size_t) {
      if (e) {
        result = e;
        return;
      }
      const std::string message = beast::buffers_to_string(buffer.data());
      // The buffer is emptied before parsing, so the next read starts with nothing in it.
      buffer.consume(buffer.size());
      // Parsing without exceptions: malformed text yields a discarded value, which is not an
      // object and is skipped like a stale answer.
      const Json j = Json::parse(message, nullptr, false);
      if (j.is_object() && !j.contains("RefID")) {
        ++pushes_;
        readNext();
        return;
      }
      if (!j.is_object() || j.value("RefID", int64_t{-1}) != ref) {
        readNext();  // an answer to an earlier request that timed out
        return;
      }
      answered = true;
      result = {};
      out.data = j.contains("Data") ? j["Data"] : Json();
      if (const std::string err = j.value("Error", std::string()); !err.empty()) out.error = Error(err);
    });
  };
  ws.async_write(asio::buffer(text), [&](beast::error_code e, size_t) {
    if (e) {
      result = e;
      return;
    }
    readNext();
  });
  const bool inTime = impl_->Run(timeout);
  // answered stays false when the write or a read failed; result then holds that error.
  if (!inTime || !answered) {
    out.error = Error(cmd + ": " + (inTime ? result.message() : std::string("no answer in time")));
    Vanish();
    return out;
  }
  out.transport = false;
  return out;
}

void PageClient::Vanish() {
  if (!impl_->ws) return;
  beast::error_code ignored;
  // The socket is shut down and closed without a WebSocket close frame, and the reset makes
  // Connected() false.
  impl_->ws->next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->ws->next_layer().socket().close(ignored);
  impl_->ws.reset();
}

}  // namespace mirlot::soak
