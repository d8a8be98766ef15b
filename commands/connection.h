// The command clients one page connection holds (the desktop window, or one
// WebSocket connection of a web server), one slot per instance index.
//
// Threads: every operation holds the connection's mutex for its whole run, including
// the closing of clients (lock order: connection, then client). A page thread may
// still hold a client that CloseAllClient closed: that client answers "failed".
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "commands/command_client.h"
#include "common/error.h"

namespace mirlot::commands {

class ProcessConnection {
 public:
  virtual ~ProcessConnection() = default;
  /// Puts `client` in slot `index`, extending the list with empty slots as needed.
  virtual void AddClient(size_t index, std::shared_ptr<CommandClient> client) = 0;
  /// Closes every client in index order, then empties the list.
  virtual void CloseAllClient() = 0;
  /// Closes the slot's client and empties the slot (the list keeps its length). An
  /// empty list succeeds; an index outside a non-empty list fails with
  /// "CloseClient invalid index <index>\n".
  virtual Error CloseClient(size_t index) = 0;
  /// "GetClient invalid index" for an index outside the list or an empty slot.
  virtual Result<std::shared_ptr<CommandClient>> GetClient(size_t index) = 0;
  /// The list's length, empty slots included.
  virtual size_t GetClientCount() = 0;
  /// Replaces the list by `n` empty slots; the clients of the old list are closed.
  virtual void SetClientCount(size_t n) = 0;
};

class ProcessCommandsClient final : public ProcessConnection {
 public:
  /// A client already in the slot is closed first (unless it is the same client).
  void AddClient(size_t index, std::shared_ptr<CommandClient> client) override;
  void CloseAllClient() override;
  Error CloseClient(size_t index) override;
  Result<std::shared_ptr<CommandClient>> GetClient(size_t index) override;
  size_t GetClientCount() override;
  void SetClientCount(size_t n) override;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<CommandClient>> clients_;
};

}  // namespace mirlot::commands
