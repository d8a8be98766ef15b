/*
 * Checks the window settings store against a temporary XDG_CONFIG_HOME. Initialize makes the
 * MIRLOT/<product> folder and loads the JSON file, or converts an older INI once, and Save writes
 * the JSON. HandleWindowSizePos and UpdateLogInOut tie one account's geometry to a window.
 * FakeWindow records each window call and feeds its size, position and maximise reports straight
 * back, so a test sees at once what each call changes. Save failures are produced in a separate
 * settings_child process run under prlimit with a 16-byte file-size limit. The tests then check
 * which files the folder holds afterwards.
 */
#include "window/settings/file_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/format.h"
#include "tests/support/support.h"

namespace mirlot::window::settings {
namespace {

namespace fs = std::filesystem;
constexpr const char* kProduct = "TORVIN.QZ TESK";

// Stands for the desktop window: records the calls and, like a window whose
// moves report at once, reports the geometry each call produces.
class FakeWindow final : public Window {
 public:
  std::vector<std::string> calls;
  std::function<void(int, int)> on_size, on_position;
  std::function<void(int)> on_maximize;

  void SetWindowPosSize(int x, int y, int width, int height) override {
    calls.push_back(Format("pos %d %d %d %d", x, y, width, height));
    // The comma operator calls size, then position, both guarded by on_size alone;
    // HandleWindowSizePos here always sets all three together.
    if (on_size) on_size(width, height), on_position(x, y);
  }
  void MaximizeWindow() override {
    calls.push_back("maximize");
    // Reports 1 for maximised here and 0 in RestoreWindow, which the settings code takes as the
    // Maximize flag.
    if (on_maximize) on_maximize(1);
  }
  void RestoreWindow() override {
    calls.push_back("restore");
    if (on_maximize) on_maximize(0);
  }
  void HandleWindowSizePos(std::function<void(int, int)> size, std::function<void(int, int)> position,
                           std::function<void(int)> maximized) override {
    on_size = std::move(size), on_position = std::move(position), on_maximize = std::move(maximized);
  }
};

class FileConfigTest : public ::testing::Test {
 protected:
  // FileConfig builds its folder under XDG_CONFIG_HOME, so pointing it at the temporary home keeps
  // each test apart; TearDown removes the variable again.
  void SetUp() override { setenv("XDG_CONFIG_HOME", home.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  fs::path Folder() const { return home.path() / "MIRLOT" / kProduct; }
  fs::path Json() const { return Folder() / (std::string(kProduct) + ".json"); }
  fs::path Ini() const { return Folder() / (std::string(kProduct) + ".ini"); }
  void Put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Folder())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The child binary sits next to the test binary. A prefix such as prlimit wraps it, and
  // config_home sets where the child's settings live.
  test::ProcessResult RunChild(const std::vector<std::string>& prefix, const std::string& config_home) {
    std::vector<std::string> argv = prefix;
    argv.push_back((test::TestBinDir() / "settings_child").string());
    argv.push_back(kProduct);
    return test::RunProcess(argv, {"XDG_CONFIG_HOME=" + config_home});
  }

  test::TempDir home;
};

TEST_F(FileConfigTest, FirstStartKeepsTheDefaultsAndSavesTabIndentedInOrder) {
  FileConfig config;
  config.Initialize(kProduct);
  EXPECT_EQ(config.FileName(), Json().string());
  EXPECT_TRUE(fs::is_directory(Folder()));
  // The folder exists right after Initialize, but the file appears only at the first save.
  EXPECT_FALSE(fs::exists(Json()));  // written at the first save
  EXPECT_EQ(config.Admin, (WndPos{-1, -1, 1024, 800, true}));
  EXPECT_EQ(config.Live, (WndPos{-1, -1, 1024, 800, true}));
  EXPECT_EQ(config.UserParam.Theme, "");

  ASSERT_FALSE(config.Save());
  // Expected layout: one tab per level, keys in the order admin, live, parameters, and inside each
  // position left, top, width, height, maximize.
  const std::string pos = "{\n\t\t\"left\": -1,\n\t\t\"top\": -1,\n\t\t\"width\": 1024,\n\t\t\"height\": 800,\n"
                          "\t\t\"maximize\": true\n\t}";
  EXPECT_EQ(test::ReadFile(Json()),
            "{\n\t\"admin\": " + pos + ",\n\t\"live\": " + pos + ",\n\t\"parameters\": {\n\t\t\"Theme\": \"\"\n\t}\n}");
  // Only the permission bits are compared: 0644, so the owner can read and write and others can
  // only read.
  EXPECT_EQ(fs::status(Json()).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(FileConfigTest, SavedValuesComeBackAtTheNextStart) {
  FileConfig config;
  config.Initialize(kProduct);
  config.Admin = {10, 20, 1280, 720, false};
  config.Live = {-1, 5, 640, 480, true};
  // A quote and a two-byte UTF-8 sequence must survive the write and the read back unchanged.
  config.UserParam.Theme = "round_dark \"\xC3\xA9\"";
  ASSERT_FALSE(config.Save());

  FileConfig again;
  again.Initialize(kProduct);
  EXPECT_EQ(again.Admin, config.Admin);
  EXPECT_EQ(again.Live, config.Live);
  EXPECT_EQ(again.UserParam.Theme, config.UserParam.Theme);
  // Only the JSON file remains, so the save leaves no temporary file beside it.
  EXPECT_EQ(FolderNames(), std::vector<std::string>{std::string(kProduct) + ".json"});
}

TEST_F(FileConfigTest, LoadKeepsWhatTheFileDoesNotSay) {
  // d is the default position {-1, -1, 1024, 800, true}; each case lists what Initialize must
  // leave after reading the file.
  const WndPos d;
  const struct {
    std::string file;
    WndPos admin, live;
    std::string theme, error;  // error: the start of Load's text
  } cases[] = {
      {R"({"live": {"width": 900}})", d, {-1, -1, 900, 800, true}, "", ""},
      {R"({"admin": null, "parameters": {"Theme": "round_white"}, "extra": 1})", d, d, "round_white", ""},
      {R"({"admin": {"left": 5, "top": "x", "width": 1}})", {5, -1, 1024, 800, true}, d, "", "status 2: err "},
      {R"({"admin": {"width": 4294967296}})", d, d, "", "status 2: err "},
      {R"({"live": {"maximize": 1}})", d, d, "", "status 2: err "},
      {R"({"live": {"height": 700}, "admin": [1]})", d, {-1, -1, 1024, 700, true}, "", "status 2: err "},
      {"not json", d, d, "", "status 2: err "},
      {"", d, d, "", "status 2: err "},
      {"[]", d, d, "", "status 2: err "},
  };
  for (const auto& c : cases) {
    Put(Json(), c.file);
    FileConfig config;
    config.Initialize(kProduct);  // ignores the error
    EXPECT_EQ(config.Admin, c.admin) << c.file;
    EXPECT_EQ(config.Live, c.live) << c.file;
    EXPECT_EQ(config.UserParam.Theme, c.theme) << c.file;
    // Load is called again on the same file to get the error Initialize swallowed; only the start
    // of the text is compared.
    const Error e = config.Load();
    EXPECT_EQ(e.Text().substr(0, c.error.size()), c.error) << c.file;
    EXPECT_EQ(e.Ok(), c.error.empty()) << c.file;
  }

  FileConfig config;
  // Without Initialize there is no file name, so Load reports status 0 and Save fails. After
  // Initialize, a missing file gives status 1; unreadable content gives status 2, as in the cases
  // above.
  EXPECT_EQ(config.Load().Text().substr(0, 12), "status 0: er");
  EXPECT_EQ(config.Save(), "failed to save configuration");
  config.Initialize(kProduct);
  fs::remove(Json());
  EXPECT_EQ(config.Load().Text().substr(0, 12), "status 1: er");
}

TEST_F(FileConfigTest, TheOldIniIsConvertedOnceThenDeleted) {
  // The line before any section and the [other] section are expected to be ignored. Admin takes
  // top +5 as 5 and width 1300, but neither left -20 nor height 99999999999, which exceeds int.
  // Live ends unmaximised after off and then Y.
  Put(Ini(),
      "left = 7\n"
      "[admin]\n"
      "left = -20\ntop = +5\nwidth = 1300\nheight = 99999999999\nmaximize = yes\n"
      "[live]\n"
      "width = 900\nmaximize = off\nmaximize = Y\n"
      "[other]\nwidth = 1\n");
  FileConfig config;
  config.Initialize(kProduct);
  EXPECT_EQ(config.Admin, (WndPos{-1, 5, 1300, 800, true}));
  EXPECT_EQ(config.Live, (WndPos{-1, -1, 900, 800, false}));
  // After conversion only the JSON file is left; the INI was deleted once its values were saved.
  EXPECT_EQ(FolderNames(), std::vector<std::string>{std::string(kProduct) + ".json"});

  // The second start reads the JSON instead of the INI and gets the same values.
  FileConfig again;
  again.Initialize(kProduct);
  EXPECT_EQ(again.Admin, config.Admin);
  EXPECT_EQ(again.Live, config.Live);
}

TEST_F(FileConfigTest, IniValuesAreTakenOnlyWhenTheyParse) {
  const struct {
    std::string line;
    WndPos want;
  } cases[] = {
      {"maximize = yes", {-1, -1, 1024, 800, true}},  {"maximize = No", {-1, -1, 1024, 800, false}},
      {"maximize = Y", {-1, -1, 1024, 800, false}},   {"maximize = 2", {-1, -1, 1024, 800, false}},
      {"maximize = t", {-1, -1, 1024, 800, true}},    {"maximize = OFF", {-1, -1, 1024, 800, false}},
      {"width = 0", {-1, -1, 0, 800, false}},         {"width = 12px", {-1, -1, 1024, 800, false}},
      {"top = 2147483647", {-1, 2147483647, 1024, 800, false}}, {"top = 2147483648", {-1, -1, 1024, 800, false}},
      {"left = ", {-1, -1, 1024, 800, false}},
  };
  // Each case writes one line into a [live] section. width 0 is taken and 12px is not; top accepts
  // 2147483647, the largest int, but not one more; an empty value is not taken.
  const fs::path ini = home.path() / "old.ini";
  for (const auto& c : cases) {
    FileConfig config;
    // Maximize starts false, so only a true result proves a maximize line was taken. Of the cases,
    // yes and t give true, while Y, 2, No and OFF leave it false.
    config.Live.Maximize = false;
    Put(ini, "[live]\n" + c.line + "\n");
    config.LoadOldINI(ini.string());
    EXPECT_EQ(config.Live, c.want) << c.line;
    EXPECT_EQ(config.Admin, WndPos{}) << c.line;
  }
  FileConfig config;
  // One line that is not key = value rejects the whole file, so even the width 5 before it is not
  // taken.
  Put(ini, "[live]\nwidth = 5\nthis line is no key\n");
  config.LoadOldINI(ini.string());  // malformed: nothing taken
  EXPECT_EQ(config.Live, WndPos{});
  // A missing file also leaves the defaults.
  config.LoadOldINI((home.path() / "missing.ini").string());
  EXPECT_EQ(config.Live, WndPos{});
}

TEST_F(FileConfigTest, AFailedSaveKeepsTheIniFile) {
  Put(Ini(), "[admin]\nwidth = 1300\n");
  // Writes beyond 16 bytes fail in the child: the save cannot complete.
  const auto r = RunChild({"prlimit", "--fsize=16"}, home.path().string());
  // Exit code 0 shows the failure came back from Save instead of ending the child.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "failed to save configuration");
  // The conversion did not complete: the INI stays byte for byte and no JSON file appears.
  EXPECT_EQ(FolderNames(), std::vector<std::string>{std::string(kProduct) + ".ini"});
  EXPECT_EQ(test::ReadFile(Ini()), "[admin]\nwidth = 1300\n");

  // Without the limit the same child converts the INI, saves and prints an empty error.
  const auto ok = RunChild({}, home.path().string());
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(FolderNames(), std::vector<std::string>{std::string(kProduct) + ".json"});
}

TEST_F(FileConfigTest, AFailedSaveLeavesTheOldFileWhole) {
  FileConfig config;
  config.Initialize(kProduct);
  config.Admin.Width = 1111;
  ASSERT_FALSE(config.Save());
  const std::string before = test::ReadFile(Json());

  // Under the limit the child's save must fail without touching the file the first save wrote.
  const auto r = RunChild({"prlimit", "--fsize=16"}, home.path().string());
  EXPECT_EQ(r.out, "failed to save configuration");
  EXPECT_EQ(test::ReadFile(Json()), before);
  EXPECT_EQ(FolderNames(), std::vector<std::string>{std::string(kProduct) + ".json"});  // no temporary file left
}

TEST_F(FileConfigTest, AFolderThatCannotBeMadeIsFatal) {
  // XDG_CONFIG_HOME names a plain file, so the settings folder cannot be created beneath it. The
  // child must end with exit code 1 and this message on stderr.
  Put(home.path() / "plain-file", "x");
  const auto r = RunChild({}, (home.path() / "plain-file").string());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Failed to create directory"), std::string::npos) << r.err;
}

TEST_F(FileConfigTest, TheWindowTakesTheAccountsGeometryAndReportsUpdateIt) {
  FileConfig config;
  config.Initialize(kProduct);
  config.Admin = {10, 20, 800, 600, false};
  FakeWindow window;
  // Binding applies the account's stored geometry at once. Maximize is false, so only the position
  // call is made. From then on the window's reports write into Admin.
  config.HandleWindowSizePos("admin", window);
  EXPECT_EQ(window.calls, std::vector<std::string>{"pos 10 20 800 600"});
  window.on_size(1000, 700);
  window.on_position(30, 40);
  window.on_maximize(1);
  EXPECT_EQ(config.Admin, (WndPos{30, 40, 1000, 700, true}));
  EXPECT_EQ(config.Live, WndPos{});

  FileConfig live;
  live.Initialize(kProduct);
  FakeWindow w2;
  live.HandleWindowSizePos("live", w2);
  // The default live geometry is maximised, so the position call is followed by maximize.
  EXPECT_EQ(w2.calls, (std::vector<std::string>{"pos -1 -1 1024 800", "maximize"}));

  FileConfig other;
  other.Initialize(kProduct);
  FakeWindow w3;
  // An unknown account such as guest gets no geometry applied, and its reports change neither
  // stored position.
  other.HandleWindowSizePos("guest", w3);
  EXPECT_TRUE(w3.calls.empty());
  w3.on_size(1, 2);
  w3.on_maximize(0);
  EXPECT_EQ(other.Admin, WndPos{});
  EXPECT_EQ(other.Live, WndPos{});
}

TEST_F(FileConfigTest, SwitchingAccountsRestoresFirstAndIgnoresTheReportsItCauses) {
  FileConfig config;
  config.Initialize(kProduct);
  config.Admin = {-1, -1, 1024, 800, true};
  config.Live = {50, 60, 900, 500, false};
  FakeWindow window;
  config.HandleWindowSizePos("admin", window);
  window.calls.clear();

  // Leaving the maximised admin account first restores the window, then applies live's position.
  // The restore's report of 0 arrives during the switch and must not clear Admin.Maximize.
  ASSERT_FALSE(config.UpdateLogInOut("live"));
  EXPECT_EQ(window.calls, (std::vector<std::string>{"restore", "pos 50 60 900 500"}));
  EXPECT_EQ(config.Account(), "live");
  EXPECT_TRUE(config.Admin.Maximize);  // the restore's report was ignored
  EXPECT_EQ(config.Live, (WndPos{50, 60, 900, 500, false}));
  // A fresh FileConfig reads what the switch saved.
  FileConfig saved;
  saved.Initialize(kProduct);
  EXPECT_EQ(saved.Live, config.Live);  // the switch saved

  window.on_size(910, 510);  // afterwards the reports count again, for "live"
  EXPECT_EQ(config.Live.Width, 910);

  window.calls.clear();
  // The file is removed so the checks below can show that a refused switch saves nothing.
  fs::remove(Json());
  // An unknown account is refused with no window calls, and the current account stays live.
  EXPECT_EQ(config.UpdateLogInOut("guest"), "account not found");
  EXPECT_TRUE(window.calls.empty());
  EXPECT_EQ(config.Account(), "live");
  EXPECT_FALSE(fs::exists(Json()));

  ASSERT_FALSE(config.UpdateLogInOut("admin"));  // "live" is not maximised: no restore
  EXPECT_EQ(window.calls, (std::vector<std::string>{"pos -1 -1 1024 800", "maximize"}));
}

}  // namespace
}  // namespace mirlot::window::settings
