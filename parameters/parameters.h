// Program-wide settings: kept in the registry under HKEY_CURRENT_USER
// "SOFTWARE\MIRLOT\<product>.asio\parameters", shown to pages without their
// secrets, the administrator password check, the autorun entry, and the lists of
// known processing libraries and plug-ins for the information page.
//
// Threads: one ParametersManager lives for the whole program. Its settings are
// guarded by a lock, so the window thread, page threads and the supervisor may call
// any member at any time. SetAllParameters and SetAllWebParameters store and save
// first, then signal GetUpdateParam() and block until the supervisor takes that
// signal: never call them while holding a lock the supervisor may need.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/rendezvous.h"
#include "crypto/crypto.h"
#include "library/library.h"
#include "platform/registry.h"
#include "winregistry/winregistry.h"

namespace mirlot::parameters {

/// The stored settings (registry value names = field names).
struct Parameters {
  std::string SSLCertificate;
  crypto::PasswordEncrypted SSLPrivate;
  crypto::PasswordEncrypted AdminPassword;  // empty: no password
  bool IsInstalled = false;                 // not stored: true once read from an existing key
  bool ShowStats = false;
  bool StartupCheckUpdate = true;

  bool operator==(const Parameters&) const = default;
  static const winregistry::RecordDesc& RegistryRecord();
};

/// The settings as pages see them: a stored secret reads as the marker, and whatever a
/// page sends other than the marker is enciphered on arrival.
struct WebParameters {
  std::string SSLCertificate;
  crypto::WebPasswordEncryptedHidden SSLPrivate;
  crypto::WebPasswordEncryptedHidden AdminPassword;
  bool IsInstalled = false;
  bool ShowStats = false;
  bool StartupCheckUpdate = true;

  /// JSON object with the field names as keys, in field order.
  std::string ToJSON() const;
  /// Reads a JSON object; members absent keep their values, others must have the
  /// field's type. Secrets are enciphered here (an enciphering error is returned).
  Error FromJSON(std::string_view json);
  bool operator==(const WebParameters&) const = default;
};

/// Known processing libraries and plug-ins, keyed by their table key.
struct KnownLibraries {
  std::map<std::string, library::LibraryConfig> processes;
  std::map<std::string, library::PluginConfig> plugins;
};

/// This product's table: its own processing library, no plug-ins.
KnownLibraries DefaultKnownLibraries();

inline constexpr std::string_view kErrLoad = "failed to laod configuration in registry";
inline constexpr std::string_view kErrSave = "failed to save configuration in registry";
inline constexpr std::string_view kErrInvalidAdmin = "invalid admin password";
inline constexpr std::string_view kErrOpenRun = "Failed to open registry Run key";
inline constexpr std::string_view kErrSaveValue = "Failed to save registry value";
inline constexpr std::string_view kErrDeleteValue = "Failed to delete registry value";

class ParametersManager {
 public:
  /// NewParametersManager: defaults, then the settings of an existing key (a failed
  /// read is ignored: the settings stay as far as they were read). A missing key is
  /// created ("Faile to create key %v" in the log when that fails: the manager then
  /// runs on defaults without a key). `product` is the product's short name.
  explicit ParametersManager(std::string product, KnownLibraries known = DefaultKnownLibraries());

  /// Reads the settings; values missing keep theirs. Sets IsInstalled. kErrLoad on failure.
  Error Load();
  /// Writes the settings. kErrSave on failure.
  Error Save();

  Parameters GetAllParameters() const;
  /// Replaces and saves the settings, then signals GetUpdateParam() and waits until it
  /// is taken. Returns kErrSave when the save failed (the new settings stay in use).
  Error SetAllParameters(const Parameters& p);

  WebParameters GetAllWebParameters() const;
  /// The current settings with the page's SSLCertificate, IsInstalled, ShowStats and
  /// StartupCheckUpdate, and its secrets unless they are the marker; then SetAllParameters.
  Error SetAllWebParameters(const WebParameters& w);

  /// Success when `password` is the administrator password: enciphered and compared
  /// with the stored form, or as the lowercase hexadecimal MD5 digest for a legacy
  /// stored value. Every mismatch is kErrInvalidAdmin.
  Error CheckAdmin(std::string_view password) const;

  /// Signalled after every change of the settings (see SetAllParameters).
  Rendezvous& GetUpdateParam() { return update_param_; }

  /// The autorun entry `name` exists. Never fails ("Failed to open registry Run key"
  /// logged when the entries cannot be reached).
  static bool HasAutoRun(std::string_view name);
  /// Writes the entry starting this program minimised on `device`: "PROGRAM" -m -e "DEVICE".
  static Error CreateAutorun(std::string_view name, std::string_view device);
  /// Removes the entry; a missing entry is success.
  static Error DeleteAutorun(std::string_view name);

  /// The known processing libraries that load (loaded at the first call that finds
  /// none, kept for the life of the program), in no fixed order; empty when none loads.
  std::vector<std::shared_ptr<library::ProcessLibrary>> GetProcessList();
  std::vector<std::shared_ptr<library::Plugin>> GetPluginList();

  const std::string& Product() const { return product_; }

 private:
  Error LoadLocked();
  Error SaveLocked();

  mutable std::mutex mu_;  // parameters_, reg_key_
  Parameters parameters_;
  std::string product_;
  platform::registry::Key reg_key_;  // closed when no key could be opened or created
  Rendezvous update_param_;

  std::mutex lists_mu_;
  KnownLibraries known_;
  std::map<std::string, std::shared_ptr<library::ProcessLibrary>> processes_;
  std::map<std::string, std::shared_ptr<library::Plugin>> plugins_;
};

}  // namespace mirlot::parameters
