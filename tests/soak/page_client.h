// A page as the soak sees it: one WebSocket connection to the external web
// server's command channel ("/wsquorl"), speaking the pages' protocol. Every
// operation has a deadline, so a server that stops answering shows as an
// error rather than a hung soak. One thread per client.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "devices/records.h"

namespace mirlot::soak {

using Json = devices::Json;

class PageClient {
 public:
  PageClient();
  ~PageClient();
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  /// Connects to "host:port" and opens the command channel.
  Error Connect(const std::string& address, std::chrono::milliseconds timeout);
  /// Sends {"RefID": n, "Cmd": cmd, "Data": data} and reads until its answer,
  /// counting the pushes read on the way. The answer's "Error" text becomes
  /// the error (`transport` false); a network failure or the deadline sets
  /// `transport` and leaves the connection unusable.
  struct Answer {
    Json data;
    Error error;
    bool transport = false;
  };
  Answer Call(const std::string& cmd, const Json& data, std::chrono::milliseconds timeout);
  /// Drops the connection without a closing handshake, as a browser tab that
  /// is killed does.
  void Vanish();
  bool Connected() const;
  /// Pushes ({"Cmd": ...} without "RefID") read so far.
  uint64_t Pushes() const { return pushes_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int64_t nextRef_ = 1;
  uint64_t pushes_ = 0;
};

}  // namespace mirlot::soak
