/*
 * Keeps the window settings record in a JSON file. Initialize resets the defaults and makes the
 * folder. It then loads the JSON file, or, when that file's status cannot be read, converts an INI
 * file beside it if one exists. Load and the INI reader decode key by key into the current fields,
 * so a key that is missing, or that comes after a fault, keeps its earlier value.
 * HandleWindowSizePos records the account and the window; from then on the window's reports write
 * into that account's WndPos unless lockcfg_ is set, and UpdateLogInOut holds the lock while it
 * moves the window itself. Save writes every field in one pass through platform::ReplaceFile.
 */
#include "window/settings/file_config.h"

#include <ini.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <iterator>

#include "common/format.h"
#include "common/scope_guard.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace mirlot::window::settings {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // members in the file's order, as decoded

// Codes used by Load: 0 no file name, 1 the file cannot be read, 2 it does not decode.
Error LoadError(int code, std::string_view err) { return Error(Format("status %d: err %v", code, err)); }

json Encode(const WndPos& p) {
  return {{"left", p.Left}, {"top", p.Top}, {"width", p.Width}, {"height", p.Height}, {"maximize", p.Maximize}};
}

// Decodes the keys present in `j` into `p`, in the file's order; on a value of
// the wrong type it stops with the decoder's text, keeping what came before.
Error Decode(const json& j, std::string_view name, WndPos& p) {
  // A null "admin" or "live" value leaves every field of the record as it was.
  if (j.is_null()) return {};
  if (!j.is_object()) return Error(Format("cannot decode %s: not an object", name));
  for (const auto& [key, v] : j.items()) {
    // Unknown keys map to no field and fall through both branches, so extra keys in the file are
    // skipped.
    int* field = key == "left" ? &p.Left : key == "top" ? &p.Top : key == "width" ? &p.Width
               : key == "height" ? &p.Height : nullptr;
    if (field) {
      if (v.is_null()) continue;
      // The range is checked before get<int>() so nothing is narrowed: 4294967296 is unsigned and
      // above INT32_MAX, so it is rejected; -1 passes; 10.5 is neither kind of integer, so fits is
      // false.
      const bool fits = v.is_number_unsigned()  ? v.get<uint64_t>() <= INT32_MAX
                        : v.is_number_integer() ? v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX
                                                : false;
      if (!fits) {
        // Keys decoded earlier in this object are already stored in p when this returns.
        return Error(Format("cannot decode %s.%s: %s is not a 32-bit integer", name, key, v.dump()));
      }
      *field = v.get<int>();
    } else if (key == "maximize") {
      if (v.is_null()) continue;
      if (!v.is_boolean()) return Error(Format("cannot decode %s.%s: %s is not a boolean", name, key, v.dump()));
      p.Maximize = v.get<bool>();
    }
  }
  return {};
}

// A decimal integer of 32 bits, with an optional sign.
std::optional<int> ParseInt(std::string_view text) {
  // std::from_chars takes a leading '-' but not '+', so the '+' is dropped first: "+12" gives 12.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An empty text or a lone "+" fails; "12px" fails the end check; "3000000000" fails with an
  // out-of-range ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> ParseBool(std::string_view text) {
  // Only the spellings listed count, so "tRue" matches neither list and yields nullopt.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

struct IniTarget {
  WndPos admin;
  WndPos live;
};

// ini_parse callback. It returns 1 for every entry, so only the file itself can make ini_parse
// fail.
int OnIniValue(void* user, const char* section, const char* name, const char* value) {
  auto* target = static_cast<IniTarget*>(user);
  const std::string_view s(section);
  WndPos* p = s == "admin" ? &target->admin : s == "live" ? &target->live : nullptr;
  if (!p) return 1;  // the default section and any other are ignored
  const std::string_view key(name);
  int* field = key == "left" ? &p->Left : key == "top" ? &p->Top : key == "width" ? &p->Width
             : key == "height" ? &p->Height : nullptr;
  if (field) {
    // Unlike the JSON decoder, negative or unparsable values are dropped here, so "-1" keeps the
    // value already held.
    if (const auto v = ParseInt(value); v && *v >= 0) *field = *v;
  } else if (key == "maximize") {
    if (const auto b = ParseBool(value)) p->Maximize = *b;
  }
  return 1;
}

}  // namespace

void FileConfig::Initialize(std::string_view product_name) {
  // Every field is reset first, so a second Initialize starts from the defaults and not from the
  // earlier file.
  lockcfg_ = false;
  Admin = Live = WndPos{};
  UserParam = UserParameters{};

  const std::string home = platform::ConfigHome();
  const std::string folder = home + "/MIRLOT/" + std::string(product_name);
  std::error_code ec;
  // An empty home would put the folder directly under "/MIRLOT/", so the program stops before
  // that.
  if (home.empty()) logging::Fatal("Failed to create directory %v", "no configuration folder");
  fs::create_directories(folder, ec);
  // The is_directory check also rejects a path that exists but is a plain file.
  if (ec || !fs::is_directory(folder, ec)) {
    logging::Fatal("Failed to create directory %v", ec ? ec.message() : folder + ": not a directory");
  }
  fileName_ = folder + "/" + std::string(product_name) + ".json";

  // When the status cannot be read, no JSON is loaded; an INI file is converted if present,
  // otherwise the defaults stay.
  if ((void)fs::status(fileName_, ec); ec) {
    const std::string ini = folder + "/" + std::string(product_name) + ".ini";
    if (fs::exists(ini, ec)) {
      LoadOldINI(ini);
      // The INI file goes only once its values are safe in the JSON file.
      if (Save().Ok()) fs::remove(ini, ec);
    }
    return;
  }
  (void)Load();  // a damaged file keeps what decoded and the defaults
}

