// Rights of the library's own clients and the administrator account of the
// per-instance web server. Clients of the host have every right; a visitor
// of the web server has them too until the host sets up access ("_auth"
// "init"), then the "unlogged_access" rights, or all after an administrator login.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace mirlot::torvin {

/// Letters as exchanged with the host: S set-up, A admin, x load presets and
/// switch the on/off buttons, v view presets, w write preset parameters,
/// s save/import/delete presets, p own password, - inactive.
class Rights {
 public:
  enum : uint8_t { Setup = 1, Admin = 2, Load = 4, View = 8, Write = 16, Save = 32, Password = 64, Inactive = 128 };
  Rights() = default;
  explicit Rights(uint8_t bits) : bits_(bits) {}
  /// Every letter found counts; the implied rights are added.
  static Rights Parse(const std::string& text);
  static Rights All() { return Rights(Setup).Sanitized(); }
  Rights Sanitized() const;
  bool Has(uint8_t right) const { return (bits_ & right) == right && !(bits_ & Inactive); }
  std::string Text() const;

 private:
  uint8_t bits_ = 0;
};

/// One instance's access set-up. Thread-safe.
class Auth {
 public:
  /// "_auth" "init": the account (empty user = no account) and/or the
  /// unlogged rights; a member left out keeps its value.
  void SetAccount(const std::string& user, const std::string& password, bool is_admin);
  void ClearAccount();
  void SetUnlogged(Rights r);
  /// True when user and password match the account.
  bool Check(const std::string& user, const std::string& password) const;
  /// The rights of a web visitor, logged in or not.
  Rights VisitorRights(bool logged_in) const;

 private:
  mutable std::mutex mutex_;
  bool configured_ = false;
  std::string user_;
  std::vector<unsigned char> salt_, hash_;
  bool is_admin_ = false;
  Rights unlogged_ = Rights::All();
};

}  // namespace mirlot::torvin
