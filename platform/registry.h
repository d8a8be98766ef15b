// The registry: a tree of keys holding typed values, with the semantics of
// the Windows registry that the settings code was written against.
//
//   auto key = registry::CreateKey(registry::RootKey(Hive::CurrentUser),
//                                  "SOFTWARE\\MIRLOT\\TORVIN.QZ.asio\\parameters", registry::kKeyAll);
//   if (!key) return key.error;
//   key.value.key.SetDword("ShowStats", 1);
//
// Storage: SQLite files. HKEY_CURRENT_USER lives in $XDG_CONFIG_HOME/MIRLOT/registry.db;
// HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT share one machine file: the path in
// MIRLOT_MACHINE_REGISTRY, else /etc/mirlot/registry.db when it exists (rollback journal,
// read-only unless the process may write it), else $XDG_CONFIG_HOME/MIRLOT/machine.db.
// The file is chosen each time a root key is taken (so the environment decides); a
// store once opened stays open for the life of the process. Per-user files use WAL
// mode and a busy timeout, so several processes share a store; every write is one
// transaction, so a process killed in the middle never leaves a torn value or a
// half-made key. A file that is not a valid store is renamed aside (never deleted),
// the program logs one ERROR line naming both paths and goes on with a fresh store.
//
// Names: key names are compared without regard to letter case (ASCII letters), and kept
// as written; a key path separates its names with "\". Names must be valid UTF-8, key
// names at most 255 bytes without "\" or NUL, value names at most 16383 bytes; a value
// holds at most kMaxDataSize bytes. Subkeys enumerate in name order (case folded),
// values in the order they were first written.
//
// Errors carry the registry's own texts: kNotFound for a missing key or value,
// kAccessDenied for a handle without the needed right, a read-only store, or a key that
// still has subkeys when deleted. A Key may be used from any thread; one handle is not
// meant to be used by two threads at once. Nothing here is real-time safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mirlot::platform::registry {

enum class Hive { CurrentUser, LocalMachine, ClassesRoot };

/// Value types, with the registry's numbers.
enum class ValueType : uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  MultiSz = 7,
  Qword = 11,
};

/// Access rights of a key handle (the registry's bits).
using Access = uint32_t;
inline constexpr Access kQueryValue = 0x0001;       // read values
inline constexpr Access kSetValue = 0x0002;         // write and delete values
inline constexpr Access kCreateSubKey = 0x0004;     // create subkeys
inline constexpr Access kEnumerateSubKeys = 0x0008; // list subkeys
inline constexpr Access kKeyRead = 0x20019;         // KEY_READ
inline constexpr Access kKeyWrite = 0x20006;        // KEY_WRITE
inline constexpr Access kKeyAll = 0xF003F;          // KEY_ALL_ACCESS

inline constexpr std::string_view kNotFound = "The system cannot find the file specified.";
inline constexpr std::string_view kAccessDenied = "Access is denied.";
inline constexpr std::string_view kInvalidParameter = "The parameter is incorrect.";
inline constexpr std::string_view kKeyDeleted =
    "Illegal operation attempted on a registry key that has been marked for deletion.";
inline constexpr std::string_view kInvalidHandle = "The handle is invalid.";
inline constexpr std::string_view kUnexpectedType = "unexpected key value type";

inline constexpr size_t kMaxKeyNameSize = 255;
inline constexpr size_t kMaxValueNameSize = 16383;
inline constexpr size_t kMaxDataSize = 1 << 20;

/// True when `e` says that a key or value does not exist.
inline bool IsNotFound(const Error& e) { return e == kNotFound; }

/// The name of a hive as the registry writes it ("HKEY_CURRENT_USER", ...).
std::string_view HiveName(Hive hive);

/// A value as stored: strings in UTF-8, REG_MULTI_SZ as its strings each followed by
/// NUL, REG_DWORD and REG_QWORD as 4 and 8 bytes little-endian, REG_BINARY as is.
struct Value {
  ValueType type = ValueType::None;
  std::string data;
};

