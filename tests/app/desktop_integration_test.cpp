// The program as a desktop user meets it, in a private session (its own
// display, D-Bus session bus and XDG folders): the autostart entry that the
// set-up dialog writes, read back and run the way a session's launcher runs
// it; and a second copy started beside the first, sharing the user's settings.
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/product.h"
#include "library/library.h"
#include "tests/app/child.h"
#include "tests/support/support.h"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mirlot::test::BinDir;
using mirlot::test::RunProcess;

const std::string kTitle = "MIRLOT TORVIN.QZ (Asio Mode)";

using mirlot::test::Child;

// `text` matched literally.
std::regex Literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex(std::regex_replace(text, special, R"(\$&)"));
}

// True once `done` holds, false when `limit` passed first.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (done()) return true;
  }
  return done();
}

// A TCP port of the loopback address that nothing listens on now.
unsigned FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(s);
  return ntohs(a.sin_port);
}

// The argument list of an entry's Exec key as a session's launcher reads it:
// the key file's string escapes, "%%" for "%" (no other field code may
// appear), then the quoting of the desktop-entry format, which is the
// shell's double quoting without any expansion.
std::vector<std::string> ExecArgv(const fs::path& entry) {
  std::vector<std::string> out;
  GKeyFile* file = g_key_file_new();
  GError* err = nullptr;
  gchar* exec = nullptr;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &err)) {
    exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, &err);
  }
  g_key_file_free(file);
  if (!exec) {
    ADD_FAILURE() << entry << ": " << (err ? err->message : "no Exec");
    if (err) g_error_free(err);
    return out;
  }
  std::string line;
  for (const char* p = exec; *p; ++p) {
    if (*p == '%' && *++p != '%') {
      ADD_FAILURE() << "field code in " << exec;
      break;
    }
    line += *p;
  }
  g_free(exec);
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(line.c_str(), nullptr, &argv, &err)) {
    ADD_FAILURE() << line << ": " << err->message;
    g_error_free(err);
    return out;
  }
  for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
  g_strfreev(argv);
  return out;
}

// desktop-file-validate's verdict: empty for a valid entry without hints.
std::string Validate(const fs::path& entry) {
  const auto r = RunProcess({"desktop-file-validate", entry.string()});
  return r.exit_code == 0 ? r.out + r.err : "exit " + std::to_string(r.exit_code) + ": " + r.out + r.err;
}

// A process's arguments as the kernel has them.
std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> out;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

// The program's main window of process `pid` ("" when it has none) and its
// map state as xwininfo reports it ("IsViewable" when shown).
struct Window {
  std::string id;
  std::string state;
};
Window MainWindow(pid_t pid) {
  const auto found = RunProcess({"xdotool", "search", "--all", "--pid", std::to_string(pid), "--name",
                                 "^MIRLOT TORVIN\\.QZ \\(Asio Mode\\)$"});
  Window w;
  std::istringstream(found.out) >> w.id;
  if (w.id.empty()) return w;
  static const std::regex state(R"(Map State: (\w+))");
  const std::string info = RunProcess({"xwininfo", "-id", w.id}).out;
  if (std::smatch m; std::regex_search(info, m, state)) w.state = m[1];
  return w;
}

