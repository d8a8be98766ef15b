#include "commands/command_client.h"

#include <sstream>

#include "common/format.h"
#include "library/instance.h"

namespace mirlot::commands {

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

/// The first JSON value of `text` (what follows it is ignored).
Result<Json> FirstValue(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Error TypeMismatch(const Json& v, std::string_view member, std::string_view type) {
  return Error(Format("json: cannot unmarshal %s into field %s of type %s", v.type_name(), member, type));
}

/// The checks of a "checked only" answer: a JSON object (or null) whose member
/// `member`, when present and not null, is of the request's kind.
Error CheckShape(const Json& answer, const char* member, Json::value_t kind, const char* type) {
  if (answer.is_null()) return {};
  if (!answer.is_object()) return Error(Format("json: cannot unmarshal %s into an object", answer.type_name()));
  auto it = answer.find(member);
  if (it == answer.end() || it->is_null() || kind == Json::value_t::discarded) return {};
  const bool ok = it->type() == kind || (kind == Json::value_t::number_integer && it->is_number());
  return ok ? Error() : TypeMismatch(*it, member, type);
}

/// Follows members; null when one is missing.
const Json* Path(const Json& j, std::initializer_list<const char*> keys) {
  const Json* at = &j;
  for (const char* k : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

/// Decodes with the records' readers, turning their exceptions into errors.
template <class T>
Result<T> Decode(const Json* j) {
  T out{};
  if (!j || j->is_null()) return out;
  try {
    j->get_to(out);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return out;
}

class Client final : public CommandClient {
 public:
  explicit Client(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~Client() override { Close(); }

  Error Change(Json* value) override { return Exchange("change", value); }
  Error Get(Json* value) override { return Exchange("get", value); }

  void Close() override {
    std::lock_guard lock(mu_);
    if (channel_) channel_->Close();
    channel_.reset();
  }

  Error DeletePreset(const std::string& name) override {
    Json answer;
    auto r = ProcessJSON(Json{{"delete", name}}, &answer);
    if (!r) return r.error;
    return CheckShape(answer, "delete", Json::value_t::string, "string");
  }

  Result<std::string> ExportFactoryPreset(const std::string& name) override { return Export("exportfactory", name); }
  Result<std::string> ExportPreset(const std::string& name) override { return Export("export", name); }

  Result<std::vector<FactoryDescr>> GetFactoryList() override {
    Json answer;
    auto r = ProcessJSON(Json{{"get", Json{{"factorylist", nullptr}}}}, &answer);
    if (!r) return r.error;
    return Decode<std::vector<FactoryDescr>>(Path(answer, {"get", "factorylist"}));
  }

  Result<Info> GetInfo() override {
    Json answer;
    auto r = ProcessJSON(Json{{"_info", Info{}}}, &answer);
    if (!r) return r.error;
    return Decode<Info>(Path(answer, {"_info"}));
  }

  Result<PresetDescr> GetOnAirPresetInfo() override {
    Json answer;
    auto r = ProcessJSON(Json{{"get", Json{{"presetinfo", nullptr}}}}, &answer);
    if (!r) return r.error;
    const Json* info = Path(answer, {"get", "presetinfo"});
    if (!info || info->is_null()) return Error(std::string(kErrNoPresetInfo));
    return Decode<PresetDescr>(info);
  }

  Result<std::vector<PresetDescr>> GetPresetList() override {
    Json answer;
    auto r = ProcessJSON(Json{{"get", Json{{"presetlist", nullptr}}}}, &answer);
    if (!r) return r.error;
    return Decode<std::vector<PresetDescr>>(Path(answer, {"get", "presetlist"}));
  }

  Result<std::string> GetProcessorName() override {
    Json answer;
    auto r = ProcessJSON(Json{{"get", Json{{"processorname", ""}}}}, &answer);
    if (!r) return r.error;
    return Decode<std::string>(Path(answer, {"get", "processorname"}));
  }

  Result<Status> GetStatus() override {
    Json answer;
    auto r = ProcessJSON(Json{{"get", Json{{"status", Status{}}}}}, &answer);
    if (!r) return r.error;
    return Decode<Status>(Path(answer, {"get", "status"}));
  }

  Error ImportPreset(const std::string& name, std::string_view content) override {
    auto raw = FirstValue(content);
    if (!raw) return raw.error;
    Json answer;
    auto r = ProcessJSON(Json{{"import", Json{{"preset", name}, {"content", raw.value}}}}, &answer);
    if (!r) return r.error;
    if (Error e = CheckShape(answer, "import", Json::value_t::object, "struct")) return e;
    const Json* preset = Path(answer, {"import"});
    return preset && preset->is_object() ? CheckShape(*preset, "preset", Json::value_t::string, "string") : Error();
  }

  Error LoadPreset(const std::string& name) override { return ProcessJSON(Json{{"load", name}}, nullptr).error; }

  Result<bool> ProcessJSON(const Json& request, Json* answer) override {
    std::string text;
    try {
      text = EncodeRequest(request);
    } catch (const std::exception& e) {
      return Error(e.what());
    }
    auto sent = Send(text);
    if (!sent) return sent.error;
    if (sent.value.text.empty()) return Error(std::string(kErrEmptyAnswer));
    if (auto e = ErrorAnswer(sent.value.text)) return *e;
    if (answer) {
      auto j = FirstValue(sent.value.text);
      if (!j) return j.error;
      *answer = std::move(j.value);
    }
    return sent.value.save;
  }

  Channel::Answer ProcessJSONString(const std::string& text) override {
    auto r = Send(text);
    return r ? r.value : Channel::Answer{};
  }

  Result<Channel::Answer> SendCommand(const std::string& text) override { return Send(text); }

  Result<bool> Set(const Json& value) override {
    Json answer;
    auto r = ProcessJSON(Json{{"set", value}}, &answer);
    if (!r) return r;
    if (Error e = CheckShape(answer, "set", Json::value_t::discarded, "")) return e;
    return r;
  }

  Error SetProcessorName(const std::string& name) override {
    return ProcessJSON(Json{{"set", Json{{"processorname", name}}}}, nullptr).error;
  }

  Error SetupAdmin(const std::optional<SetupAccount>& account, bool is_admin) override {
    Json init;
    init["setup_account"] = account ? Json(*account) : Json(nullptr);
    init["setup_is_admin"] = is_admin;
    return ProcessJSON(Json{{"_auth", Json{{"init", init}}}}, nullptr).error;
  }

  Error SetupUnloggedAccess(const perm::Access& access) override {
    return ProcessJSON(Json{{"_auth", Json{{"init", Json{{"unlogged_access", access.Sanitize().MarshalText()}}}}}},
                       nullptr)
        .error;
  }

 private:
  Result<Channel::Answer> Send(const std::string& text) {
    std::lock_guard lock(mu_);
    if (!channel_) return Error(std::string(kErrFailed));
    return channel_->ProcessJSONString(text);
  }

  Error Exchange(const char* member, Json* value) {
    if (!value) return Error(std::string(kErrNeedsPointer));
    Json answer;
    auto r = ProcessJSON(Json{{member, *value}}, &answer);
    if (!r) return r.error;
    if (const Json* got = Path(answer, {member})) *value = *got;
    return {};
  }

  Result<std::string> Export(const char* member, const std::string& name) {
    Json answer;
    auto r = ProcessJSON(Json{{member, name}}, &answer);
    if (!r) return r.error;
    const Json* preset = Path(answer, {member, "presets", name.c_str()});
    if (!preset) return Error(std::string(kErrEmptyAnswer));
    return preset->dump();
  }

  std::mutex mu_;  // one command at a time; Close waits for it
  std::unique_ptr<Channel> channel_;
};

class RawClientChannel final : public Channel {
 public:
  explicit RawClientChannel(std::unique_ptr<library::RawClient> raw) : raw_(std::move(raw)) {}
  Result<Answer> ProcessJSONString(const std::string& request) override {
    auto r = raw_->ProcessJSONString(request);
    if (!r) return r.error;
    return Answer{std::move(r.value.text), r.value.save};
  }
  void Close() override { raw_->Close(); }

 private:
  std::unique_ptr<library::RawClient> raw_;
};

}  // namespace

std::string EncodeRequest(const Json& request) {
  const std::string plain = request.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(plain.size() + 1);
  for (size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    // Outside strings JSON has none of these characters, so every one is inside a string.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < plain.size() && plain[i + 1] == '\x80' && (plain[i + 2] == '\xA8' || plain[i + 2] == '\xA9')) {
      out += plain[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out + "\n";
}

std::optional<Error> ErrorAnswer(std::string_view answer) {
  size_t i = 0;
  while (i < answer.size() && Space(answer[i])) ++i;
  if (i >= answer.size() || answer[i] != '{') return std::nullopt;
  ++i;
  while (i < answer.size() && Space(answer[i])) ++i;
  if (answer.substr(i, 8) != "\"ERROR\":") return std::nullopt;

  auto j = FirstValue(answer);
  if (!j) return j.error;
  const Json& e = j.value["ERROR"];
  // The first form: {"ERROR":{"message": text}}.
  Error first;
  if (e.is_null() || e.is_object()) {
    const Json* message = Path(e, {"message"});
    if (!message || message->is_null()) return Error(std::string(answer));  // no text of its own
    if (message->is_string()) {
      const std::string& text = message->get_ref<const std::string&>();
      return Error(text.empty() ? std::string(answer) : text);
    }
    first = TypeMismatch(*message, "message", "string");
  } else {
    first = TypeMismatch(e, "ERROR", "struct");
  }
  // The older form: {"ERROR": text}.
  if (e.is_string()) {
    const std::string& text = e.get_ref<const std::string&>();
    return Error(text.empty() ? std::string(answer) : text);
  }
  return first;
}

std::shared_ptr<CommandClient> NewCommandClient(std::unique_ptr<Channel> channel) {
  return std::make_shared<Client>(std::move(channel));
}

Result<std::shared_ptr<CommandClient>> NewClient(library::ProcessInstance& instance) {
  auto raw = instance.NewClient();
  if (!raw) return raw.error;
  return NewCommandClient(std::make_unique<RawClientChannel>(std::move(raw.value)));
}

}  // namespace mirlot::commands
