// The per-instance web server: the instance page and the JSON protocol over a
// WebSocket, with the instance's visitor access rights.
#pragma once

#include <cstdint>
#include <memory>

namespace mirlot::torvin {

class Instance;

/// Starts a server for `instance` on 0.0.0.0:port. Returns its id, or -1 when
/// no server object could be made. A port that cannot be bound still gives a
/// server, with status bit 0 clear.
int64_t StartServer(unsigned port, std::shared_ptr<Instance> instance);
/// Stops the server within `timeout_ms`: 0, or -1 when it did not stop in time
/// (it stays registered) or is unknown.
int StopServer(int64_t id, int timeout_ms);
/// Bit 0: listening; bit 1: a WebSocket page is connected. 0 for an unknown id.
int ServerStatus(int64_t id);

}  // namespace mirlot::torvin
