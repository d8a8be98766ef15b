// Channel naming files: JSON files under
// $XDG_CONFIG_HOME/MIRLOT/<product name>/Devices/<device>/In<n>Out<m>/ that cut
// the driver's channels into named input and output groups.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/format.h"
#include "devices/manager.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace mirlot::devices {

namespace fs = std::filesystem;
using logging::Fatal;
using logging::Level;
using logging::Severity;

namespace {

constexpr const char* kWarning = "Only the Name fields are customizable, any other changes will prevent it from working!";

// Characters a file name may not hold on any desktop we run on.
std::string SafeFileName(std::string_view name) {
  // Replaces each reserved character and each control byte below 32 with '_', keeping the length,
  // so "A/B:C" becomes "A_B_C" and an empty name stays empty.
  std::string out(name);
  for (char& c : out) {
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 32) {
      c = '_';
    }
  }
  return out;
}

// A device name becomes one folder name: it may not leave the naming root.
bool IsFolderName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Compares byte by byte after tolower on the unsigned value, so "name", "NAME" and "Name" are
// equal; strings of different length never are.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns the first member whose key matches case-insensitively, or null when none does, so naming
// files may spell "Inputs", "Name" or "List" in any case.
const Json* Member(const Json& object, std::string_view key) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// A list of groups as a naming file holds it; throws on a wrong shape.
std::vector<ioNaming> ParseGroups(const Json& list) {
  std::vector<ioNaming> groups;
  // get_ref throws a Json type error when `list` is not an array, and get throws when Name is not
  // a string or List is not a list of strings; readDriverIOLocked catches these. A group without
  // Name or List keeps that field empty.
  for (const Json& g : list.get_ref<const Json::array_t&>()) {
    ioNaming n;
    if (!g.is_object()) throw Json::type_error::create(302, "a group is not an object", &g);
    if (const Json* name = Member(g, "Name")) n.Name = name->get<std::string>();
    if (const Json* names = Member(g, "List")) n.List = names->get<std::vector<std::string>>();
    groups.push_back(std::move(n));
  }
  return groups;
}

// Rebuilds driverIndex so that it stays parallel to List. Each name maps to the first driver
// channel with that name, or to -1 when it is empty or unknown: driver {"A","B"} and List
// {"B","X",""} give {1,-1,-1}.
void MapChannels(std::vector<ioNaming>& groups, const std::vector<std::string>& driver) {
  for (auto& g : groups) {
    g.driverIndex.clear();
    for (const auto& name : g.List) {
      const auto at = name.empty() ? driver.end() : std::find(driver.begin(), driver.end(), name);
      g.driverIndex.push_back(at == driver.end() ? -1 : static_cast<int>(at - driver.begin()));
    }
  }
}

// Relies on driverIndex having one entry per List name, which MapChannels and DefaultGroups both
// ensure.
void LogGroups(const char* title, const std::vector<ioNaming>& groups) {
  Level(Severity::Verb5, "%s", title);
  for (const auto& g : groups) {
    Level(Severity::Verb5, "\t%s", g.Name);
    for (size_t k = 0; k < g.List.size(); ++k) Level(Severity::Verb5, "\t\t%s (%d)", g.List[k], g.driverIndex[k]);
  }
}

// Consecutive channels, `per` to a group.
std::vector<ioNaming> DefaultGroups(const std::vector<std::string>& names, int per) {
  std::vector<ioNaming> groups;
  if (per < 1) return groups;
  // Channels that do not fill a whole group are left out: 10 names at 4 per group give groups 0-3
  // and 4-7, and channels 8 and 9 belong to no group.
  const int n = static_cast<int>(names.size()) / per;
  for (int i = 0; i < n; ++i) {
    ioNaming g;
    for (int c = i * per; c < i * per + per; ++c) {
      g.List.push_back(names[c]);
      g.driverIndex.push_back(c);
    }
    g.Name = channel_names_join(g.List);
    groups.push_back(std::move(g));
  }
  return groups;
}

// Writes only Name and List; driverIndex is not stored and is worked out again by MapChannels when
// the file is read.
Json GroupsJson(const std::vector<ioNaming>& groups) {
  Json out = Json::array();
  for (const auto& g : groups) out.push_back(Json{{"Name", g.Name}, {"List", g.List}});
  return out;
}

}  // namespace