class Store;
struct Created;

/// An open key. Move-only; closes itself when destroyed.
class Key {
 public:
  Key() = default;
  ~Key() { Close(); }
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  /// False for a closed or default-made key.
  bool IsOpen() const { return store_ != nullptr; }
  /// Releases the handle; a second Close does nothing.
  void Close();

  /// Full path, e.g. "HKEY_CURRENT_USER\SOFTWARE\MIRLOT".
  const std::string& Path() const { return path_; }

  /// Names of the direct subkeys, as written, in case-folded name order.
  /// Needs kEnumerateSubKeys.
  Result<std::vector<std::string>> SubKeyNames() const;
  /// Names of the values, in the order they were first written. Needs kQueryValue.
  Result<std::vector<std::string>> ValueNames() const;

  /// The raw value. Needs kQueryValue; kNotFound when absent. "" names the default value.
  Result<Value> GetValue(std::string_view name) const;
  /// REG_SZ or REG_EXPAND_SZ, unexpanded; `type` receives which. Other types: kUnexpectedType.
  Result<std::string> GetString(std::string_view name, ValueType* type = nullptr) const;
  /// REG_DWORD or REG_QWORD; `type` receives which. Other types: kUnexpectedType.
  Result<uint64_t> GetInteger(std::string_view name, ValueType* type = nullptr) const;
  /// REG_MULTI_SZ. Other types: kUnexpectedType.
  Result<std::vector<std::string>> GetStrings(std::string_view name) const;
  /// REG_BINARY. Other types: kUnexpectedType.
  Result<std::string> GetBinary(std::string_view name) const;

  /// Writes a value in one transaction. Needs kSetValue. Strings may not hold NUL
  /// (REG_MULTI_SZ elements may be empty: the stored length keeps them apart).
  Error SetValue(std::string_view name, const Value& value);
  Error SetString(std::string_view name, std::string_view text);
  Error SetExpandString(std::string_view name, std::string_view text);
  Error SetStrings(std::string_view name, const std::vector<std::string>& texts);
  Error SetDword(std::string_view name, uint32_t v);
  Error SetQword(std::string_view name, uint64_t v);
  Error SetBinary(std::string_view name, std::string_view bytes);
  /// Needs kSetValue; kNotFound when absent.
  Error DeleteValue(std::string_view name);

 private:
  friend Key RootKey(Hive);
  friend Result<Key> OpenKey(const Key&, std::string_view, Access);
  friend Result<Created> CreateKey(const Key&, std::string_view, Access);
  friend Error DeleteKey(const Key&, std::string_view);
  Error Check(Access needed) const;

  std::shared_ptr<Store> store_;
  int64_t id_ = 0;
  Access access_ = 0;
  std::string path_;
};

struct Created {
  Key key;
  bool existed = false;  // the key was there already (REG_OPENED_EXISTING_KEY)
};

/// The root key of a hive, with every right. Opening its store happens here; a store
/// that cannot be opened at all yields a key whose operations return that error.
Key RootKey(Hive hive);

/// Opens the subkey at `path` ("a\b\c"; empty: the key itself again) with `access`.
Result<Key> OpenKey(const Key& parent, std::string_view path, Access access);
inline Result<Key> OpenKey(Hive hive, std::string_view path, Access access) {
  return OpenKey(RootKey(hive), path, access);
}

/// Opens or creates every key along `path` in one transaction. Needs kCreateSubKey on
/// the parent unless the whole path exists.
Result<Created> CreateKey(const Key& parent, std::string_view path, Access access);
inline Result<Created> CreateKey(Hive hive, std::string_view path, Access access) {
  return CreateKey(RootKey(hive), path, access);
}

/// Deletes the subkey at `path` with its values. A key that has subkeys is not
/// deleted (kAccessDenied); kNotFound when absent.
Error DeleteKey(const Key& parent, std::string_view path);

/// Where a hive's file is (chosen as described above); for tools and messages.
std::string StorePath(Hive hive);

}  // namespace mirlot::platform::registry
