// The argument lists of the two restarts and the interface address list.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include "app/application.h"
#include "platform/elevate.h"
#include "platform/net.h"

namespace {

using Args = std::vector<std::string>;

// The -t flag, which disables the tray, is passed on to the restarted program only when asked for.
TEST(Restart, AsAdminKeepsTheDisabledTray) {
  EXPECT_EQ(mirlot::app::RestartAsAdminArguments(false), (Args{"-a"}));
  EXPECT_EQ(mirlot::app::RestartAsAdminArguments(true), (Args{"-a", "-t"}));
}

// The expected list shows the fixed order: pkexec, env with --chdir, then the session variables,
// the machine registry, and XAUTHORITY derived from HOME. After that come the XDG folders, then
// the program and its arguments. HOME itself is not passed on.
TEST(Restart, ElevatedCommandCarriesTheSessionAndTheUsersFolders) {
  const std::map<std::string, std::string> env = {
      {"HOME", "/home/ann"},
      {"DISPLAY", ":1"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"XDG_CONFIG_HOME", "/home/ann/cfg"},
      {"XDG_DATA_HOME", "relative/is/ignored"},
      {"MIRLOT_MACHINE_REGISTRY", "/srv/machine.db"},
  };
  // The injected lookup returns an empty string for a name that is not in the map, standing for an
  // unset variable.
  auto getenv = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  const Args argv = mirlot::platform::elevate::ElevatedCommand("/opt/t/torvin-host", {"-a", "-t"}, "/work dir",
                                                               getenv);
  // XDG_CONFIG_HOME is absolute and kept. The relative XDG_DATA_HOME is replaced by
  // HOME/.local/share, and the unset XDG_CACHE_HOME gets HOME/.cache.
  const Args expected = {"pkexec",
                         "/usr/bin/env",
                         "--chdir=/work dir",
                         "DISPLAY=:1",
                         "XDG_RUNTIME_DIR=/run/user/1000",
                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                         "MIRLOT_MACHINE_REGISTRY=/srv/machine.db",
                         "XAUTHORITY=/home/ann/.Xauthority",
                         "XDG_CONFIG_HOME=/home/ann/cfg",
                         "XDG_DATA_HOME=/home/ann/.local/share",
                         "XDG_CACHE_HOME=/home/ann/.cache",
                         "/opt/t/torvin-host",
                         "-a",
                         "-t"};
  EXPECT_EQ(argv, expected);
}

TEST(Restart, RefusedElevationIsReportedAsFailure) {
  // pkexec's codes for a dismissed prompt and a user not allowed.
  for (const char* code : {"126", "127"}) {
    // The callback's argument is collected through a promise, and get() waits until the callback
    // has been called.
    std::promise<bool> outcome;
    ASSERT_FALSE(mirlot::platform::elevate::RunElevated({"sh", "-c", std::string("exit ") + code},
                                                        [&](bool started) { outcome.set_value(started); }));
    EXPECT_FALSE(outcome.get_future().get()) << code;
  }
  // A missing pkexec binary gives a true immediate result, whereas the refused runs above give
  // false.
  EXPECT_TRUE(mirlot::platform::elevate::RunElevated({"/nonexistent/pkexec"}, [](bool) {}));
}

TEST(InterfaceAddresses, LoopbackWithoutPrefixLength) {
  auto addrs = mirlot::platform::net::InterfaceAddresses();
  ASSERT_TRUE(addrs) << addrs.error.Text();
  EXPECT_NE(std::find(addrs.value.begin(), addrs.value.end(), "127.0.0.1"), addrs.value.end());
  // Each address must be bare, with no "/prefix" suffix.
  for (const auto& a : addrs.value) EXPECT_EQ(a.find('/'), std::string::npos) << a;
}

}  // namespace
