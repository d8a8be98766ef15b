// The WebSocket command channel, apart from the network: decoding a page's
// command, offering it to the three handlers in order, and writing the answer.
// The server (web/server.h) feeds it whole messages and gives it a writer.
//
// Protocol: a page sends one JSON object per message,
//   {"RefID": 7, "Cmd": "GetAllParameters", "Data": null}
// (key names matched without regard to case, other keys ignored) and gets
//   {"RefID":7,"Cmd":"GetAllParameters","Data":...,"Error":""}\n
// Pushes are {"Cmd":"UpdateTheme","Data":"dark"}\n without "RefID".
//
// Threads: everything here runs on the thread of the connection it serves;
// the handlers it calls are safe from any page thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commands/connection.h"
#include "common/error.h"
#include "devices/manager.h"
#include "devices/records.h"

namespace mirlot::parameters {
class ParametersManager;
}

namespace mirlot::web {

using Json = devices::Json;

inline constexpr std::string_view kErrMissingCmd = "Invalid JSON: data missing cmd";
inline constexpr std::string_view kErrCommandNotFound = "command not found";
inline constexpr std::string_view kErrInvalidJSONData = "Invalid JSON data";

/// The product's own JSON commands, offered after the device commands.
class ProcessJSONServer {
 public:
  virtual ~ProcessJSONServer() = default;
  /// A new, empty set of command clients for one page connection.
  virtual std::shared_ptr<commands::ProcessConnection> CreateProcessConnection() = 0;
  /// `handled` false for a command the product does not serve. Page thread.
  virtual devices::Analyzed AnalyzeJSON(commands::ProcessConnection& connection, std::string_view command,
                                        std::string_view data) = 0;
};

/// The product of this system: plain command-client sets, and no commands of
/// its own (never handled, no error).
class ProductJSONServer final : public ProcessJSONServer {
 public:
  std::shared_ptr<commands::ProcessConnection> CreateProcessConnection() override;
  devices::Analyzed AnalyzeJSON(commands::ProcessConnection&, std::string_view, std::string_view) override {
    return {};
  }
};

/// One decoded command. `Data` is the raw JSON text of the value ("null" when absent).
struct ProcessCmd {
  int64_t RefId = 0;
  std::string Cmd;
  std::string Data = "null";
};

/// Decodes one message: a JSON object (or null, read as an empty command)
/// whose "refid" is an integer or null, "cmd" a string or null. Anything else
/// fails; the connection then ends without an answer.
Result<ProcessCmd> DecodeProcessCmd(std::string_view message);

/// Where a connection's answers go: writes one whole text message, serialised
/// with every other write on that connection.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual Error WriteText(std::string text) = 0;
  /// True once the network connection is closed (a write failure then is not logged).
  virtual bool Closed() const = 0;
};

/// The command handlers of one server, shared by its connections.
struct Handlers {
  devices::DriverDeviceManager* manager = nullptr;
  parameters::ParametersManager* parameters = nullptr;
  ProcessJSONServer* json = nullptr;
};

/// This module's own commands: "GetAllParameters" only, answered with
/// {"Parameters": <web parameters>, "DeviceParameters": <current device's>, "Error": ""}.
devices::Analyzed analyzeJSON(const Handlers& handlers, std::string_view command, std::string_view data);

/// JSON-encodes `value`, adds a line feed and writes it. An encoding failure
/// (text that is not UTF-8) is returned, and nothing is written.
Error WriteData(MessageWriter& writer, const Json& value);

/// Handles one command and writes its answer (or its error answer).
void wsquorl_analyze(MessageWriter& writer, const Handlers& handlers, commands::ProcessConnection& connection,
                     const ProcessCmd& cmd);

/// Writes an error answer; when that fails, {"Error":"Invalid JSON data"}
/// (whose own failure is ignored).
void wsquorl_analyze_error(MessageWriter& writer, const Json& answer);

/// The pushed notification {"Cmd": cmd, "Data": data}.
Json PushCommand(std::string_view cmd, const Json& data = nullptr);

}  // namespace mirlot::web
