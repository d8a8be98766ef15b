// Records exchanged with a processing instance in its JSON protocol, written with
// their members in this order, and read the way the library's answers need: absent
// or null members keep their zero value, a member of another type is an error.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace mirlot::commands {

using Json = nlohmann::ordered_json;

struct SetupAccount {
  std::string user;
  std::string secret_clear;  // the password in clear
  bool operator==(const SetupAccount&) const = default;
};

struct Status {
  bool preset_changed = false;  // the on-air preset differs from its stored version
  std::string version;
  bool operator==(const Status&) const = default;
};

struct Info {
  std::string product;
  std::string version;
  std::string title;
  std::string preset_extension;  // left out when empty
  std::string default_name;      // left out when empty
  bool use_presets = false;
  bool use_undoredo = false;
  std::vector<std::string> modules;             // "_modules_", left out when empty
  std::map<std::string, Info> modules_infos;    // "_modules_infos_", left out when empty
  bool operator==(const Info&) const = default;
};

struct FactoryDescr {
  std::string name;
  std::string displayname;
  std::vector<std::string> library;
  std::vector<std::string> tags;
  bool operator==(const FactoryDescr&) const = default;
};

/// A point in time, written as RFC 3339 text with seconds (UTC, "Z"). Read from RFC
/// 3339 with seconds and a zone ("2024-03-07T10:05:01+01:00", fractions allowed) or
/// from "2024-03-07 09:05:01", taken as UTC. Anything else, null included, is an error.
struct PresetTime {
  std::chrono::sys_time<std::chrono::nanoseconds> time{};

  static Result<PresetTime> Parse(std::string_view text);
  std::string String() const;
  bool operator==(const PresetTime&) const = default;
};

struct PresetDescr {
  std::string name;
  std::string factory_name;
  PresetTime create;
  PresetTime modify;
  std::vector<std::string> library;  // left out when empty
  std::vector<std::string> tags;     // left out when empty
  bool operator==(const PresetDescr&) const = default;
};

// JSON forms. The readers throw nlohmann's exceptions (or DecodeError) on a bad answer;
// the command client turns them into errors.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void to_json(Json& j, const SetupAccount& v);
void to_json(Json& j, const Status& v);
void from_json(const Json& j, Status& v);
void to_json(Json& j, const Info& v);
void from_json(const Json& j, Info& v);
void to_json(Json& j, const FactoryDescr& v);
void from_json(const Json& j, FactoryDescr& v);
void to_json(Json& j, const PresetTime& v);
void from_json(const Json& j, PresetTime& v);
void to_json(Json& j, const PresetDescr& v);
void from_json(const Json& j, PresetDescr& v);

}  // namespace mirlot::commands
