/*
 * Holds the program-wide settings in a current-user registry key, read at construction when the
 * key opens and written on every replacement, all under mu_. Pages work with WebParameters: ToJSON
 * and FromJSON carry them as JSON, and GetAllWebParameters and SetAllWebParameters convert to and
 * from the stored form. A stored secret is kept when the page sends back the hidden marker. Every
 * replacement ends with a signal on update_param_. The class also checks the administrator
 * password, manages the autorun entry through platform::autorun, and loads the known libraries and
 * plug-ins on demand under lists_mu_.
 */
#include "parameters/parameters.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "log/log.h"
#include "platform/autorun.h"
#include "platform/paths.h"

namespace mirlot::parameters {

namespace reg = platform::registry;
using logging::Severity;

const winregistry::RecordDesc& Parameters::RegistryRecord() {
  // Built once, on first use; each entry ties a registry value name to a member, so Load and Save
  // cover exactly these six fields.
  static const winregistry::FieldDesc fields[] = {
      winregistry::Field<&Parameters::SSLCertificate>("SSLCertificate"),
      winregistry::Field<&Parameters::SSLPrivate>("SSLPrivate"),
      winregistry::Field<&Parameters::AdminPassword>("AdminPassword"),
      winregistry::Field<&Parameters::IsInstalled>("IsInstalled", "-"),
      winregistry::Field<&Parameters::ShowStats>("ShowStats"),
      winregistry::Field<&Parameters::StartupCheckUpdate>("StartupCheckUpdate"),
  };
  static const winregistry::RecordDesc desc{"Parameters", fields};
  return desc;
}

std::string WebParameters::ToJSON() const {
  nlohmann::ordered_json j;
  j["SSLCertificate"] = SSLCertificate;
  // The secrets go out through their MarshalText rather than as raw text.
  j["SSLPrivate"] = SSLPrivate.MarshalText();
  j["AdminPassword"] = AdminPassword.MarshalText();
  j["IsInstalled"] = IsInstalled;
  j["ShowStats"] = ShowStats;
  j["StartupCheckUpdate"] = StartupCheckUpdate;
  return j.dump();
}

Error WebParameters::FromJSON(std::string_view json) {
  // Parsing with exceptions disabled turns malformed input into a discarded value instead of a
  // throw.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON");
  if (!j.is_object()) return Error(Format("json: cannot unmarshal %s into WebParameters", j.type_name()));
  auto mismatch = [](const nlohmann::json& v, std::string_view field, std::string_view type) {
    return Error(Format("json: cannot unmarshal %s into field WebParameters.%s of type %s", v.type_name(), field, type));
  };
  // Checked whole before anything changes.
  WebParameters next = *this;
  // One loop per kind of check (plain string, enciphered string, bool), each over key and
  // member-pointer pairs of the copy. Keys that are not listed are ignored.
  for (const auto& [key, field] : {std::pair{"SSLCertificate", &next.SSLCertificate}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_string()) return mismatch(j[key], key, "string");
    *field = j[key].get<std::string>();
  }
  for (const auto& [key, field] : {std::pair{"SSLPrivate", &next.SSLPrivate}, std::pair{"AdminPassword", &next.AdminPassword}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_string()) return mismatch(j[key], key, "string");
    if (Error e = field->UnmarshalText(j[key].get_ref<const std::string&>())) return e;
  }
  for (const auto& [key, field] : {std::pair{"IsInstalled", &next.IsInstalled}, std::pair{"ShowStats", &next.ShowStats},
                                   std::pair{"StartupCheckUpdate", &next.StartupCheckUpdate}}) {
    if (!j.contains(key)) continue;
    // Example: {"ShowStats":1} returns "json: cannot unmarshal number into field
    // WebParameters.ShowStats of type bool", and since only next was touched, *this keeps all its
    // old values.
    if (!j[key].is_boolean()) return mismatch(j[key], key, "bool");
    *field = j[key].get<bool>();
  }
  *this = std::move(next);
  return {};
}

KnownLibraries DefaultKnownLibraries() {
  KnownLibraries k;
  k.processes["TORVIN.QZ"] = library::LibraryConfig{"TORVIN.QZ", "mirlot.torvin.qz", "torvin_", "TORVIN.QZ"};
  return k;
}

ParametersManager::ParametersManager(std::string product, KnownLibraries known)
    : product_(std::move(product)), known_(std::move(known)) {
  const std::string path = "SOFTWARE\\MIRLOT\\" + product_ + ".asio\\parameters";
  std::lock_guard lock(mu_);
  auto key = reg::OpenKey(reg::Hive::CurrentUser, path, reg::kKeyRead | reg::kKeyWrite);
  if (key) {
    reg_key_ = std::move(key.value);
    (void)LoadLocked();  // a partial read keeps what was read
    return;
  }
  // Any open failure other than a missing key leaves the manager on defaults with no key, and
  // nothing is logged.
  if (!reg::IsNotFound(key.error)) return;
  auto created = reg::CreateKey(reg::Hive::CurrentUser, path, reg::kKeyRead | reg::kKeyWrite);
  if (!created) {
    logging::Level(Severity::Error, "Faile to create key %v", created.error);
    return;
  }
  reg_key_ = std::move(created.value.key);
}

Error ParametersManager::LoadLocked() {
  // The specific load error is dropped and replaced by kErrLoad. IsInstalled below becomes true
  // only when the load succeeds.
  if (Error e = winregistry::Load(reg_key_, "", &parameters_)) return Error(std::string(kErrLoad));
  parameters_.IsInstalled = true;
  return {};
}

Error ParametersManager::SaveLocked() {
  if (winregistry::Save(reg_key_, "", parameters_)) return Error(std::string(kErrSave));
  return {};
}

Error ParametersManager::Load() {
  std::lock_guard lock(mu_);
  return LoadLocked();
}

Error ParametersManager::Save() {
  std::lock_guard lock(mu_);
  return SaveLocked();
}

Parameters ParametersManager::GetAllParameters() const {
  std::lock_guard lock(mu_);
  return parameters_;
}

Error ParametersManager::SetAllParameters(const Parameters& p) {
  Error saved;
  {
    std::lock_guard lock(mu_);
    parameters_ = p;
    // The settings are replaced before saving, so a failed save still leaves them in use in
    // memory.
    saved = SaveLocked();
  }
  // Signalled once the new settings are in place, so that pages reload the new values.
  update_param_.Signal();
  // The signal fires after mu_ is released, so whoever takes it can call GetAllParameters without
  // waiting. It fires even when the save failed.
  return saved;
}

WebParameters ParametersManager::GetAllWebParameters() const {
  const Parameters p = GetAllParameters();
  WebParameters w;
  w.SSLCertificate = p.SSLCertificate;
  // The stored enciphered text is copied as it is; what a page finally sees is decided by
  // MarshalText in ToJSON.
  w.SSLPrivate.text = p.SSLPrivate.text;
  w.AdminPassword.text = p.AdminPassword.text;
  w.IsInstalled = p.IsInstalled;
  w.ShowStats = p.ShowStats;
  w.StartupCheckUpdate = p.StartupCheckUpdate;
  return w;
}

Error ParametersManager::SetAllWebParameters(const WebParameters& w) {
  Parameters p = GetAllParameters();
  p.SSLCertificate = w.SSLCertificate;
  p.IsInstalled = w.IsInstalled;
  p.ShowStats = w.ShowStats;
  p.StartupCheckUpdate = w.StartupCheckUpdate;
  // A secret equal to the marker means the page left it untouched, so the stored value is kept.
  if (w.SSLPrivate.text != crypto::kHiddenMarker) p.SSLPrivate.text = w.SSLPrivate.text;
  if (w.AdminPassword.text != crypto::kHiddenMarker) p.AdminPassword.text = w.AdminPassword.text;
  return SetAllParameters(p);
}

namespace {

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // On digest failure the result is empty, which CheckAdmin treats as a mismatch. Otherwise there
  // are two lowercase hex digits per byte, 32 characters for MD5.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += Format("%02x", static_cast<unsigned>(digest[i]));
  return hex;
}

}  // namespace

