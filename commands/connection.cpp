/*
 * Stores a connection's command clients in a vector indexed by instance number, where a null
 * pointer marks an empty slot, and guards it with one mutex held for each whole operation, closes
 * included. Only CloseAllClient shrinks the list; CloseClient empties a slot in place and
 * SetClientCount refills the list with empty slots.
 */
#include "commands/connection.h"

#include "common/format.h"

namespace mirlot::commands {

void ProcessCommandsClient::AddClient(size_t index, std::shared_ptr<CommandClient> client) {
  std::lock_guard lock(mutex_);
  // Extending fills the gap with null slots: index 3 on an empty list gives four slots, the first
  // three empty.
  if (index >= clients_.size()) clients_.resize(index + 1);
  // A replaced client is closed: dropping it would leak the library's client.
  if (clients_[index] && clients_[index] != client) clients_[index]->Close();
  clients_[index] = std::move(client);
}

void ProcessCommandsClient::CloseAllClient() {
  std::lock_guard lock(mutex_);
  for (auto& c : clients_) {
    if (c) c->Close();
  }
  clients_.clear();
}

Error ProcessCommandsClient::CloseClient(size_t index) {
  std::lock_guard lock(mutex_);
  if (clients_.empty()) return {};
  if (index >= clients_.size()) return Error(Format("CloseClient invalid index %d\n", index));
  if (clients_[index]) clients_[index]->Close();
  clients_[index].reset();
  return {};
}

Result<std::shared_ptr<CommandClient>> ProcessCommandsClient::GetClient(size_t index) {
  std::lock_guard lock(mutex_);
  if (index >= clients_.size() || !clients_[index]) return Error("GetClient invalid index");
  return clients_[index];
}

size_t ProcessCommandsClient::GetClientCount() {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

void ProcessCommandsClient::SetClientCount(size_t n) {
  std::lock_guard lock(mutex_);
  for (auto& c : clients_) {
    if (c) c->Close();
  }
  clients_.assign(n, nullptr);
}

}  // namespace mirlot::commands
