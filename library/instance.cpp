/*
 * Wraps the native handles of the processing library in owning objects that reach the library only
 * through a shared function-table pointer. Parameters, buses and clients each release their one
 * handle through the matching table function and null it, so later Closes skip the release.
 * ProcessInstance ties together the update thread it spawns, the web servers it records in a
 * ServerList shared with those servers, and the teardown order in Close. A server that stops
 * successfully removes itself from that list, so Close only stops servers still listed.
 * ProcessAudio pumps a caller's byte source through the instance's buffers into a sink, one chunk
 * at a time.
 */
#include "library/instance.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include "library/library.h"

namespace mirlot::library {
namespace {

// These helpers build the two most common errors from the shared message constants, so every call
// site reports the same text.
Error Failed() { return Error(std::string(kErrFailed)); }
Error Missing() { return Error(std::string(kErrMissingFunction)); }

}  // namespace

// ---- ProcessParameters ----

ProcessParameters::ProcessParameters(std::shared_ptr<const detail::Tables> tables, abi::Handle handle)
    : tables_(std::move(tables)), handle_(handle) {}

ProcessParameters::~ProcessParameters() { Close(); }

void ProcessParameters::AddInitialMetadata(const std::string& key, const std::string& value) { metadata_[key] = value; }

void ProcessParameters::Close() {
  // Nulling handle_ after the free makes the destructor's Close skip FreeParameters when Close
  // already ran; resetting preset_ ends the preset-manager registration.
  if (handle_) tables_->parameters.FreeParameters(handle_);
  handle_ = nullptr;
  preset_.Reset();
}

std::string ProcessParameters::Get(const std::string& key) const {
  if (!handle_) return {};
  const auto& p = tables_->parameters;
  // The library owns the returned text, so it is copied before FreeParameterValue hands it back; a
  // null result gives an empty string, which looks the same as an empty value.
  char* value = p.GetParameter(handle_, key.c_str());
  if (!value) return {};
  std::string copy(value);
  p.FreeParameterValue(value);
  return copy;
}

void ProcessParameters::Set(const std::string& key, const std::string& value) {
  if (handle_) tables_->parameters.SetParameter(handle_, key.c_str(), value.c_str());
}

void ProcessParameters::SetBus(const ProcessBus& bus) {
  // SetInstanceBus comes from an optional export group, so its slot may be null, and then the bus
  // is not attached.
  if (handle_ && tables_->parameters.SetInstanceBus) tables_->parameters.SetInstanceBus(handle_, bus.Native());
}

Error ProcessParameters::SetPresetManager(std::shared_ptr<PresetManager> manager, bool flag) {
  if (!tables_->parameters.SetPresetManager) return Missing();
  // The new registration is live before the library sees it; the previous
  // one ends only after the library has switched over.
  PresetRegistration registration(std::move(manager));
  const PresetCallbacks& cb = GetPresetCallbacks();
  // The flag reaches the library as the integer 1 or 0; registration.Context() is the value passed
  // along with the callbacks.
  tables_->parameters.SetPresetManager(handle_, cb.read, cb.string_free, cb.write, cb.exists, cb.list, cb.list_free,
                                       cb.remove, cb.rename, flag ? 1 : 0, registration.Context());
  preset_ = std::move(registration);
  return {};
}

// ---- ProcessBus ----

ProcessBus::ProcessBus(std::shared_ptr<const detail::Tables> tables, abi::Handle handle)
    : tables_(std::move(tables)), handle_(handle) {}

ProcessBus::~ProcessBus() { Close(); }

// FreeBus belongs to an optional group, but ProcessLibrary::NewBus makes a ProcessBus only after
// checking that FreeBus was found.
void ProcessBus::Close() {
  if (handle_) tables_->parameters.FreeBus(handle_);
  handle_ = nullptr;
}

// ---- RawClient ----

RawClient::RawClient(std::shared_ptr<const detail::Tables> tables, abi::Handle handle)
    : tables_(std::move(tables)), handle_(handle) {}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (handle_) tables_->client.DeleteClient(handle_);
  handle_ = nullptr;
}

Result<RawClient::Answer> RawClient::ProcessJSONString(const std::string& request) {
  if (!handle_) return Failed();
  const auto& c = tables_->client;
  int flag = 0;
  // flag starts at 0, so a library that never writes it gives save false; only exactly 1 counts,
  // so a value of 2 also reads as false.
  char* answer = c.ProcessJson(handle_, request.c_str(), &flag);
  Answer out;
  // A null answer leaves text empty rather than failing; otherwise the text is copied before
  // FreeJsonAnswer releases the library's buffer.
  if (answer) {
    out.text = answer;
    c.FreeJsonAnswer(answer);
  }
  out.save = flag == 1;
  return out;
}

