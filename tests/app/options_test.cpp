/*
 * Runs the command-line parser over a table of argument lists and compares each parsed option, or
 * the error text, with what is expected; it also checks that the usage text names every option
 * with its help. Parse builds a C-style argument vector the way main receives one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"

using mirlot::app::ParseOptions;

namespace {

// Puts the program name first so option scanning starts after it, as with a real argv; the
// pointers point into `args`, which outlives the call, and a null entry ends the list.
mirlot::app::ParsedOptions Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "torvin-host");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(args.size()), argv.data());
}

}  // namespace

TEST(Options, Table) {
  // One argument list and its expected outcome; an empty `error` means parsing must succeed.
  struct Case {
    std::vector<std::string> args;
    std::string device;
    int verbose;
    bool minimize, tray_off, admin, help;
    std::string error;
  };
  // For example, "-vv" then "-v" gives verbose 3, "-mtv" bundles minimise, tray off and one
  // verbose, and "-eJACK" takes its value attached.
  const Case cases[] = {
      {{}, "", 0, false, false, false, false, ""},
      {{"-vv", "-v"}, "", 3, false, false, false, false, ""},
      {{"--verbose", "-mtv"}, "", 2, true, true, false, false, ""},
      {{"--device=ASIO Card 1"}, "ASIO Card 1", 0, false, false, false, false, ""},
      {{"-e", "JACK", "-a"}, "JACK", 0, false, false, true, false, ""},
      {{"-eJACK", "--minimize", "--disabletray", "--admin"}, "JACK", 0, true, true, true, false, ""},
      {{"--device", "X", "-h"}, "X", 0, false, false, false, true, ""},
      {{"-x"}, "", 0, false, false, false, false, "unknown option -x"},
      {{"--bogus=1"}, "", 0, false, false, false, false, "unknown option --bogus"},
      {{"-e"}, "", 0, false, false, false, false, "option -e needs a value"},
      {{"--device"}, "", 0, false, false, false, false, "option --device needs a value"},
      {{"stray"}, "", 0, false, false, false, false, "unexpected argument \"stray\""},
  };
  for (const auto& c : cases) {
    const auto p = Parse(c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(p.error, c.error) << what;
    // A failing case checks only the error text, not the option fields.
    if (!c.error.empty()) continue;
    EXPECT_EQ(p.options.device, c.device) << what;
    EXPECT_EQ(p.options.verbose, c.verbose) << what;
    EXPECT_EQ(p.options.minimize, c.minimize) << what;
    EXPECT_EQ(p.options.disabletray, c.tray_off) << what;
    EXPECT_EQ(p.options.admin, c.admin) << what;
    EXPECT_EQ(p.options.help, c.help) << what;
  }
}

TEST(Options, UsageListsEveryOptionWithItsHelp) {
  const std::string usage = mirlot::app::Usage("/usr/bin/torvin-host");
  // An rfind at 0 tests for a prefix: the path "/usr/bin/torvin-host" must appear as its base name
  // only.
  EXPECT_EQ(usage.rfind("Usage: torvin-host ", 0), 0u);
  for (const char* text : {"--device", "Device to use", "--minimize", "Start application minimize", "--disabletray",
                           "Disable tray icon", "--admin", "Start as admin", "--help", "Show help", "--verbose",
                           "Be more verbose"})
    EXPECT_NE(usage.find(text), std::string::npos) << text;
}