// The window's outer size as the window manager lays it out.
std::pair<int, int> WindowSize(const std::string& id) {
  const std::string geometry = RunProcess({"xdotool", "getwindowgeometry", id}).out;
  static const std::regex size(R"(Geometry: (\d+)x(\d+))");
  std::smatch m;
  if (!std::regex_search(geometry, m, size)) return {0, 0};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// Distinct colours where a maximised window draws the first instance's tile
// (from a fifth to two fifths of its height, its left third), from an XWD
// dump of 32-bit pixels; 1 while that part is bare background.
size_t TileColours(const std::string& window) {
  const std::string xwd = RunProcess({"xwd", "-id", window, "-silent"}).out;
  auto be32 = [&](size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(xwd.data() + at);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  };
  if (xwd.size() < 100) return 0;
  const size_t header = be32(0), width = be32(16), height = be32(20), bits = be32(44), line = be32(48);
  const size_t data = header + size_t(be32(76)) * 12;
  if (bits != 32 || xwd.size() < data + line * height) return 0;
  std::set<uint32_t> colours;
  for (size_t y = height / 5; y < height * 2 / 5; y += 3) {
    for (size_t x = 0; x < width / 3; x += 3) colours.insert(be32(data + y * line + x * 4));
  }
  return colours.size();
}

// %q of the program's log: the text in double quotes, `"` and `\` escaped.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0') GTEST_SKIP() << "no display";
    for (const char* d : {"home", "config", "data", "state", "run", "tmp"}) fs::create_directories(root_.path() / d);
    fs::permissions(root_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    env_ = {"HOME=" + (root_.path() / "home").string(),
            "XDG_CONFIG_HOME=" + (root_.path() / "config").string(),
            "XDG_DATA_HOME=" + (root_.path() / "data").string(),
            "XDG_STATE_HOME=" + (root_.path() / "state").string(),
            "XDG_RUNTIME_DIR=" + (root_.path() / "run").string(),
            "TMPDIR=" + (root_.path() / "tmp").string(),
            "MIRLOT_MACHINE_REGISTRY=" + (root_.path() / "machine.db").string(),
            "NO_AT_BRIDGE=1"};
    const auto reg = RunProcess(
        {(mirlot::test::SourceDir() / "scripts/register-drivers").string(), BinDir().parent_path().string()}, env_);
    ASSERT_EQ(reg.exit_code, 0) << reg.err;
    // Installed before (no installation dialog), and no update check.
    Reg({"add", R"(HKCU\SOFTWARE\MIRLOT\TORVIN.QZ.asio\parameters)", "/v", "StartupCheckUpdate", "/t", "REG_DWORD",
         "/d", "0", "/f"});
  }

  // mirlot-reg in the session; its standard output.
  std::string Reg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(BinDir() / "mirlot-reg").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = RunProcess(argv, env_);
    EXPECT_EQ(r.exit_code, 0) << args[0] << " " << args[1] << ": " << r.err;
    return r.out;
  }

  // The device's settings as the set-up dialog stores them: one instance on a
  // free port, the external web server on 127.0.0.1:`web_port` (0: off).
  void ConfigureDevice(const std::string& device, unsigned web_port) {
    const std::string key = R"(HKCU\SOFTWARE\MIRLOT\TORVIN.QZ.asio\devices\)" + device;
    const std::pair<std::string, unsigned> dwords[] = {{"Instances", 1},
                                                       {"Displayoperate", 1},
                                                       {"AllowPresetChange", 1},
                                                       {"WebHTTPEnable", web_port != 0},
                                                       {"WebHTTPPort", web_port ? web_port : 50000}};
    for (const auto& [name, value] : dwords) {
      Reg({"add", key, "/v", name, "/t", "REG_DWORD", "/d", std::to_string(value), "/f"});
    }
    Reg({"add", key, "/v", "WebHTTPInterface", "/d", "127.0.0.1", "/f"});
    Reg({"add", key + R"(\INSTANCE#0001)", "/v", "HttpPort", "/t", "REG_DWORD", "/d", std::to_string(FreePort()), "/f"});
  }

  std::unique_ptr<Child> Start(const std::string& device, const std::vector<std::string>& options) {
    std::vector<std::string> argv{(BinDir() / "torvin-host").string(), "-v", "-e", device};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<Child>(argv, env_);
  }

  // Runs an entry the way a desktop session starts its autostart entries
  // (GLib's launcher), in this session; the program's output comes back.
  std::unique_ptr<Child> Launch(const fs::path& entry) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (!info) {
      ADD_FAILURE() << entry << " is not a launchable entry";
      return nullptr;
    }
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const auto& e : env_) {
      const size_t eq = e.find('=');
      g_app_launch_context_setenv(context, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str());
    }
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    GPid pid = 0;
    GError* err = nullptr;
    const bool ok = g_desktop_app_info_launch_uris_as_manager_with_fds(
        info, nullptr, context, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        [](GDesktopAppInfo*, GPid launched, gpointer out) { *static_cast<GPid*>(out) = launched; }, &pid, -1, fds[1],
        fds[1], &err);
    close(fds[1]);
    g_object_unref(context);
    g_object_unref(info);
    if (!ok || pid <= 0) {
      ADD_FAILURE() << "launch failed: " << (err ? err->message : "no process");
      if (err) g_error_free(err);
      close(fds[0]);
      return nullptr;
    }
    return std::make_unique<Child>(pid, fds[0]);
  }

  void ExpectDeviceStarted(Child& p, const std::string& device) {
    EXPECT_FALSE(p.WaitFor(Literal("Device " + Quoted(device) + " started with"), 60s).empty()) << p.output();
  }

  // The external web server on `port` started: the supervisor starts it
  // once the device runs (a line that needs no verbose option).
  void ExpectWebServer(Child& p, unsigned port) {
    EXPECT_FALSE(p.WaitFor(Literal("Start Web Server HTTP running at 127.0.0.1:" + std::to_string(port)), 60s).empty())
        << "no external web server on " << port << "\n" << p.output();
  }

  // Ended in order on SIGTERM.
  void ExpectCleanEnd(Child& p) { EXPECT_EQ(p.Wait(30s), 0) << p.output(); }

  // The private browser folders in the temporary directory.
  std::vector<fs::path> BrowserFolders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_.path() / "tmp")) {
      if (e.path().filename().string().rfind("adm", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  const fs::path& root() const { return root_.path(); }

  mirlot::test::TempDir root_;
  std::vector<std::string> env_;
};

// Keys typed into a window, as a keyboard would.
void Keys(const std::string& window, const std::vector<std::string>& keys) {
  ASSERT_EQ(RunProcess({"xdotool", "windowactivate", "--sync", window}).exit_code, 0);
  for (const auto& k : keys) ASSERT_EQ(RunProcess({"xdotool", "key", k}).exit_code, 0) << k;
}

TEST_F(Desktop, AutostartFromTheSetUpDialogStartsTheDeviceMinimised) {
  // A virtual card whose name holds what the Exec line must quote: double
  // quotes, blanks, "$", "%" and "`" (a key name cannot hold "\").
  const std::string device = "Studio \"A\" $HOME 100% `x`";
  const std::string card = R"(HKLM\software\asio\)" + device;
  const fs::path control = root() / "driver-control";
  std::ofstream(control).flush();
  Reg({"add", card, "/v", "clsid", "/d", "{6D1F3A52-7C4B-4E0A-9B1E-2A7F5C3D8E01}", "/f"});
  Reg({"add", card, "/v", "ControlFile", "/d", control.string(), "/f"});
  const unsigned web = FreePort();
  ConfigureDevice(device, web);
  const fs::path entry = root() / "config/autostart/MIRLOT_TORVIN_QZ_Asio_Mode_Studio_A_HOME_100_x_.desktop";
  const std::vector<std::string> command{fs::canonical(BinDir() / "torvin-host").string(), "-m", "-e", device};

  {
    auto shown = Start(device, {"-t"});
    ExpectDeviceStarted(*shown, device);
    Window w;
    ASSERT_TRUE(Eventually([&] { return (w = MainWindow(shown->pid())).state == "IsViewable"; })) << w.state;
    // The page enables "Setup" before it draws the device's tiles: once the
    // tile shows, the keys find the button enabled.
    ASSERT_TRUE(Eventually([&] { return TileColours(w.id) > 4; })) << "no instance tile in the window";
    // Set-up ("Skip to the instances", then "Setup"), its "General" tab, and
    // there the first field, "Start with the session": on, off, on.
    Keys(w.id, {"Tab", "Tab", "Return", "Right", "Tab", "space"});
    EXPECT_TRUE(Eventually([&] { return fs::exists(entry); })) << "no entry written\n" << shown->output();
    Keys(w.id, {"space"});
    EXPECT_TRUE(Eventually([&] { return !fs::exists(entry); })) << "the entry stays when turned off";
    Keys(w.id, {"space"});
    EXPECT_TRUE(Eventually([&] { return fs::exists(entry); })) << "no entry written again";
    shown->Signal(SIGTERM);
    ExpectCleanEnd(*shown);
  }
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(Validate(entry), "");
  EXPECT_EQ(ExecArgv(entry), command) << mirlot::test::ReadFile(entry);

  // The session starts it: minimised, on that device.
  auto autostarted = Launch(entry);
  ASSERT_TRUE(autostarted);
  ExpectWebServer(*autostarted, web);
  EXPECT_EQ(CommandLine(autostarted->pid()), command);
  const Window hidden = MainWindow(autostarted->pid());
  EXPECT_NE(hidden.id, "") << "no window";
  EXPECT_EQ(hidden.state, "IsUnMapped");

  // A reset of the driver takes the device's autostart away.
  std::ofstream(control) << "message:reset@0s";
  EXPECT_FALSE(autostarted->WaitFor(Literal("ASIO reset request"), 60s).empty()) << autostarted->output();
  std::ofstream(control).flush();
  EXPECT_TRUE(Eventually([&] { return !fs::exists(entry); })) << "the entry outlived the reset";
  ExpectWebServer(*autostarted, web);
  autostarted->Signal(SIGTERM);
  ExpectCleanEnd(*autostarted);
  EXPECT_TRUE(BrowserFolders().empty());
}

TEST_F(Desktop, AutostartEntryKeepsEveryDeviceName) {
  // Written by the product for its current device, read back by the
  // desktop-entry rules: every name comes back as it went in.
  auto lib = mirlot::library::Load({"Torvin.QZ", (BinDir() / "mirlot.torvin.qz").string(), "torvin_", "torvin"});
  ASSERT_TRUE(lib) << lib.error.Text();
  const std::string saved = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
  mirlot::app::Process_Torvin product(lib.value);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Audio\Card 1)", "MIRLOT_TORVIN_QZ_Asio_Mode_C_Audio_Card_1"},
      {R"(ends in \)", "MIRLOT_TORVIN_QZ_Asio_Mode_ends_in_"},
      {R"(\\server\"share"\$x)", "MIRLOT_TORVIN_QZ_Asio_Mode_server_share_x"},
      {"Studio \"A\" $HOME `id` 100%", "MIRLOT_TORVIN_QZ_Asio_Mode_Studio_A_HOME_id_100_"},
      {"%f %u %% %", "MIRLOT_TORVIN_QZ_Asio_Mode_f_u_"},
      {"O'Brien's  desk ", "MIRLOT_TORVIN_QZ_Asio_Mode_O_Brien_s_desk_"},
      {"-t", "MIRLOT_TORVIN_QZ_Asio_Mode_t"},
      {"Carte son \xc3\xa9t\xc3\xa9\ttab", "MIRLOT_TORVIN_QZ_Asio_Mode_Carte_son_t_tab"},
  };
  for (const auto& [device, name] : cases) {
    SCOPED_TRACE(device);
    product.InitDevice(device, 1, "");
    ASSERT_TRUE(product.CreateAutorun().Ok());
    const fs::path entry = root() / "config/autostart" / (name + ".desktop");
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_TRUE(product.HasAutoRun());
    EXPECT_EQ(Validate(entry), "");
    EXPECT_EQ(ExecArgv(entry), (std::vector<std::string>{self, "-m", "-e", device})) << mirlot::test::ReadFile(entry);
    EXPECT_TRUE(product.DeleteAutorun().Ok());
    EXPECT_FALSE(fs::exists(entry));
  }
  if (saved.empty()) {
    unsetenv("XDG_CONFIG_HOME");
  } else {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  }
}

