// The program's HTTP servers: the internal one on the loopback address that
// the desktop window shows, and the optional external one that other machines
// reach. Both carry the same routes:
//   GET "/"             the template "index.html", 200
//   GET "/index.html"   301, Location "/"
//   GET "/wsquorl"      WebSocket command channel (web/channel.h)
//   GET, HEAD "/<path>" every file of the assets' "static/" directory not
//                       ending in ".html", with its content type and ranges
//   anything else       404
// A handler that fails is answered 500 and the server goes on.
//
// Limits: a request must arrive within 10 s (60 s for the next request of a
// kept-alive connection), an answer must be written within 10 s, headers
// up to 1 MiB, at most 256 connections at once (more are closed on accept).
// WebSocket: messages up to 1 MiB (a larger one closes that connection with
// code 1009 "message too big"), every write done within 10 s or the
// connection is dropped, a silent peer (no answer to pings) dropped after 60 s.
// A foreign Origin is refused with 403; no Origin is accepted.
//
// Threads: each server has an accept thread and one thread per connection;
// a WebSocket connection's commands run one at a time on its thread. Pushes
// (SendCommand and the named ones) may come from any thread; they are queued
// on each connection under `mxsock` and the connection's own lock (lock order:
// mxsock, then a connection's), and never wait for a peer. Close and the
// ExternalWebServer operations belong to one owning thread (the assembly for
// the internal server, the supervisor for the external one).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/supervisor.h"
#include "common/error.h"
#include "devices/records.h"
#include "web/channel.h"
#include "web/webutils.h"

namespace mirlot::devices {
class MainProcess;
class DriverDeviceManager;
}  // namespace mirlot::devices
namespace mirlot::parameters {
class ParametersManager;
}

namespace mirlot::web {

/// A listening TCP socket, made before the server that serves on it.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;

  /// Listens on "host:port" or "[host]:port": an IP address or a name, an
  /// empty host meaning every interface (IPv4 and IPv6), port 0 a free port.
  /// The error text names the address and the cause, as in
  /// "listen tcp [127.0.0.1]:8080: bind: address already in use".
  static Result<Listener> Listen(const std::string& address);

  /// The bound address ("127.0.0.1:40123", "[::]:8080"); "" when closed.
  std::string Address() const;
  unsigned Port() const;
  bool IsOpen() const;

  struct Impl;
  /// The server takes the socket over.
  std::unique_ptr<Impl> Release();

 private:
  std::unique_ptr<Impl> impl_;
};

/// What a server works with; everything must outlive the server.
struct Services {
  const app::Config* config = nullptr;  // Title and processInfo are used
  devices::MainProcess* mainprocess = nullptr;
  devices::DriverDeviceManager* manager = nullptr;
  parameters::ParametersManager* parameters = nullptr;
  ProcessJSONServer* json = nullptr;
  /// The theme of the window settings, read when a server is built; may be empty.
  std::function<std::string()> theme;
  /// The assets to serve; null: the program's own (AssetFS()).
  std::shared_ptr<const MemFS> assets;
};

class ServerHandler {
 public:
  struct Impl;
  explicit ServerHandler(std::shared_ptr<Impl> impl);
  /// Closes the server if that was not done; waits for its threads.
  ~ServerHandler();
  ServerHandler(const ServerHandler&) = delete;
  ServerHandler& operator=(const ServerHandler&) = delete;

  /// The listener's address ("127.0.0.1:40123").
  const std::string& Address() const;

  /// Closes every WebSocket connection, then closeServer. A second call does nothing.
  void Close();

  /// Queues `value` (JSON text plus a line feed) on every open WebSocket
  /// connection, in list order; a connection that fails is skipped. Any thread.
  void SendCommand(const Json& value);
  /// The named pushes: {"Cmd": name, "Data": null}; UpdateTheme carries the theme.
  void ReloadDevice();
  void ReloadParameters();
  void AsioReset();
  void UpdateTheme(const std::string& theme);

  /// Open WebSocket connections (`wsconn`).
  size_t ConnectionCount() const;

 private:
  friend void closeServer(ServerHandler& server);
  std::shared_ptr<Impl> impl_;
};

/// Builds the data provider and routes and serves `listener` on a new thread;
/// logs "Start Web Server HTTP running at %s" there and "Stopped Web Server HTTP
/// running at %s" at shutdown. Errors: the assets or templates cannot be read
/// (the server then does not start).
Result<std::unique_ptr<ServerHandler>> runServer(Listener listener, bool isWeb, const std::vector<std::string>& ipaddr,
                                                 const Services& services);

/// Stops accepting, ends every connection (an HTTP answer being written is
/// finished first), and waits up to 100 ms for them. A connection still busy
/// in a command then ends when the command returns ("Server forced to
/// shutdown" on the standard error stream); the program goes on.
void closeServer(ServerHandler& server);

/// The external web server, as the supervisor drives it.
class ExternalWebServer final : public app::ExternalServer {
 public:
  /// `report(text, isError)` tells the window: "-" disabled, "OK" running, or
  /// the listening error. Called on the supervisor thread.
  using Report = std::function<void(const std::string& text, bool isError)>;
  ExternalWebServer(Services services, Report report);
  ~ExternalWebServer() override;

  /// startServerWeb: stops the running server, then listens on "[%s]:%d" of
  /// WebHTTPInterface and WebHTTPPort when WebHTTPEnable; a listening failure is
  /// logged as "Web Server: %s" and reported.
  void StartServerWeb(const devices::DeviceParameters& params) override;
  /// stopServerWeb: closes the server and its connections (pages reconnect).
  void StopServerWeb() override;
  bool IsRunning() const override;
  void SendCommand(const std::string& cmd, const Json& data) override;
  /// The running server, or null. Supervisor thread.
  ServerHandler* Current() const { return server_.get(); }

 private:
  Services services_;
  Report report_;
  std::unique_ptr<ServerHandler> server_;
};

}  // namespace mirlot::web
