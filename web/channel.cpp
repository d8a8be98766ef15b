/*
 * Decodes incoming JSON messages into ProcessCmd records and answers them. DecodeProcessCmd
 * refuses text that is nested too deeply or is not an object, and reads RefId, Cmd and Data by
 * case-insensitive key. wsquorl_analyze passes the command to the built-in analyzeJSON, then to
 * the manager, then to the json handler, and stops at the first that handles it or fails. Every
 * reply, success or error, is one JSON object with RefID, Cmd, Data and Error, which WriteData
 * sends as a newline-terminated line.
 */
#include "web/channel.h"

#include <algorithm>

#include "log/log.h"
#include "parameters/parameters.h"

namespace mirlot::web {
namespace {

using logging::Severity;

// Lowers only the key's ASCII letters, so lower must already be lowercase; "RefID" and "refid"
// both match "refid".
bool KeyIs(std::string_view key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
// Deep documents are refused before parsing: encoding one again recurses.
size_t NestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character so that \" inside a string does not end it.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

constexpr size_t kMaxDepth = 128;

}  // namespace

std::shared_ptr<commands::ProcessConnection> ProductJSONServer::CreateProcessConnection() {
  return std::make_shared<commands::ProcessCommandsClient>();
}

Result<ProcessCmd> DecodeProcessCmd(std::string_view message) {
  if (NestingDepth(message) > kMaxDepth) return Error("invalid JSON message: nested too deeply");
  // Parses without throwing; text that is not valid JSON yields a discarded value.
  Json j = Json::parse(message, nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON message");
  ProcessCmd cmd;
  // A null message yields an empty command, which wsquorl_analyze later answers with the
  // missing-command error.
  if (j.is_null()) return cmd;
  if (!j.is_object()) return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into ProcessCmd");
  // Keys are taken in order, so a later spelling of a key replaces an earlier one.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (KeyIs(key, "refid")) {
      if (v.is_null()) continue;
      if (!v.is_number_integer()) return Error("json: RefId is not an integer");
      // Unsigned integers above INT64_MAX do not fit in RefId.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return Error("json: RefId overflows");
      }
      cmd.RefId = v.get<int64_t>();
    } else if (KeyIs(key, "cmd")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return Error("json: Cmd is not a string");
      cmd.Cmd = v.get<std::string>();
    } else if (KeyIs(key, "data")) {
      // Data of any type, null included, is kept as its JSON text for the handlers to parse.
      cmd.Data = v.dump();
    }
  }
  return cmd;
}

devices::Analyzed analyzeJSON(const Handlers& handlers, std::string_view command, std::string_view) {
  devices::Analyzed out;
  if (command != "GetAllParameters") return out;
  out.handled = true;
  Json params = Json::parse(handlers.parameters->GetAllWebParameters().ToJSON(), nullptr, false);
  out.answer = Json{{"Parameters", std::move(params)},
                    {"DeviceParameters", handlers.manager->GetParameters()},
                    {"Error", ""}};
  return out;
}

Error WriteData(MessageWriter& writer, const Json& value) {
  std::string text;
  try {
    // dump can throw, for instance on a string that is not valid UTF-8, so the exception is turned
    // into a returned error.
    text = value.dump();
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  text += '\n';
  return writer.WriteText(std::move(text));
}

void wsquorl_analyze_error(MessageWriter& writer, const Json& answer) {
  // If the full answer cannot be written, a bare error object is sent instead, and any failure of
  // that write is ignored.
  if (WriteData(writer, answer)) WriteData(writer, Json{{"Error", kErrInvalidJSONData}});
}

void wsquorl_analyze(MessageWriter& writer, const Handlers& handlers, commands::ProcessConnection& connection,
                     const ProcessCmd& cmd) {
  Json answer{{"RefID", cmd.RefId}, {"Cmd", cmd.Cmd}, {"Data", nullptr}, {"Error", ""}};
  if (cmd.Cmd.empty()) {
    logging::Level(Severity::Error, "%s", kErrMissingCmd);
    answer["Error"] = kErrMissingCmd;
    wsquorl_analyze_error(writer, answer);
    return;
  }
  devices::Analyzed result = analyzeJSON(handlers, cmd.Cmd, cmd.Data);
  // Each later handler runs only while no earlier one has handled the command or failed.
  if (!result.handled && !result.error) result = handlers.manager->AnalyzeJSON(connection, cmd.Cmd, cmd.Data);
  if (!result.handled && !result.error) result = handlers.json->AnalyzeJSON(connection, cmd.Cmd, cmd.Data);
  if (result.error) {
    logging::Level(Severity::Error, "analyzeJSON: %s", result.error.Text());
    answer["Data"] = std::move(result.answer);
    answer["Error"] = result.error.Text();
    wsquorl_analyze_error(writer, answer);
    return;
  }
  if (!result.handled) {
    answer["Error"] = kErrCommandNotFound;
    wsquorl_analyze_error(writer, answer);
    return;
  }
  answer["Data"] = std::move(result.answer);
  // A write failure on a writer that is already closed is neither logged nor answered.
  if (Error e = WriteData(writer, answer); e && !writer.Closed()) {
    logging::Level(Severity::Error, "WriteData: %v", e);
    answer["Error"] = e.Text();
    wsquorl_analyze_error(writer, answer);
  }
}

Json PushCommand(std::string_view cmd, const Json& data) { return Json{{"Cmd", cmd}, {"Data", data}}; }

}  // namespace mirlot::web