TEST_F(Desktop, SecondCopyHasItsOwnFolderAndPortAndSharedSettingsSurvive) {
  const std::string first = "MIRLOT Virtual 8x8", second = "MIRLOT Virtual 16x16";
  const unsigned web_first = FreePort();
  unsigned web_second = FreePort();
  while (web_second == web_first) web_second = FreePort();
  ConfigureDevice(first, web_first);
  ConfigureDevice(second, web_second);
  const fs::path settings = root() / "config/MIRLOT/TORVIN.QZ TESK/TORVIN.QZ TESK.json";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << R"({"admin":{"left":40,"top":40,"width":800,"height":600,"maximize":false},)"
                          << R"("live":{"left":10,"top":20,"width":1000,"height":700,"maximize":false},)"
                          << R"("parameters":{"Theme":""}})";

  // Both start at once: each creates its device's records in the one
  // registry store while the other does.
  auto a = Start(first, {"-t"});
  auto b = Start(second, {"-t"});
  ExpectDeviceStarted(*a, first);
  ExpectDeviceStarted(*b, second);
  for (auto [p, port] : {std::pair{a.get(), web_first}, std::pair{b.get(), web_second}}) {
    ExpectWebServer(*p, port);
    const auto got = RunProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                 "http://127.0.0.1:" + std::to_string(port) + "/"});
    EXPECT_EQ(got.out, "200") << port;
  }
  const auto folders = BrowserFolders();
  ASSERT_EQ(folders.size(), 2u);
  for (const auto& f : folders) EXPECT_FALSE(fs::is_empty(f)) << f << " is not used by its browser";

  // Each operator sizes their own window; the copies end one after the other,
  // each saving its settings over the other's.
  Window wa, wb;
  ASSERT_TRUE(Eventually([&] { return (wa = MainWindow(a->pid())).state == "IsViewable"; }));
  ASSERT_TRUE(Eventually([&] { return (wb = MainWindow(b->pid())).state == "IsViewable"; }));
  ASSERT_EQ(RunProcess({"xdotool", "windowsize", "--sync", wa.id, "640", "480"}).exit_code, 0);
  ASSERT_EQ(RunProcess({"xdotool", "windowsize", "--sync", wb.id, "960", "720"}).exit_code, 0);
  const auto size_a = WindowSize(wa.id), size_b = WindowSize(wb.id);
  auto admin = [&] {
    const auto j = nlohmann::json::parse(mirlot::test::ReadFile(settings));  // throws on a torn file
    return std::pair{j.at("admin").at("width").get<int>(), j.at("admin").at("height").get<int>()};
  };
  a->Signal(SIGTERM);
  ExpectCleanEnd(*a);
  EXPECT_EQ(BrowserFolders().size(), 1u) << "the second copy's folder stays while it runs";
  std::pair<int, int> saved;
  ASSERT_NO_THROW(saved = admin());
  EXPECT_NEAR(saved.first, size_a.first, 40);
  EXPECT_NEAR(saved.second, size_a.second, 40);
  b->Signal(SIGTERM);
  ExpectCleanEnd(*b);
  EXPECT_TRUE(BrowserFolders().empty());
  ASSERT_NO_THROW(saved = admin());
  EXPECT_NEAR(saved.first, size_b.first, 40) << "the last writer's size";
  EXPECT_NEAR(saved.second, size_b.second, 40);
  const auto j = nlohmann::json::parse(mirlot::test::ReadFile(settings));
  EXPECT_EQ(j.at("live"), nlohmann::json::parse(R"({"left":10,"top":20,"width":1000,"height":700,"maximize":false})"));

  // Every record both copies wrote is there, and the store opens.
  for (const auto& [device, port] : {std::pair{first, web_first}, std::pair{second, web_second}}) {
    const std::string key = R"(HKCU\SOFTWARE\MIRLOT\TORVIN.QZ.asio\devices\)" + device;
    const std::string text = Reg({"query", key, "/s"});
    for (const char* want : {"Instances", "WebHTTPPort", "WebHTTPInterface", "WebHTTPEnable", "AllowPresetChange",
                                    "Displayoperate", "INSTANCE#0001", "HttpPort", "Routing", "Configuration",
                                    "Inputs", "Outputs"}) {
      EXPECT_NE(text.find(want), std::string::npos) << device << " lost " << want << "\n" << text;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", port);
    EXPECT_NE(text.find(hex), std::string::npos) << device << " port " << port << "\n" << text;
  }
  const std::string current = Reg({"query", R"(HKCU\SOFTWARE\MIRLOT\TORVIN.QZ.asio\devices)", "/v", "Current"});
  EXPECT_TRUE(current.find(first) != std::string::npos || current.find(second) != std::string::npos) << current;
  for (const auto& e : fs::directory_iterator(root() / "config/MIRLOT")) {
    EXPECT_EQ(e.path().filename().string().find(".corrupt"), std::string::npos) << "store put aside: " << e.path();
  }
  for (const Child* p : {a.get(), b.get()}) {
    EXPECT_EQ(p->output().find(" ERROR "), std::string::npos) << p->output();
  }
}

}  // namespace
