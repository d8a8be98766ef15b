// Run-time objects of the processing library: the parameters an instance is
// created with, the bus shared by the instances of one run, the instances
// with their update thread and web servers, and raw JSON clients.
//
// Each object shares its library's function tables and holds one native
// handle, null once closed. Close releases the handle; a second Close does
// nothing; the destructor closes. Strings returned by the library are copied
// at once and handed back through the matching free function. None of these
// objects is used on the audio path: the audio host calls the library's
// native addresses itself (ProcessLibrary::Get*_Native, ProcessInstance::Native).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "library/preset.h"
#include "library/tables.h"

namespace mirlot::library {

class ProcessLibrary;
class ProcessInstance;
class ProcessBus;

/// Settings an instance is created with ("STATE_FILENAME", "FILE_MODE", ...).
/// Needed only for creation: the caller may close them as soon as
/// CreateInstance2 returns. Not safe for concurrent use.
class ProcessParameters {
 public:
  ProcessParameters(std::shared_ptr<const detail::Tables> tables, abi::Handle handle);
  ~ProcessParameters();
  ProcessParameters(const ProcessParameters&) = delete;
  ProcessParameters& operator=(const ProcessParameters&) = delete;

  /// Metadata applied to the instance right after it is made.
  void AddInitialMetadata(const std::string& key, const std::string& value);
  /// Frees the handle and ends the preset-manager registration.
  void Close();
  /// The parameter's value; empty when the library has none.
  std::string Get(const std::string& key) const;
  const std::map<std::string, std::string>& GetInitialMetadata() const { return metadata_; }
  abi::Handle Native() const { return handle_; }
  void Set(const std::string& key, const std::string& value);
  /// Attaches the bus; does nothing when the library has no "SetInstanceBus".
  void SetBus(const ProcessBus& bus);
  /// Lets the library keep its presets in `manager` (see library/preset.h);
  /// the flag's meaning is the library's. The registration lasts until Close.
  /// Errors: kErrMissingFunction without the "SetPresetManager" export.
  Error SetPresetManager(std::shared_ptr<PresetManager> manager, bool flag);

 private:
  std::shared_ptr<const detail::Tables> tables_;
  abi::Handle handle_;
  std::map<std::string, std::string> metadata_;
  PresetRegistration preset_;
};

/// A handle shared by the instances of one run; it outlives them.
class ProcessBus {
 public:
  ProcessBus(std::shared_ptr<const detail::Tables> tables, abi::Handle handle);
  ~ProcessBus();
  ProcessBus(const ProcessBus&) = delete;
  ProcessBus& operator=(const ProcessBus&) = delete;

  void Close();
  abi::Handle Native() const { return handle_; }

 private:
  std::shared_ptr<const detail::Tables> tables_;
  abi::Handle handle_;
};

/// A JSON channel into one instance. Calls on one client are not serialised
/// here: use a client from one thread at a time; different clients of the
/// same instance may be used from different threads at once.
class RawClient {
 public:
  RawClient(std::shared_ptr<const detail::Tables> tables, abi::Handle handle);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  struct Answer {
    std::string text;
    bool save = false;  // the library asks the caller to save the instance's state
  };

  void Close();
  /// Sends one request and returns the answer (empty when the library gives
  /// none) and whether the library set the save flag to exactly 1.
  /// Errors: kErrFailed on a closed client.
  Result<Answer> ProcessJSONString(const std::string& request);

 private:
  std::shared_ptr<const detail::Tables> tables_;
  abi::Handle handle_;
};

namespace detail {
struct ServerList;
}

/// A web server the library runs, for one instance or for the library.
/// Thread-safe; an instance's Close stops the servers still listed.
class InstanceWebServer {
 public:
  InstanceWebServer(std::shared_ptr<const detail::Tables> tables, std::int64_t id,
                    std::shared_ptr<detail::ServerList> owner);

  struct State {
    bool running = false;  // the server took its port
    bool second = false;   // the library's second status bit
  };

  /// Both flags false without the "Webserver_Status" export or once stopped.
  State Status() const;
  /// Stops the server, waiting at most `timeout` (whole milliseconds, rounded
  /// down). On success the server leaves its instance's list and a second
  /// Stop does nothing. Errors: kErrMissingFunction without "Webserver_Stop";
  /// kErrFailed when the library fails (the server stays listed).
  Error Stop(std::chrono::nanoseconds timeout);
  /// The library's id, -1 once stopped.
  std::int64_t Id() const;