// ---- InstanceWebServer ----

InstanceWebServer::InstanceWebServer(std::shared_ptr<const detail::Tables> tables, std::int64_t id,
                                     std::shared_ptr<detail::ServerList> owner)
    : tables_(std::move(tables)), id_(id), owner_(std::move(owner)) {}

std::int64_t InstanceWebServer::Id() const {
  // id_ is read under mu_ because Stop sets it to -1 from another thread.
  std::lock_guard lock(mu_);
  return id_;
}

InstanceWebServer::State InstanceWebServer::Status() const {
  std::lock_guard lock(mu_);
  // An id of -1 marks a stopped server, so the library is not asked.
  if (!tables_->webserver.Webserver_Status || id_ == -1) return {};
  const int bits = tables_->webserver.Webserver_Status(id_);
  // Bit 0 gives running and bit 1 gives second: bits 3 gives {true, true}, and bits 2 gives
  // {false, true}.
  return State{(bits & 1) != 0, (bits & 2) != 0};
}

Error InstanceWebServer::Stop(std::chrono::nanoseconds timeout) {
  if (!tables_->webserver.Webserver_Stop) return Missing();
  std::lock_guard lock(mu_);
  // A server that is already stopped returns success without calling the library again.
  if (id_ == -1) return {};
  // The timeout is converted to milliseconds by truncation and clamped to the int range: 1'999'999
  // ns gives 1 ms, a negative timeout gives 0, and a very large one gives INT_MAX.
  const auto ms = std::clamp<std::int64_t>(timeout.count() / 1'000'000, 0, INT_MAX);
  // On failure id_ is kept, so the server stays listed and the instance's Close tries again.
  if (tables_->webserver.Webserver_Stop(id_, static_cast<int>(ms)) < 0) return Failed();
  id_ = -1;
  // The lock order is the server's mu_, then the list's mu. WebServers releases the list lock
  // before Close calls Stop, so no path takes these locks in reverse.
  if (owner_) {
    std::lock_guard list_lock(owner_->mu);
    auto& list = owner_->servers;
    // The server is matched by pointer identity.
    auto it = std::find_if(list.begin(), list.end(), [this](const auto& s) { return s.get() == this; });
    if (it != list.end()) list.erase(it);
  }
  return {};
}

// ---- ProcessInstance ----

ProcessInstance::ProcessInstance(std::shared_ptr<const detail::Tables> tables, abi::Handle handle)
    : tables_(std::move(tables)), handle_(handle), servers_(std::make_shared<detail::ServerList>()) {}

ProcessInstance::~ProcessInstance() { Close(); }

