// The whole program on a display: torvin-host with the registered virtual
// driver and the real processing library shows its window on the internal
// server's page, starts the device, and ends in order on SIGTERM and, with
// -t, when its window is closed, leaving no browser folder behind.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/child.h"
#include "tests/support/support.h"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using mirlot::test::Child;

// Distinct colours of the root window below its top 40 rows (the title bar),
// from an XWD dump of 32-bit pixels.
size_t ScreenColours(const std::string& xwd) {
  auto be32 = [&](size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(xwd.data() + at);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  };
  if (xwd.size() < 100) return 0;
  const uint32_t header = be32(0), width = be32(16), height = be32(20), line = be32(48), ncolors = be32(76);
  const size_t data = header + size_t(ncolors) * 12;
  if (width == 0 || line / width != 4 || height <= 40 || xwd.size() < data + size_t(line) * height) return 0;
  std::set<uint32_t> colours;
  for (size_t at = data + size_t(line) * 40; at + 4 <= data + size_t(line) * height; at += 4 * 7) {
    colours.insert(be32(at));
  }
  return colours.size();
}

class ProgramOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0') GTEST_SKIP() << "no display";
    fs::create_directories(home_.path() / "tmp");
    env_ = {"HOME=" + (home_.path() / "home").string(), "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
            "TMPDIR=" + (home_.path() / "tmp").string(),
            "MIRLOT_MACHINE_REGISTRY=" + (home_.path() / "machine.db").string(), "NO_AT_BRIDGE=1"};
    const auto reg = mirlot::test::RunProcess(
        {(mirlot::test::SourceDir() / "scripts/register-drivers").string(), mirlot::test::BinDir().parent_path()},
        env_);
    ASSERT_EQ(reg.exit_code, 0) << reg.err;
  }

  std::unique_ptr<Child> Start(std::vector<std::string> args) {
    args.insert(args.begin(), {(mirlot::test::BinDir() / "torvin-host").string(), "-v", "-e", "MIRLOT Virtual 8x8"});
    return std::make_unique<Child>(args, env_);
  }

  // Waits for the page to have reported ready and the device to run.
  void ExpectDeviceStarted(Child& c) {
    ASSERT_FALSE(c.WaitFor(R"(Device "MIRLOT Virtual 8x8" started with \d+ instance)", 60s).empty()) << c.output();
  }

  void ExpectCleanEnd(Child& c) {
    EXPECT_EQ(c.Wait(30s), 0) << c.output();
    EXPECT_NE(c.output().find("VERB  End..."), std::string::npos) << c.output();
    std::string left;
    for (const auto& e : fs::recursive_directory_iterator(home_.path() / "tmp")) left += e.path().string() + " ";
    EXPECT_EQ(left, "") << "left behind in the temporary folder";
  }

  std::vector<fs::path> BrowserFolders() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(home_.path() / "tmp")) {
      if (e.path().filename().string().rfind("adm", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  mirlot::test::TempDir home_;
  std::vector<std::string> env_;
};

TEST_F(ProgramOnDisplay, ShowsThePageStartsTheDeviceAndEndsOnSIGTERM) {
  auto c = Start({});
  const auto server = c->WaitFor(R"(Start Web Server HTTP running at (127\.0\.0\.1:\d+))", 60s);
  ASSERT_FALSE(server.empty()) << c->output();
  ExpectDeviceStarted(*c);
  const double ready = c->SecondsSinceStart();

  // The folder is private, the window shows the page (not a blank screen).
  const auto folders = BrowserFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  // The page paints a moment after it reported ready: look until it shows.
  size_t colours = 0;
  for (const auto until = Clock::now() + 60s; colours <= 16 && Clock::now() < until;) {
    const auto shot = mirlot::test::RunProcess({"xwd", "-root", "-silent"});
    ASSERT_EQ(shot.exit_code, 0) << shot.err;
    colours = ScreenColours(shot.out);
  }
  EXPECT_GT(colours, 16u) << "the window shows no page";
  const auto windows = mirlot::test::RunProcess({"wmctrl", "-l"});
  EXPECT_NE(windows.out.find("MIRLOT TORVIN.QZ (Asio Mode)"), std::string::npos) << windows.out << windows.err;

  std::ifstream status("/proc/" + std::to_string(c->pid()) + "/status");
  std::string line, rss;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = line.substr(6);
  }
  RecordProperty("seconds_to_device_started", std::to_string(ready));
  RecordProperty("resident_memory", rss);
  std::printf("start-up to page ready and device running: %.2f s; resident memory:%s\n", ready, rss.c_str());

  c->Signal(SIGTERM);
  ExpectCleanEnd(*c);
}

TEST_F(ProgramOnDisplay, WithoutTrayClosingTheWindowEndsTheProgram) {
  auto c = Start({"-t"});
  ExpectDeviceStarted(*c);
  const auto close = mirlot::test::RunProcess({"wmctrl", "-c", "MIRLOT TORVIN.QZ (Asio Mode)"});
  ASSERT_EQ(close.exit_code, 0) << close.err;
  ExpectCleanEnd(*c);
}

TEST_F(ProgramOnDisplay, TwoCopiesGetTheirOwnFoldersAndPorts) {
  auto a = Start({"-t"});
  auto b = Start({"-t"});
  const auto pa = a->WaitFor(R"(Start Web Server HTTP running at 127\.0\.0\.1:(\d+))", 60s);
  const auto pb = b->WaitFor(R"(Start Web Server HTTP running at 127\.0\.0\.1:(\d+))", 60s);
  ASSERT_FALSE(pa.empty()) << a->output();
  ASSERT_FALSE(pb.empty()) << b->output();
  EXPECT_NE(pa[1].str(), pb[1].str());
  EXPECT_EQ(BrowserFolders().size(), 2u);
  a->Signal(SIGINT);
  b->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(30s), 0) << a->output();
  EXPECT_EQ(b->Wait(30s), 0) << b->output();
  EXPECT_TRUE(BrowserFolders().empty());
}

}  // namespace