Error FileConfig::Load() {
  if (fileName_.empty()) return LoadError(0, "no file name");
  // Read in binary so the parser sees the bytes unchanged; an empty file fails in parse with
  // status 2.
  std::ifstream in(fileName_, std::ios::binary);
  if (!in.is_open()) return LoadError(1, "cannot read " + fileName_);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return LoadError(1, "cannot read " + fileName_);
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return LoadError(2, e.what());
  }
  if (!j.is_object()) return LoadError(2, "cannot decode the settings: not an object");
  // Keys are handled in file order. With {"admin":{...},"live":5}, Admin is taken from the file,
  // then "live" fails with "status 2: err cannot decode live: not an object", and Live keeps its
  // value.
  for (const auto& [key, v] : j.items()) {
    Error e;
    if (key == "admin") {
      e = Decode(v, key, Admin);
    } else if (key == "live") {
      e = Decode(v, key, Live);
    } else if (key == "parameters" && !v.is_null()) {
      if (!v.is_object()) {
        e = Error("cannot decode parameters: not an object");
      } else if (const auto theme = v.find("Theme"); theme != v.end() && !theme->is_null()) {
        if (theme->is_string()) {
          UserParam.Theme = theme->get<std::string>();
        } else {
          e = Error("cannot decode parameters.Theme: not a string");
        }
      }
    }
    if (e) return LoadError(2, e.Text());
  }
  return {};
}

Error FileConfig::Save() {
  // Saving before Initialize fails with the same text as a failed write.
  if (fileName_.empty()) return Error("failed to save configuration");
  std::string text;
  try {
    // ordered_json keeps this insertion order, so the keys are always written as admin, live,
    // parameters.
    const json j = {
        {"admin", Encode(Admin)}, {"live", Encode(Live)}, {"parameters", {{"Theme", UserParam.Theme}}}};
    text = j.dump(1, '\t');
  } catch (const json::exception&) {  // a theme that is not UTF-8
    return Error("failed to save configuration");
  }
  // Any nonzero result from ReplaceFile counts as a failure.
  if (platform::ReplaceFile(fileName_, text, 0644)) return Error("failed to save configuration");
  return {};
}

void FileConfig::LoadOldINI(const std::string& path) {
  // Starts from the current values, so keys absent from the INI keep them. The copies are written
  // back only when ini_parse returns 0, so an unreadable file (-1) or a bad line (its line number)
  // changes nothing.
  IniTarget target{Admin, Live};
  if (ini_parse(path.c_str(), OnIniValue, &target) != 0) return;  // unreadable or malformed: no change
  Admin = target.admin;
  Live = target.live;
}

// Null for any other account, so the reports and apply store nothing for it.
WndPos* FileConfig::current() {
  return account_ == "admin" ? &Admin : account_ == "live" ? &Live : nullptr;
}

void FileConfig::apply(const WndPos& pos) {
  // Before HandleWindowSizePos, no window is known and the geometry is only kept.
  if (!window_) return;
  window_->SetWindowPosSize(pos.Left, pos.Top, pos.Width, pos.Height);
  if (pos.Maximize) window_->MaximizeWindow();
}

void FileConfig::HandleWindowSizePos(std::string_view account, Window& window) {
  account_ = std::string(account);
  window_ = &window;
  window.HandleWindowSizePos(
      [this](int width, int height) {
        if (WndPos* p = current(); p && !lockcfg_) p->Width = width, p->Height = height;
      },
      [this](int x, int y) {
        if (WndPos* p = current(); p && !lockcfg_) p->Left = x, p->Top = y;
      },
      [this](int state) {
        // Any state other than 1 counts as not maximised.
        if (WndPos* p = current(); p && !lockcfg_) p->Maximize = state == 1;
      });
  // An unknown account still gets the reports installed, but the window is not moved.
  if (const WndPos* p = current()) apply(*p);
}

Error FileConfig::UpdateLogInOut(std::string_view account) {
  if (account != "admin" && account != "live") return Error("account not found");
  // The guard releases the lock on every return. Reports delivered while these calls run write
  // into neither account.
  LockCfg();
  ScopeGuard unlock([this] { UnlockCfg(); });
  // The old account's maximised view is restored first. The lock keeps that restore's report from
  // writing Maximize = false into the old account.
  if (const WndPos* p = current(); p && p->Maximize && window_) window_->RestoreWindow();
  account_ = std::string(account);
  // current() cannot be null here, because the account was checked above.
  apply(*current());
  (void)Save();
  return {};
}

}  // namespace mirlot::window::settings
