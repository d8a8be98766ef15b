// The typed command client of a processing instance: one operation per command of
// the library's JSON protocol, each building its request, sending it through the
// instance's raw client, recognising error answers and decoding the answer.
//
// Requests are JSON with "<", ">", "&" (and U+2028, U+2029) escaped inside strings
// as \u003c, \u003e, \u0026, members in record order, followed by one line feed.
// An answer matching ^[[:space:]]*{[[:space:]]*"ERROR": is an error answer, read as
// {"ERROR":{"message":TEXT}} or else as {"ERROR":TEXT}; its text is the error.
//
// Threads: a client carries one command at a time; its own lock makes a call from a
// second thread wait. Close waits for a call in flight; after Close every call
// answers "failed". Not for the audio path.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/records.h"
#include "common/error.h"
#include "perm/access.h"

namespace mirlot::library {
class ProcessInstance;
}

namespace mirlot::commands {

inline constexpr std::string_view kErrFailed = "failed";
inline constexpr std::string_view kErrEmptyAnswer = "empty answer";
inline constexpr std::string_view kErrNoPresetInfo = "no preset info";
inline constexpr std::string_view kErrNeedsPointer = "get needs a pointer for answer";

/// Where a command client sends its texts: the instance's raw client, or a test's.
class Channel {
 public:
  virtual ~Channel() = default;
  struct Answer {
    std::string text;
    bool save = false;  // the library asks for the instance's state to be saved
  };
  /// kErrFailed when the channel is closed.
  virtual Result<Answer> ProcessJSONString(const std::string& request) = 0;
  virtual void Close() = 0;
};

/// The operations of the protocol (in the protocol's order).
class CommandClient {
 public:
  virtual ~CommandClient() = default;

  /// {"change": value}; the answer's "change" member replaces *value.
  virtual Error Change(Json* value) = 0;
  /// Closes the raw client; a second Close does nothing.
  virtual void Close() = 0;
  /// {"delete": name}, answer checked.
  virtual Error DeletePreset(const std::string& name) = 0;
  /// {"exportfactory": name}: the raw JSON under "exportfactory" → "presets" → name.
  virtual Result<std::string> ExportFactoryPreset(const std::string& name) = 0;
  /// {"export": name}: the raw JSON under "export" → "presets" → name.
  virtual Result<std::string> ExportPreset(const std::string& name) = 0;
  /// {"get": value}; the answer's "get" member replaces *value.
  virtual Error Get(Json* value) = 0;
  virtual Result<std::vector<FactoryDescr>> GetFactoryList() = 0;
  virtual Result<Info> GetInfo() = 0;
  /// kErrNoPresetInfo when the answer has none.
  virtual Result<PresetDescr> GetOnAirPresetInfo() = 0;
  virtual Result<std::vector<PresetDescr>> GetPresetList() = 0;
  virtual Result<std::string> GetProcessorName() = 0;
  virtual Result<Status> GetStatus() = 0;
  /// {"import": {"preset": name, "content": content}}; `content` is raw JSON.
  virtual Error ImportPreset(const std::string& name, std::string_view content) = 0;
  virtual Error LoadPreset(const std::string& name) = 0;
  /// Sends `request`; decodes the answer's first JSON value into *answer when given.
  /// Returns the save flag.
  virtual Result<bool> ProcessJSON(const Json& request, Json* answer) = 0;
  /// The text unchanged, the answer unchanged (empty when closed or failing).
  virtual Channel::Answer ProcessJSONString(const std::string& text) = 0;
  /// The text unchanged, the answer and save flag unchanged; fails only when closed.
  virtual Result<Channel::Answer> SendCommand(const std::string& text) = 0;
  /// {"set": value}, answer checked. Returns the save flag.
  virtual Result<bool> Set(const Json& value) = 0;
  virtual Error SetProcessorName(const std::string& name) = 0;
  /// {"_auth": {"init": {"setup_account": account or null, "setup_is_admin": is_admin}}}.
  virtual Error SetupAdmin(const std::optional<SetupAccount>& account, bool is_admin) = 0;
  /// {"_auth": {"init": {"unlogged_access": letters of the sanitised rights}}}.
  virtual Error SetupUnloggedAccess(const perm::Access& access) = 0;
};

/// A CommandClient over a Channel.
std::shared_ptr<CommandClient> NewCommandClient(std::unique_ptr<Channel> channel);

/// NewClient: opens a raw client on the instance and wraps it; the instance's error
/// ("failed") is returned unchanged.
Result<std::shared_ptr<CommandClient>> NewClient(library::ProcessInstance& instance);

/// The request text of a value: HTML-escaped JSON and a line feed.
std::string EncodeRequest(const Json& request);

/// The error of an error answer, or nothing for an ordinary answer.
std::optional<Error> ErrorAnswer(std::string_view answer);

}  // namespace mirlot::commands