 private:
  std::shared_ptr<const detail::Tables> tables_;
  mutable std::mutex mu_;
  std::int64_t id_;
  std::shared_ptr<detail::ServerList> owner_;  // null for a library-level server
};

namespace detail {
struct ServerList {
  std::mutex mu;
  std::vector<std::shared_ptr<InstanceWebServer>> servers;  // creation order
};
}  // namespace detail

/// One running processor, with its update thread inside the library.
/// Made by ProcessLibrary::CreateInstance2. Close (or the destructor) stops
/// its web servers and its update thread and exits it.
///
/// Threads: Close runs on the supervisor thread while page threads may call
/// Webserver, WebServers and the servers' Stop: Close waits for a Webserver
/// in flight, a later Webserver fails, and a server is stopped once whoever
/// gets there first. The other operations may be called from any thread
/// until Close; after it, only Close, Webserver, WebServers and the
/// destructor.
class ProcessInstance {
 public:
  /// Adopts the library's instance handle (see ProcessLibrary::CreateInstance2).
  ProcessInstance(std::shared_ptr<const detail::Tables> tables, abi::Handle handle);
  ~ProcessInstance();
  ProcessInstance(const ProcessInstance&) = delete;
  ProcessInstance& operator=(const ProcessInstance&) = delete;

  /// Stops each listed web server (2 s each), stops the update thread, waits
  /// until it has returned, exits the instance. Blocks; may be called from
  /// any thread but the update thread.
  void Close();
  void* GetBufferIn() const;
  void* GetBufferOut() const;
  /// "GetProcessChunkFrames" when the library has it, else the library's
  /// default chunk size.
  unsigned GetChunkFrames() const;
  unsigned GetEstimatedDelay() const;
  /// The handle the audio host processes (null once closed).
  /// [rt] never blocks, allocates or logs.
  abi::Handle Native() const { return handle_.load(std::memory_order_acquire); }
  /// Errors: kErrFailed on a null client handle.
  Result<std::unique_ptr<RawClient>> NewClient();
  /// Tells the instance that a preset changed in the host's storage; the
  /// kind's values are the library's. Errors: kErrMissingFunction.
  Error PresetManager_InformChange(const std::string& name, int kind);

  /// Reads up to `buffer.size()` bytes; 0 at the end of the data.
  using ByteSource = std::function<Result<std::size_t>(std::span<std::byte> buffer)>;
  using ByteSink = std::function<Error(std::span<const std::byte> bytes)>;
  /// Processes interleaved 32-bit samples from `source` to `sink` through the
  /// instance's own buffers, one chunk (GetChunkFrames x channels x 4 bytes,
  /// at most 256 MiB) at a time; the last partial chunk is padded with zeros.
  /// Returns the source's or the sink's error, or success at the end of the
  /// data. Not for the audio path.
  Error ProcessAudio(const ByteSource& source, const ByteSink& sink);
  /// Errors: kErrMissingFunction, kErrFailed.
  Error SaveState();
  /// Errors: kErrMissingFunction.
  Error SetMetadata(const std::string& key, const std::string& value);
  /// True when there is nothing to terminate, the library cannot terminate,
  /// or it terminated.
  bool Terminate();
  /// Starts a web server on `port`; the option's meaning is the library's.
  /// The server joins the instance's list. Errors: kErrMissingFunction,
  /// kErrFailed (the library answered -1, or the instance is closed).
  Result<std::shared_ptr<InstanceWebServer>> Webserver(unsigned port, unsigned option);
  /// The servers still listed, in creation order.
  std::vector<std::shared_ptr<InstanceWebServer>> WebServers() const;

 private:
  friend class ProcessLibrary;

  /// Starts the update thread, which lives inside the library's
  /// "StartUpdateThread" until Close; false when no thread could be made.
  bool StartUpdateThread(int update_value);
  /// Errors: kErrTimeout when the library is not ready within `timeout`.
  Error WaitUpdateThreadReady(std::chrono::milliseconds timeout);

  std::shared_ptr<const detail::Tables> tables_;
  std::atomic<abi::Handle> handle_{nullptr};
  std::mutex close_mu_;  // orders Webserver against Close
  std::thread update_thread_;
  std::shared_ptr<detail::ServerList> servers_;
};

}  // namespace mirlot::library
