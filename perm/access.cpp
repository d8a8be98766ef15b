/*
 * Converts Access between its eight booleans and a letter string through one table of member
 * pointers, so marshalling, unmarshalling and field order all come from the same list. Sanitize
 * applies the implication rules.
 */
#include "perm/access.h"

#include <nlohmann/json.hpp>

namespace mirlot::perm {

namespace {

// The rights in field order with their letters.
constexpr struct {
  bool Access::*field;
  char letter;
} kRights[] = {
    {&Access::Setup, 'S'},      {&Access::Admin, 'A'},       {&Access::LoadPreset, 'x'},   {&Access::ViewPreset, 'v'},
    {&Access::WritePreset, 'w'}, {&Access::SavePreset, 's'}, {&Access::SelfPassword, 'p'}, {&Access::Inactive, '-'},
};

}  // namespace

std::string Access::MarshalText() const {
  std::string out;
  for (const auto& r : kRights) {
    if (this->*r.field) out += r.letter;
  }
  return out;
}

void Access::UnmarshalText(std::string_view text) {
  // Letters are case-sensitive: "S" is Setup and "s" is SavePreset.
  for (const auto& r : kRights) this->*r.field = text.find(r.letter) != std::string_view::npos;
  CheckConsistency();
}

Access Access::Sanitize() const {
  Access a = *this;
  // Inactive overrides everything: "A-" sanitises to "-".
  if (a.Inactive) return Access{.Inactive = true};
  // The order of these steps matters. Setup adds Admin before Admin expands, and SavePreset adds
  // WritePreset before WritePreset adds LoadPreset and ViewPreset, so "s" becomes "xvws".
  if (a.Setup) a.Admin = true;
  if (a.Admin) a.LoadPreset = a.ViewPreset = a.WritePreset = a.SavePreset = a.SelfPassword = true;
  if (a.SavePreset) a.WritePreset = true;
  if (a.WritePreset) a.LoadPreset = a.ViewPreset = true;
  return a;
}

std::string Access::ToJSON() const { return nlohmann::json(MarshalText()).dump(); }

Error Access::FromJSON(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_string()) return Error("json: cannot unmarshal into perm.Access");
  UnmarshalText(j.get_ref<const std::string&>());
  return {};
}

}  // namespace mirlot::perm