Error ParametersManager::CheckAdmin(std::string_view password) const {
  const std::string stored = GetAllParameters().AdminPassword.text;
  // Decrypting only tells the stored form apart. Any error other than kNotEncrypted is returned as
  // it is.
  auto plain = crypto::Decrypt(stored);
  if (!plain) {
    if (plain.error != crypto::kNotEncrypted) return plain.error;
    // A legacy value: the MD5 digest of the password.
    const std::string digest = Md5Hex(password);
    return !digest.empty() && digest == stored ? Error() : Error(std::string(kErrInvalidAdmin));
  }
  // Success requires that enciphering the same password gives exactly the stored text.
  auto sealed = crypto::Encrypt(password);
  if (!sealed) return sealed.error;
  return sealed.value == stored ? Error() : Error(std::string(kErrInvalidAdmin));
}

bool ParametersManager::HasAutoRun(std::string_view name) {
  // OpenDirectory may create the folder as a side effect; its failure here is only logged.
  if (auto dir = platform::autorun::OpenDirectory(); !dir) {
    logging::Level(Severity::Error, "%s", kErrOpenRun);
    return false;
  }
  return platform::autorun::Exists(name);
}

Error ParametersManager::CreateAutorun(std::string_view name, std::string_view device) {
  if (auto dir = platform::autorun::OpenDirectory(); !dir) {
    logging::Level(Severity::Error, "%s: %v", kErrOpenRun, dir.error);
    return Error(std::string(kErrOpenRun));
  }
  if (Error e = platform::autorun::Write(name, {platform::ExecutablePath(), "-m", "-e", std::string(device)})) {
    logging::Level(Severity::Error, "%s: %v", kErrSaveValue, e);
    return Error(std::string(kErrSaveValue));
  }
  return {};
}

