// A short soak: the program's assembly on the virtual card at 64 frames with
// six instances for 75 s of faults, restarts, pages and settings changes, in a
// private home. Every reset must recover, threads, files and memory must not
// grow beyond the soak's tolerance, and every setting written must read back.
// Late switches are reported, not held to a number: a shared machine cannot
// promise real time.
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "tests/support/support.h"

namespace mirlot::test {
namespace {

TEST(Soak, ShortRunKeepsItsInvariants) {
  TempDir tmp;
  const auto p = tmp.path();
  for (const char* d : {"home", "config", "data", "state", "runtime", "tmp", "work"})
    std::filesystem::create_directories(p / d);
  const auto json = p / "work" / "report.json";
  const ProcessResult r = RunProcess(
      {(TestBinDir() / "torvin-soak").string(), "--seconds", "75", "--pace", "3", "--warmup", "5", "--clients", "3",
       "--buffer", "64", "--work", (p / "work").string(), "--json", json.string(), "--bin", BinDir().string()},
      {"HOME=" + (p / "home").string(), "XDG_CONFIG_HOME=" + (p / "config").string(),
       "XDG_DATA_HOME=" + (p / "data").string(), "XDG_STATE_HOME=" + (p / "state").string(),
       "XDG_RUNTIME_DIR=" + (p / "runtime").string(), "TMPDIR=" + (p / "tmp").string(),
       "MIRLOT_MACHINE_REGISTRY=" + (p / "machine.db").string()});
  std::cout << r.out;
  ASSERT_TRUE(std::filesystem::exists(json)) << "exit " << r.exit_code << "\n" << r.err;
  const auto report = nlohmann::json::parse(ReadFile(json));

  EXPECT_EQ(report["instances"], 6);
  EXPECT_GT(report["switches"].get<uint64_t>(), 0u);
  const auto& resets = report["resets"];
  EXPECT_GE(resets["wanted"].get<int>(), 3) << "card resets, rate changes and the page's reload were injected";
  EXPECT_EQ(resets["recovered"], resets["wanted"]) << resets["unrecovered"].dump();
  EXPECT_GT(report["pages"]["preset_loads"].get<int>(), 0);
  EXPECT_GT(report["pages"]["polls"].get<int>(), 0);
  EXPECT_GT(report["routing_changes"]["applied"].get<int>(), 0);
  EXPECT_GT(report["settings_writes"]["saved"].get<int>(), 0);
  EXPECT_EQ(report["settings_writes"]["failed"], 0);
  EXPECT_EQ(report["window"]["ErrorStartDevice"], 0);
  EXPECT_TRUE(report["lost_settings"].empty()) << report["lost_settings"].dump();
  const auto& start = report["start"];
  const auto& end = report["end"];
  const auto& tol = report["tolerance"];
  EXPECT_LE(end["threads"].get<int>(), start["threads"].get<int>() + tol["threads"].get<int>());
  EXPECT_LE(end["fds"].get<int>(), start["fds"].get<int>() + tol["fds"].get<int>());
  EXPECT_LE(end["rss_kib"].get<int64_t>(), start["rss_kib"].get<int64_t>() + tol["rss_kib"].get<int64_t>());
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace mirlot::test