// A common prefix is only looked for when the first name has at least two space-separated words,
// and it always ends in a space.
std::string channel_names_join(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return names[0];
  std::vector<std::string> words;
  std::istringstream split(names[0]);
  for (std::string w; std::getline(split, w, ' ');) words.push_back(w);
  std::string prefix;
  if (words.size() >= 2) {
    // Tries the longest run of the first name's leading words first and shortens it one word at a
    // time. For {"Analog In 1","Analog In 2"}, "Analog In 1 " fails and "Analog In " matches, so
    // the result is "Analog In 1/2". {"Mic","Line"} gives "Mic/Line".
    for (size_t w = words.size(); w >= 1 && prefix.empty(); --w) {
      std::string candidate;
      for (size_t i = 0; i < w; ++i) candidate += words[i] + " ";
      const bool all = std::all_of(names.begin() + 1, names.end(),
                                   [&](const std::string& n) { return n.starts_with(candidate); });
      if (all) prefix = candidate;
    }
  }
  std::string out = names[0];
  // The first name stays whole, and every other name loses the prefix length.
  for (size_t i = 1; i < names.size(); ++i) out += "/" + names[i].substr(prefix.size());
  return out;
}

// The device name is rejected rather than altered, while the product name is made safe with
// SafeFileName. Device "X" with layout "In2Out2" gives <config
// home>/MIRLOT/<product>/Devices/X/In2Out2.
Result<std::string> DriverDeviceManager::namingDirectoryLocked() const {
  if (!IsFolderName(device_.name)) {
    return Error(Format("Device name %q can not be used as a folder name", device_.name));
  }
  const std::string home = platform::ConfigHome();
  const std::string product = SafeFileName(productname_);
  if (home.empty() || product.empty()) return Error("no configuration folder");
  return (fs::path(home) / "MIRLOT" / product / "Devices" / device_.name / layoutName()).string();
}

Result<std::string> DriverDeviceManager::NamingDirectory() const {
  std::lock_guard lock(mu_);
  return namingDirectoryLocked();
}

// Falls back to the default file when the routing key is closed or has no readable "Configuration"
// value.
std::string DriverDeviceManager::configurationLocked() const {
  if (key_routing_.IsOpen()) {
    if (auto v = key_routing_.GetString("Configuration")) return v.value;
  }
  return std::string(kDefaultNaming);
}

