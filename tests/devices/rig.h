// The real parts the device tests run on: a private user store and machine
// hive with the virtual driver registered under test names, the real
// processing library, the product description, and a window with a handle.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/config.h"
#include "app/product.h"
#include "devices/main_process.h"
#include "devices/manager.h"
#include "library/library.h"
#include "platform/registry.h"
#include "tests/support/support.h"

namespace mirlot::test {

namespace reg = platform::registry;
namespace fs = std::filesystem;

inline constexpr const char* kVirtualClsid = "{6D1F3A52-7C4B-4E0A-9B1E-2A7F5C3D8E01}";
inline constexpr const char* kDevicesPath = "SOFTWARE\\MIRLOT\\TORVIN.QZ.asio\\devices";

// The process's temporary home: XDG_CONFIG_HOME and the machine hive, made once
// (the driver list and the stores are read once per process).
inline const TempDir& Home() {
  static TempDir dir;
  static bool set = [] {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    ::setenv("MIRLOT_MACHINE_REGISTRY", (dir.path() / "machine.db").c_str(), 1);
    return true;
  }();
  (void)set;
  return dir;
}

inline fs::path HomePath(const std::string& name) { return Home().path() / name; }

// A virtual card under HKLM\software\asio\<name> with REG_SZ or REG_DWORD settings.
struct Card {
  std::string name = "";
  int inputs = 8, outputs = 8, buffer = 256;
  std::string extra_fault = "";   // "Fault"
  std::string input_source = "";  // "InputSource"
  bool output_file = false;   // "OutputFile" = HomePath(<name>.wav)
  bool control_file = false;  // "ControlFile" = HomePath(<name>.control)
};

inline void RegisterCard(const Card& c) {
  Home();
  auto key = reg::CreateKey(reg::Hive::LocalMachine, "software\\asio\\" + c.name, reg::kKeyAll);
  ASSERT_TRUE(key) << key.error.Text();
  reg::Key& k = key.value.key;
  k.SetString("clsid", kVirtualClsid);
  k.SetString("description", c.name);
  k.SetDword("Inputs", c.inputs);
  k.SetDword("Outputs", c.outputs);
  k.SetDword("BufferSize", c.buffer);
  k.SetString("SampleRates", "48000");
  k.SetString("Clock", "realtime");
  if (!c.extra_fault.empty()) k.SetString("Fault", c.extra_fault);
  if (!c.input_source.empty()) k.SetString("InputSource", c.input_source);
  if (c.output_file) k.SetString("OutputFile", HomePath(c.name + ".wav").string());
  if (c.control_file) k.SetString("ControlFile", HomePath(c.name + ".control").string());
}

// Registers the shipped drivers' library and every test card, once.
inline void RegisterCards(std::initializer_list<Card> cards) {
  static bool done = [&] {
    Home();
    auto dll = reg::CreateKey(reg::Hive::ClassesRoot, std::string("clsid\\") + kVirtualClsid + "\\InprocServer32",
                              reg::kKeyAll);
    EXPECT_TRUE(dll);
    dll.value.key.SetString("", (BinDir() / "asio-virtual.so").string());
    for (const Card& c : cards) RegisterCard(c);
    return true;
  }();
  (void)done;
}

inline std::shared_ptr<library::ProcessLibrary> RealLibrary() {
  static auto lib = [] {
    library::LibraryConfig config = app::kTorvinLibrary;
    config.Library = (BinDir() / "mirlot.torvin.qz").string();
    auto loaded = library::Load(config);
    EXPECT_TRUE(loaded) << loaded.error.Text();
    return loaded.value;
  }();
  return lib;
}

class TestWindow final : public devices::NativeWindow {
 public:
  void* NativeHandle() const override { return const_cast<TestWindow*>(this); }
};

// Deletes a key with everything under it.
inline void DeleteTree(const reg::Key& parent, const std::string& path) {
  auto key = reg::OpenKey(parent, path, reg::kKeyAll);
  if (!key) return;
  if (auto subs = key.value.SubKeyNames()) {
    for (const auto& s : subs.value) DeleteTree(key.value, s);
  }
  key.value.Close();
  reg::DeleteKey(parent, path);
}

// The user's settings as a fresh installation has them.
inline void ForgetUserSettings() {
  DeleteTree(reg::RootKey(reg::Hive::CurrentUser), "SOFTWARE\\MIRLOT\\TORVIN.QZ.asio");
  std::error_code ec;
  fs::remove_all(HomePath("config") / "MIRLOT" / app::kProductName, ec);
  fs::remove_all(HomePath("config") / "autostart", ec);
}

inline reg::Key DeviceKey(const std::string& device, const std::string& sub = "") {
  auto key = reg::OpenKey(reg::Hive::CurrentUser, std::string(kDevicesPath) + "\\" + device + (sub.empty() ? "" : "\\" + sub),
                          reg::kKeyAll);
  EXPECT_TRUE(key) << device << " " << sub << ": " << key.error.Text();
  return std::move(key.value);
}

inline std::string Text(const reg::Key& key, const std::string& name) {
  auto v = key.GetString(name);
  return v ? v.value : "<" + v.error.Text() + ">";
}

inline uint64_t Number(const reg::Key& key, const std::string& name) {
  auto v = key.GetInteger(name);
  EXPECT_TRUE(v) << name;
  return v.value;
}

// The library, product, main process and manager of one test.
struct Stack {
  std::shared_ptr<library::ProcessLibrary> lib = RealLibrary();
  app::Process_Torvin product{lib};
  devices::MainProcess main{lib};
  TestWindow window;
  devices::DriverDeviceManager manager{product, &product, main};
  Stack() { manager.SetWebView(&window); }
};

}  // namespace mirlot::test