bool ProcessInstance::StartUpdateThread(int update_value) {
  try {
    // The thread captures its own copies of the table pointer and the handle, not this object. It
    // blocks inside the library's StartUpdateThread until Close calls StopUpdateThread.
    update_thread_ = std::thread([tables = tables_, handle = Native(), update_value] {
      tables->instance.StartUpdateThread(handle, update_value);
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

Error ProcessInstance::WaitUpdateThreadReady(std::chrono::milliseconds timeout) {
  if (tables_->instance.WaitUpdateThreadReady(Native(), static_cast<int>(timeout.count())) != 0) {
    return Error(std::string(kErrTimeout));
  }
  return {};
}

void ProcessInstance::Close() {
  // Holding close_mu_ lets a Webserver call already in flight finish listing its server before the
  // list is read; after handle_ is nulled, later Webserver calls fail.
  std::lock_guard lock(close_mu_);
  abi::Handle handle = Native();
  if (!handle) return;
  // The loop runs over a copy of the list because each successful Stop erases its server from the
  // real list; a server whose Stop fails is only logged.
  for (const auto& server : WebServers()) {
    if (Error e = server->Stop(std::chrono::seconds(2))) {
      logging::Level(logging::Severity::Warn, "Stop web server %d: %v", server->Id(), e);
    }
  }
  // The update thread is told to stop and then joined before ExitProcess, so the instance is
  // exited only after the thread has returned from the library.
  tables_->instance.StopUpdateThread(handle);
  if (update_thread_.joinable()) update_thread_.join();
  tables_->instance.ExitProcess(handle);
  // This release store pairs with the acquire load in Native, so a reader that sees null also sees
  // the finished exit.
  handle_.store(nullptr, std::memory_order_release);
}

void* ProcessInstance::GetBufferIn() const { return tables_->instance.GetBufferIn(Native()); }
void* ProcessInstance::GetBufferOut() const { return tables_->instance.GetBufferOut(Native()); }
unsigned ProcessInstance::GetEstimatedDelay() const { return tables_->instance.GetEstimatedDelay(Native()); }

unsigned ProcessInstance::GetChunkFrames() const {
  if (tables_->instance.GetProcessChunkFrames) return tables_->instance.GetProcessChunkFrames(Native());
  return tables_->basic.GetChunkSizeInFrames();
}

Result<std::unique_ptr<RawClient>> ProcessInstance::NewClient() {
  // The client shares tables_, so the function table it uses stays reachable for as long as the
  // client exists.
  abi::Handle client = tables_->client.NewClient(Native());
  if (!client) return Failed();
  return std::make_unique<RawClient>(tables_, client);
}

Error ProcessInstance::PresetManager_InformChange(const std::string& name, int kind) {
  if (!tables_->instance.PresetManager_InformChange) return Missing();
  const std::u16string wide = ToUtf16(name);
  tables_->instance.PresetManager_InformChange(Native(), wide.c_str(), kind);
  return {};
}

Error ProcessInstance::ProcessAudio(const ByteSource& source, const ByteSink& sink) {
  constexpr std::size_t kMaxChunk = std::size_t{256} << 20;
  // Interleaved 32-bit samples: 512 frames times 2 channels times 4 bytes gives a 4096-byte chunk,
  // capped at kMaxChunk.
  const std::size_t chunk =
      std::min<std::size_t>(std::size_t{GetChunkFrames()} * tables_->basic.GetChannelCount() * 4, kMaxChunk);
  abi::Handle handle = Native();
  auto* in = static_cast<std::byte*>(GetBufferIn());
  const auto* out = static_cast<const std::byte*>(GetBufferOut());
  if (!handle || !in || !out || chunk == 0) return Failed();
  for (;;) {
    std::size_t filled = 0;
    Error source_error;
    bool ended = false;
    // Short reads add up: reads of 1000, 1000 and 2096 bytes fill a 4096-byte chunk. The min keeps
    // a source that claims more than it was offered from moving past the chunk.
    while (filled < chunk && !ended && source_error.Ok()) {
      Result<std::size_t> n = source(std::span<std::byte>(in + filled, chunk - filled));
      if (!n) {
        source_error = n.error;
      } else if (n.value == 0) {
        ended = true;
      } else {
        filled += std::min(n.value, chunk - filled);
      }
    }
    if (filled > 0) {
      // A partial chunk is padded with zeros: with 1000 bytes filled, bytes 1000 to 4095 are
      // cleared and the sink still gets all 4096 output bytes. A chunk that read nothing is not
      // processed.
      std::memset(in + filled, 0, chunk - filled);
      tables_->instance.ProcessAudio(handle, nullptr, nullptr);
      if (Error e = sink(std::span<const std::byte>(out, chunk))) return e;
    }
    // After the end of the data or a source error, whatever was read has already been processed
    // and sent; at a clean end source_error is empty, so this returns success. A sink error
    // returns at once.
    if (ended || !source_error.Ok()) return source_error;
  }
}

Error ProcessInstance::SaveState() {
  if (!tables_->instance.SaveState) return Missing();
  if (tables_->instance.SaveState(Native()) < 0) return Failed();
  return {};
}

Error ProcessInstance::SetMetadata(const std::string& key, const std::string& value) {
  if (!tables_->instance.SetMetadata) return Missing();
  tables_->instance.SetMetadata(Native(), key.c_str(), value.c_str());
  return {};
}

bool ProcessInstance::Terminate() {
  abi::Handle handle = Native();
  // With no handle or no TerminateProcess export there is nothing to do, and this counts as
  // success.
  if (!handle || !tables_->instance.TerminateProcess) return true;
  return tables_->instance.TerminateProcess(handle) == 0;
}

Result<std::shared_ptr<InstanceWebServer>> ProcessInstance::Webserver(unsigned port, unsigned option) {
  if (!tables_->webserver.Webserver) return Missing();
  // Creating and listing the server under close_mu_ keeps a concurrent Close from missing it.
  std::lock_guard lock(close_mu_);
  abi::Handle handle = Native();
  if (!handle) return Failed();
  const std::int64_t id = tables_->webserver.Webserver(port, option, handle);
  if (id == -1) return Failed();
  // The server gets servers_, so a later successful Stop can remove it from this instance's list.
  auto server = std::make_shared<InstanceWebServer>(tables_, id, servers_);
  std::lock_guard list_lock(servers_->mu);
  servers_->servers.push_back(server);
  return server;
}

std::vector<std::shared_ptr<InstanceWebServer>> ProcessInstance::WebServers() const {
  std::lock_guard lock(servers_->mu);
  // Returns a copy, so callers can iterate and call Stop without holding the list lock.
  return servers_->servers;
}

}  // namespace mirlot::library
