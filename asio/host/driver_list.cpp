// The driver list from the machine hive: HKLM\software\asio\<key> with
// "clsid" and "description", the library in HKCR\clsid\{...}\InprocServer32.
#include <filesystem>

#include "asio/host/sdk.h"
#include "platform/registry.h"

namespace mirlot::asio::host {

namespace reg = platform::registry;

// Walks the subkeys of HKLM\software\asio and skips an entry without an error when its key cannot
// be opened, it has no "clsid", HKCR has no InprocServer32 key for that class, or the library file
// is not a regular file. An unreadable asio key gives an empty list.
std::vector<DriverEntry> ReadDriverList() {
  std::vector<DriverEntry> list;
  auto asio = reg::OpenKey(reg::Hive::LocalMachine, "software\\asio", reg::kKeyRead);
  if (!asio) return list;
  auto names = asio.value.SubKeyNames();
  if (!names) return list;
  for (const std::string& subkey : names.value) {
    auto key = reg::OpenKey(asio.value, subkey, reg::kKeyRead);
    if (!key) continue;
    auto clsid = key.value.GetString("clsid");
    if (!clsid) continue;
    auto server = reg::OpenKey(reg::Hive::ClassesRoot, "clsid\\" + clsid.value + "\\InprocServer32", reg::kKeyRead);
    if (!server) continue;
    // The empty name reads the key's default value, which holds the library path.
    auto file = server.value.GetString("");
    std::error_code ec;
    if (!file || !std::filesystem::is_regular_file(file.value, ec)) continue;
    auto description = key.value.GetString("description");
    // Without a "description" the subkey name is shown instead.
    list.push_back(DriverEntry{subkey, description ? description.value : subkey, file.value});
  }
  return list;
}

}  // namespace mirlot::asio::host
