// Access rights of a user of a processing instance, as the program and the
// processing library exchange them: eight rights, one letter each, written as the
// letters of the rights that are set, in field order ("xvw"). In JSON an Access is
// that text as a string. A plain value type: use from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace mirlot::perm {

struct Access {
  bool Setup = false;         // "S"
  bool Admin = false;         // "A"
  bool LoadPreset = false;    // "x"
  bool ViewPreset = false;    // "v"
  bool WritePreset = false;   // "w"
  bool SavePreset = false;    // "s"
  bool SelfPassword = false;  // "p"
  bool Inactive = false;      // "-": no right at all

  /// The letters of the rights set, as they are (the consistency rule is not applied).
  std::string MarshalText() const;
  std::string String() const { return MarshalText(); }
  /// A right is set exactly when its letter occurs anywhere in `text` (other characters
  /// and repeats are ignored); then the consistency rule is applied.
  void UnmarshalText(std::string_view text);
  /// A copy with the consistency rule applied: Inactive clears every other right;
  /// Setup implies Admin; Admin implies every preset right and SelfPassword;
  /// SavePreset implies WritePreset; WritePreset implies LoadPreset and ViewPreset.
  Access Sanitize() const;
  /// Applies the consistency rule in place.
  void CheckConsistency() { *this = Sanitize(); }
  /// Replaces all eight rights, without the rule.
  void ChangeAccess(const Access& other) { *this = other; }

  /// The JSON form: the letter text as a JSON string. FromJSON takes a JSON string;
  /// anything else is an error, and the rights stay unchanged.
  std::string ToJSON() const;
  Error FromJSON(std::string_view json);

  bool operator==(const Access&) const = default;
};

}  // namespace mirlot::perm