Error ParametersManager::DeleteAutorun(std::string_view name) {
  if (auto dir = platform::autorun::OpenDirectory(); !dir) {
    logging::Level(Severity::Error, "%s: %v", kErrOpenRun, dir.error);
    return Error(std::string(kErrOpenRun));
  }
  // A missing entry returns success before any removal is tried.
  if (!platform::autorun::Exists(name)) return {};
  if (Error e = platform::autorun::Remove(name)) {
    logging::Level(Severity::Error, "%s: %v", kErrDeleteValue, e);
    return Error(std::string(kErrDeleteValue));
  }
  return {};
}

namespace {

/// MyLogger: the libraries' messages go to the program log at their own severity.
logging::LibraryLogger* MyLogger() {
  static auto* logger = new logging::AppLibraryLogger(0);  // registered for the life of the program
  return logger;
}

}  // namespace

std::vector<std::shared_ptr<library::ProcessLibrary>> ParametersManager::GetProcessList() {
  std::lock_guard lock(lists_mu_);
  // Loading runs only while the map is empty. When nothing loads, the next call tries again; once
  // any library loads, the ones that failed are not retried. The result follows std::map key
  // order.
  if (processes_.empty()) {
    for (const auto& [key, config] : known_.processes) {
      auto lib = library::Load(config);
      if (!lib) {
        logging::Level(Severity::Verb, "Can not load process %s: %v", key, lib.error);
        continue;
      }
      logging::Level(Severity::Verb, "Loaded process %s", key);
      // Each loaded library gets the current log severity and the shared, never-destroyed logger.
      lib.value->SetLogSeverity(logging::GetSeverity());
      lib.value->RegisterLogger(MyLogger());
      processes_[key] = lib.value;
    }
    if (processes_.empty()) return {};  // no known process can be loaded
  }
  std::vector<std::shared_ptr<library::ProcessLibrary>> out;
  for (const auto& [key, lib] : processes_) out.push_back(lib);
  return out;
}

std::vector<std::shared_ptr<library::Plugin>> ParametersManager::GetPluginList() {
  std::lock_guard lock(lists_mu_);
  // Same pattern as GetProcessList, except that plug-ins get no severity or logger.
  if (plugins_.empty()) {
    for (const auto& [key, config] : known_.plugins) {
      auto plugin = library::LoadPlugin(config);
      if (!plugin) {
        logging::Level(Severity::Verb5, "Can not load plugin %s: %v", key, plugin.error);
        continue;
      }
      logging::Level(Severity::Verb3, "Loaded plugin %s", key);
      plugins_[key] = plugin.value;
    }
    if (plugins_.empty()) return {};  // no known plugin can be loaded
  }
  std::vector<std::shared_ptr<library::Plugin>> out;
  for (const auto& [key, p] : plugins_) out.push_back(p);
  return out;
}

}  // namespace mirlot::parameters