namespace {

// The window's line in `wmctrl -lG` (x y width height and title), or "".
std::string WindowLine() {
  const auto list = mirlot::test::RunProcess({"wmctrl", "-lG"});
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("MIRLOT TORVIN.QZ (Asio Mode)") != std::string::npos) return line;
  }
  return {};
}

// Width of the program's window as the window manager has it; 0 when not shown.
int WindowWidth() {
  std::istringstream in(WindowLine());
  std::string id, desktop;
  int x = 0, y = 0, width = 0;
  in >> id >> desktop >> x >> y >> width;
  return width;
}

TEST_F(ProgramOnDisplay, WithTrayClosingTheWindowHidesIt) {
  auto c = Start({});
  ExpectDeviceStarted(*c);
  ASSERT_EQ(mirlot::test::RunProcess({"wmctrl", "-c", "MIRLOT TORVIN.QZ (Asio Mode)"}).exit_code, 0);
  bool hidden = false;
  for (const auto until = Clock::now() + 30s; !hidden && Clock::now() < until;) hidden = WindowLine().empty();
  EXPECT_TRUE(hidden) << "the window is still shown";
  EXPECT_EQ(c->Wait(0s), Child::kRunning) << c->output();
  c->Signal(SIGTERM);
  ExpectCleanEnd(*c);
}

TEST_F(ProgramOnDisplay, GeometryOfTheAccountThatOpens) {
  // Saved geometries of both accounts; a stored administrator password opens
  // the operation view ("live"), none the configuration view ("admin").
  const fs::path dir = home_.path() / "config/MIRLOT/TORVIN.QZ TESK";
  fs::create_directories(dir);
  std::ofstream(dir / "TORVIN.QZ TESK.json")
      << R"({"admin":{"left":50,"top":60,"width":700,"height":500,"maximize":false},)"
      << R"("live":{"left":70,"top":80,"width":1000,"height":650,"maximize":false},"parameters":{"Theme":""}})";
  for (bool password : {false, true}) {
    if (password) {
      const auto set = mirlot::test::RunProcess({(mirlot::test::BinDir() / "mirlot-reg").string(), "add",
                                                 R"(HKCU\SOFTWARE\MIRLOT\TORVIN.QZ.asio\parameters)", "/v",
                                                 "AdminPassword", "/t", "REG_SZ", "/d", "secret", "/f"},
                                                env_);
      ASSERT_EQ(set.exit_code, 0) << set.err;
    }
    auto c = Start({"-t"});
    ExpectDeviceStarted(*c);
    const int expected = password ? 1000 : 700;
    int width = 0;
    for (const auto until = Clock::now() + 30s; std::abs(width - expected) > 40 && Clock::now() < until;) {
      width = WindowWidth();
    }
    EXPECT_NEAR(width, expected, 40) << (password ? "live" : "admin") << " geometry; " << WindowLine();
    c->Signal(SIGTERM);
    ExpectCleanEnd(*c);
  }
}

}  // namespace