Error DriverDeviceManager::initDriverIOLocked() {
  auto dir = namingDirectoryLocked();
  if (!dir) return dir.error;
  std::error_code ec;
  fs::create_directories(dir.value, ec);
  if (ec) Fatal("Failed to create directory %v", ec.message());

  std::vector<fs::path> paths;
  // A listing error ends the scan, keeping the files found so far. Paths are sorted in full and
  // then reduced to their file names.
  for (auto it = fs::recursive_directory_iterator(dir.value, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory(ec) && it->path().extension() == ".json") paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> files;
  for (const auto& p : paths) files.push_back(p.filename().string());

  const std::string configured = configurationLocked();
  Level(Severity::Info, "Routing configuration : %s", configured);
  const std::string fallback(kDefaultNaming);
  auto has = [&](const std::string& f) { return std::find(files.begin(), files.end(), f) != files.end(); };
  // With no files, the default is written. When the configured file exists and reads, the stored
  // choice is kept and the method returns. Otherwise the default is read, and it is regenerated
  // when it is missing or does not read. An Error tests true when it holds a failure.
  if (files.empty()) {
    createDriverIOLocked(fallback, dir.value);
  } else if (has(configured)) {
    if (readDriverIOLocked(configured, dir.value, files).Ok()) return {};
    if (readDriverIOLocked(fallback, dir.value, files)) createDriverIOLocked(fallback, dir.value);
  } else {
    Level(Severity::Warn, "File %s%s%s does not exist, use default configuration", dir.value, "/", configured);
    if (!has(fallback) || readDriverIOLocked(fallback, dir.value, files)) createDriverIOLocked(fallback, dir.value);
  }
  // This is reached on every path except a good read of the configured file, so the stored choice
  // falls back to the default.
  key_routing_.SetString("Configuration", fallback);
  return {};
}

Error DriverDeviceManager::readDriverIOLocked(const std::string& file, const std::string& dir,
                                              const std::vector<std::string>& list) {
  const fs::path path = fs::path(dir) / file;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(Format("Error when opening file: %s (%s)", dir, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  // Parses into a copy, so a failed read leaves the current groups untouched. A file without
  // "Inputs" or "Outputs" keeps the previous groups for that side.
  driverIONaming parsed = driverIONaming_;
  try {
    const Json j = Json::parse(text.str());
    if (!j.is_object()) throw Json::type_error::create(302, "not an object", &j);
    if (const Json* v = Member(j, "Inputs")) parsed.Inputs = ParseGroups(*v);
    if (const Json* v = Member(j, "Outputs")) parsed.Outputs = ParseGroups(*v);
  } catch (const Json::exception& e) {
    return Error(Format("Error during Unmarshal() file %s (%s)", dir, e.what()));
  }
  MapChannels(parsed.Inputs, inputsList_);
  MapChannels(parsed.Outputs, outputsList_);
  driverIONaming_ = std::move(parsed);
  LogGroups("INPUTS:", driverIONaming_.Inputs);
  LogGroups("OUTPUTS:", driverIONaming_.Outputs);
  Level(Severity::Info, "Using the configuration \"%s\" (%s)", path.stem().string(), path.string());
  // Only a good read replaces the list of files that LoadIONaming accepts.
  ioNamingList_ = list;
  return {};
}

void DriverDeviceManager::createDriverIOLocked(const std::string& file, const std::string& dir) {
  // Builds groups of one instance's channel count each, then overwrites the file on disk.
  // Afterwards LoadIONaming accepts only the default until a later load lists the folder again.
  driverIONaming_.Inputs = DefaultGroups(inputsList_, driver_.GetInstanceChannelIn());
  driverIONaming_.Outputs = DefaultGroups(outputsList_, driver_.GetInstanceChannelOut());
  std::string text;
  try {
    text = Json{{"Warning", kWarning},
                {"Inputs", GroupsJson(driverIONaming_.Inputs)},
                {"Outputs", GroupsJson(driverIONaming_.Outputs)}}
               .dump(2);
  } catch (const Json::exception& e) {
    Fatal("Failed to convert string to json (%s)", e.what());
  }
  const fs::path path = fs::path(dir) / file;
  if (Error e = platform::ReplaceFile(path.string(), text, 0644)) Fatal("Failed to write file %s (%s)", file, e.Text());
  Level(Severity::Info, "Using the configuration \"default\"(%s)", path.string());
  ioNamingList_ = {std::string(kDefaultNaming)};
}

std::vector<std::string> DriverDeviceManager::GetIONamingList() const {
  std::lock_guard lock(mu_);
  return ioNamingList_;
}

std::string DriverDeviceManager::GetCurrentIONaming() const {
  std::lock_guard lock(mu_);
  return configurationLocked();
}

Error DriverDeviceManager::LoadIONaming(const std::string& file) {
  {
    std::lock_guard lock(mu_);
    // Accepts only names listed at the last load. When the routing key is closed, the choice is
    // not stored but a reload is still requested.
    if (std::find(ioNamingList_.begin(), ioNamingList_.end(), file) == ioNamingList_.end()) {
      return Error(Format("Cannot not found I/O naming \"%s\" file.", file));
    }
    if (key_routing_.IsOpen()) key_routing_.SetString("Configuration", file);
  }
  // Called after the lock is released, because ReloadDriver may block until the supervisor takes
  // the signal.
  return ReloadDriver();
}

Error DriverDeviceManager::OpenIONamingDirectory() {
  std::string dir;
  {
    std::lock_guard lock(mu_);
    auto path = namingDirectoryLocked();
    if (!path) return Error(Format("Failed to open directory %v", path.error.Text()));
    dir = path.value;
  }
  std::error_code ec;
  // Fails when the folder does not exist yet; initDriverIOLocked creates it during a load.
  if (!fs::is_directory(dir, ec)) {
    return Error(Format("Failed to open directory %v", ec ? ec.message() : std::string("no such directory")));
  }
  // Spawned detached outside the lock, and not waited for, so its outcome is not reported.
  platform::spawn::Detached({"xdg-open", dir});
  return {};
}

}  // namespace mirlot::devices
