// A small HTTP and WebSocket client on Beast for the server tests.
#pragma once

#include <utility>  // before Boost: Beast 1.74 with GCC 12 needs it first

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirlot::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct HttpReply {
  int status = 0;  // 0: no answer (connection closed)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline std::string LowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

/// One request on a fresh connection to 127.0.0.1:port.
inline HttpReply Http(unsigned port, http::verb method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.keep_alive(false);
  for (const auto& [name, value] : headers) req.set(name, value);
  beast::error_code ec;
  http::write(socket, req, ec);
  HttpReply reply;
  if (ec) return reply;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);
  parser.body_limit(64u << 20);
  http::read(socket, buffer, parser, ec);
  if (ec) return reply;
  auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) reply.headers[LowerText(std::string(f.name_string()))] = std::string(f.value());
  reply.body = res.body();
  return reply;
}

/// Sends raw bytes to 127.0.0.1:port and returns the status of the answer (0: none).
inline int RawStatus(unsigned port, const std::string& bytes) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  beast::error_code ec;
  net::write(socket, net::buffer(bytes), ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  http::read(socket, buffer, parser, ec);
  return ec ? 0 : static_cast<int>(parser.get().result_int());
}

/// A page's WebSocket connection to 127.0.0.1:port/wsquorl.
class WsClient {
 public:
  /// Connects and upgrades; on refusal returns the error and sets `status`.
  beast::error_code Connect(unsigned port, const std::string& origin = "", int* status = nullptr) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return ec;
    if (!origin.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    }
    ws_.read_message_max(64u << 20);
    websocket::response_type res;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), "/wsquorl", ec);
    if (status) *status = static_cast<int>(res.result_int());
    return ec;
  }

  beast::error_code Send(std::string_view text, bool binary = false) {
    beast::error_code ec;
    ws_.binary(binary);
    ws_.write(net::buffer(text.data(), text.size()), ec);
    return ec;
  }

  /// The next message, or nothing when the connection ended (see error(), reason()).
  std::optional<std::string> Read() {
    beast::flat_buffer buffer;
    ws_.read(buffer, error_);
    if (error_) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  /// Sends `text` and returns the next message.
  std::optional<std::string> Ask(std::string_view text) {
    if (Send(text)) return std::nullopt;
    return Read();
  }

  /// The peer vanishes: the socket closes without a close frame.
  void Abort() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  const beast::error_code& error() const { return error_; }
  websocket::close_reason reason() const { return ws_.reason(); }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  beast::error_code error_;
};

}  // namespace mirlot::test
