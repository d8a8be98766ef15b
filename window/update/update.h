// The update check: the page asks the maker's update service (an HTTP
// endpoint named by "MIRLOT_UPDATE_INFO_SERVER") whether a newer version
// exists. Each check runs on its own thread; its outcome goes to the page as
// a script ("OnUpdateSuccess(...);", "OnUpdateError(...);",
// "OnUpdateCancel(...);") and to the application's IUpdate (tray feedback).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace mirlot::window::update {

/// The service's answer and the success notification. JSON keys, in order:
/// "version", "description", "level", "wiki", "download", "silentmode".
struct UpdateData {
  std::string Version;  // empty: no update
  std::string Description;
  int64_t Level = 0;  // passed on unchanged
  std::string Wiki;
  std::string Download;
  bool SilentMode = false;
  friend bool operator==(const UpdateData&, const UpdateData&) = default;
};

/// JSON of `data`, keys in the order above; fails on text that is not UTF-8.
Result<std::string> EncodeUpdateData(const UpdateData& data);

/// Receives each check's outcome on the check's thread (the tray is updated
/// from there). Operations in this order.
class IUpdate {
 public:
  virtual ~IUpdate() = default;
  virtual void OnUpdateCancel() = 0;
  virtual void OnUpdateError() = 0;
  virtual void OnUpdateSuccess(const UpdateData& data) = 0;
};

/// Cancellation of one check: a flag and a wake-up of the check's transfer.
/// Cancel may be called from any thread, also after the check has ended.
class CancelContext {
 public:
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void Cancel();
  /// While a transfer runs, Cancel also calls `wake` (under the context's lock).
  void SetWake(std::function<void()> wake);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mx_;
  std::function<void()> wake_;
};

using CancelFunc = std::function<void()>;

/// The window's checks by id. Every operation takes `mx` exclusively. Ids
/// start at 0 and only grow; an id stays until Remove.
class UpdateCancelMap {
 public:
  struct Started {
    uint64_t id;
    std::shared_ptr<CancelContext> context;
    CancelFunc cancel;
  };
  Started ContextWithCancel();
  uint64_t Add(CancelFunc cancel);
  std::optional<CancelFunc> Get(uint64_t id);
  void Remove(uint64_t id);

 private:
  std::shared_mutex mx;
  std::map<uint64_t, CancelFunc> items;
  uint64_t next_id = 0;
};

/// "MIRLOT_UPDATE_INFO_SERVER" as it was when first asked (read once per run).
const std::string& EndpointFromEnvironment();

inline constexpr const char* kMissingEndpoint = "Unable to check for update.<br>Missing MIRLOT_UPDATE_INFO_SERVER";

struct Options {
  std::string endpoint;                   // empty: no update service
  std::string product;                    // request "product"
  std::string version;                    // request "version"
  std::chrono::milliseconds limit{10000};  // whole exchange
  std::size_t max_answer = std::size_t{1} << 20;  // larger answers are an error
};

/// Results handed back to the page (the bindings turn them into their
/// bind_ret_uint64 / bind_ret_bool records).
struct CheckStarted {
  uint64_t id = 0;
  std::string error;
};
struct CancelAnswer {
  bool ok = false;
  std::string error;
};

/// The checks of one window. Methods are called on the window thread; the
/// check threads call `dispatch` (which must hand the script to the window
/// thread, e.g. the window's Dispatch) and `app` (may be null).
/// The request: POST of {"product", "version", "os": "linux", "arch"} with
/// Content-Type "application/json"; redirects followed (http and https only),
/// proxies from the environment, the system's certificate checks. The HTTP
/// status is not looked at. An empty answer is an error ("empty answer from
/// the update service"), so is one above `max_answer` ("update answer larger
/// than 1 MiB" for the default).
class Updater {
 public:
  using Dispatch = std::function<void(std::string script)>;
  Updater(Options options, Dispatch dispatch, IUpdate* app);
  /// Cancels the running checks and waits for their threads; checks ended
  /// this way call neither `dispatch` nor `app`.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  /// host_CheckUpdate: starts a check; {id, ""}, or {0, kMissingEndpoint}
  /// (no request is sent) when there is no endpoint.
  CheckStarted CheckUpdate(bool silent);
  /// host_CancelUpdate: {true, ""} when the id has a cancel operation (called
  /// now; a no-op for an ended check), {false, ""} for an unknown id,
  /// {false, kMissingEndpoint} without an endpoint.
  CancelAnswer CancelUpdate(uint64_t id);
  /// host_CleanUpdate: forgets the id; always {true, ""}.
  CancelAnswer CleanUpdate(uint64_t id);

 private:
  struct Check {
    std::shared_ptr<CancelContext> context;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  void check(bool silent, const std::string& body, CancelContext& context);
  void success(const UpdateData& data, const std::string& json);
  void fail(bool silent, const std::string& text);
  void cancelled(bool silent);

  Options options_;
  Dispatch dispatch_;
  IUpdate* app_;
  UpdateCancelMap ucm_;
  std::atomic<bool> closing_{false};
  std::vector<std::unique_ptr<Check>> checks_;  // window thread only
};

}  // namespace mirlot::window::update
