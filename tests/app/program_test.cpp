// The program as a user starts it: a copy of torvin-host in a temporary tree,
// with libraries placed beside it, above it, or nowhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "eventlog/eventlog.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using mirlot::test::RunProcess;
using mirlot::test::TempDir;

namespace {

// The file name the program looks for in each directory it tries.
constexpr const char* kLib = "mirlot.torvin.qz.so";

// For example, Fake("complete") resolves to MIRLOT_FAKES_DIR/complete/mirlot.torvin.qz.so.
fs::path Fake(const char* variant) { return fs::path(MIRLOT_FAKES_DIR) / variant / kLib; }

// Each test gets its own copy of the program three folders deep, so an upward library search has
// several directories to walk.
class Program : public ::testing::Test {
 protected:
  // tmp/a/b/c/torvin-host
  void SetUp() override {
    dir_ = tmp_.path() / "a" / "b" / "c";
    fs::create_directories(dir_);
    program_ = dir_ / "torvin-host";
    // The copy has no library beside it, so each test decides which library the program can find
    // by placing files itself.
    fs::copy_file(mirlot::test::BinDir() / "torvin-host", program_);
  }

  // Without a display: a program that found its library gets as far as the
  // window, which cannot open, and ends with a FATAL line.
  mirlot::test::ProcessResult Run(std::vector<std::string> args, const fs::path& cwd = {}) {
    args.insert(args.begin(), program_.string());
    // Headless() supplies the environment; cwd is left empty unless a test sets it.
    return RunProcess(args, Headless(), cwd);
  }

  // The empty DISPLAY and WAYLAND_DISPLAY make the window fail to open. Config, temporary, state
  // and registry paths all point into the test's own tree.
  std::vector<std::string> Headless() {
    fs::create_directories(tmp_.path() / "tmp");
    return {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_CONFIG_HOME=" + (tmp_.path() / "config").string(),
            "TMPDIR=" + (tmp_.path() / "tmp").string(), "XDG_STATE_HOME=" + (tmp_.path() / "state").string(),
            "MIRLOT_MACHINE_REGISTRY=" + (tmp_.path() / "machine.db").string()};
  }

  // The program got past the library to the window and left no browser folder.
  void ExpectReachedTheWindow(const mirlot::test::ProcessResult& r) {
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(LastLine(r.err).ends_with(" FATAL can not open display")) << r.err;
    // An empty temporary folder shows that no browser folder was left behind.
    EXPECT_TRUE(fs::is_empty(tmp_.path() / "tmp"));
    // The operator finds the reason in the event log too, under the program's source.
    auto log = mirlot::eventlog::EventLog::OpenLog("TORVIN.QZ.asio",
                                                   (tmp_.path() / "state" / "MIRLOT" / "Application.evtlog").string());
    ASSERT_TRUE(log) << log.error.Text();
    auto entry = log.value->GetNext();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Msg, "can not open display");
    log.value->Close();
  }

  std::vector<std::string> SearchedDirectories(const std::string& err) {
    std::vector<std::string> out;
    const std::string marker = "VERB3 Search DLL in ";
    // Searching again from at + 1 steps past the marker just found, so each log line is collected
    // once.
    for (size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1)) {
      const size_t start = at + marker.size();
      // If the last marker has no newline after it, find returns npos, and substr then takes the
      // rest of the text.
      out.push_back(err.substr(start, err.find('\n', start) - start));
    }
    return out;
  }

  // Trailing newlines are stripped first. When no newline is left, rfind gives npos, and adding 1
  // wraps it to 0, so the whole text is returned.
  static std::string LastLine(const std::string& err) {
    std::string s = err;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.substr(s.rfind('\n') + 1);
  }

  TempDir tmp_;
  fs::path dir_, program_;
};

TEST_F(Program, HelpPrintsUsageBeforeLogging) {
  auto r = Run({"-h"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* opt : {"--device", "--minimize", "--disabletray", "--admin", "--help", "--verbose"})
    EXPECT_NE(r.err.find(opt), std::string::npos) << opt;
  // The absence of "Starting..." shows that usage is printed before logging starts.
  EXPECT_EQ(r.err.find("Starting..."), std::string::npos);
}

TEST_F(Program, BadOptionPrintsErrorAndUsage) {
  auto r = Run({"--nonsense"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("unknown option --nonsense\nUsage: torvin-host", 0), 0u) << r.err;
}

TEST_F(Program, NoLibraryAnywhereSearchesEveryDirectoryUpToTheRoot) {
  auto r = Run({"-vvv"});
  EXPECT_EQ(r.exit_code, 1);
  std::vector<std::string> expected;
  // The expected list starts with the program file itself and then each parent directory. It stops
  // at "/", because the parent of the root is the root, so "/" itself is not listed.
  for (fs::path p = program_; p.parent_path() != p; p = p.parent_path()) expected.push_back(p.string());
  EXPECT_EQ(SearchedDirectories(r.err), expected);
  EXPECT_NE(r.err.find("VERB  Starting..."), std::string::npos);
  EXPECT_TRUE(LastLine(r.err).ends_with(" FATAL Failed to load mirlot.torvin.qz: can not load dynamic library"))
      << r.err;

  // Without -v the search is not logged.
  r = Run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(SearchedDirectories(r.err).empty());
  EXPECT_EQ(r.err.find("Starting..."), std::string::npos);
}

TEST_F(Program, LibraryBesideTheProgram) {
  fs::copy_file(Fake("complete"), dir_ / kLib);
  auto r = Run({"-vvv", "--device=Virtual"});
  ExpectReachedTheWindow(r);
  // Found on the first attempt, so no "Search DLL in" line is logged; "DLL found" appears instead.
  EXPECT_TRUE(SearchedDirectories(r.err).empty());
  EXPECT_NE(r.err.find("VERB3 DLL found"), std::string::npos);
  EXPECT_NE(r.err.find("INFO  MIRLOT TORVIN.QZ Station Host (Asio Mode) 1.3.18"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find((dir_ / kLib).string()), std::string::npos);
}

TEST_F(Program, LibraryTwoLevelsUp) {
  fs::copy_file(Fake("complete"), tmp_.path() / "a" / kLib);
  auto r = Run({"-vvv"});
  ExpectReachedTheWindow(r);
  const std::vector<std::string> expected = {program_.string(), dir_.string(), (tmp_.path() / "a/b").string(),
                                             (tmp_.path() / "a").string()};
  EXPECT_EQ(SearchedDirectories(r.err), expected);
  // "DLL found" is logged only when the very first attempt succeeds.
  EXPECT_EQ(r.err.find("DLL found"), std::string::npos) << "logged only for the first attempt";
  EXPECT_NE(r.err.find((tmp_.path() / "a" / kLib).string()), std::string::npos);
}

// The first library file met ends the search even if it is incomplete, so the complete one in
// tmp/a is never reached, and the program fails with "missing function".
TEST_F(Program, IncompleteLibraryNearerThanACompleteOneEndsTheSearch) {
  fs::copy_file(Fake("no_new_parameters"), tmp_.path() / "a" / "b" / kLib);
  fs::copy_file(Fake("complete"), tmp_.path() / "a" / kLib);
  auto r = Run({"-vvv"});
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<std::string> expected = {program_.string(), dir_.string(), (tmp_.path() / "a/b").string()};
  EXPECT_EQ(SearchedDirectories(r.err), expected);
  EXPECT_TRUE(LastLine(r.err).ends_with(" FATAL Failed to load mirlot.torvin.qz: missing function in dynamic library"))
      << r.err;

  // Beside the program it ends the search before it starts.
  fs::copy_file(Fake("no_new_parameters"), dir_ / kLib);
  r = Run({"-vvv"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(SearchedDirectories(r.err).empty());
  EXPECT_TRUE(LastLine(r.err).ends_with("missing function in dynamic library"));
}

// A complete library in the working directory is ignored, so the run fails as if no library
// existed.
TEST_F(Program, CurrentDirectoryIsNotSearched) {
  TempDir cwd;
  fs::copy_file(Fake("complete"), cwd.path() / kLib);
  auto r = Run({}, cwd.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(LastLine(r.err).ends_with("can not load dynamic library")) << r.err;
}

// The working directory holds a copy of the program and an incomplete library as decoys. Reaching
// the window with the library from dir_ shows that the program's directory is taken from the
// executable actually started.
TEST_F(Program, StartedThroughPathFindsTheLibraryBesideIt) {
  fs::copy_file(Fake("complete"), dir_ / kLib);
  // A file of the program's name in the working directory must not decide
  // where "the program's directory" is.
  TempDir cwd;
  fs::copy_file(Fake("no_new_parameters"), cwd.path() / kLib);
  fs::copy_file(program_, cwd.path() / "torvin-host");
  // dir_ comes first in PATH, so the bare name "torvin-host" resolves to the copy in dir_.
  setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  auto r = RunProcess({"torvin-host", "-vvv"}, Headless(), cwd.path());
  ExpectReachedTheWindow(r);
  EXPECT_NE(r.err.find("loaded from " + (dir_ / kLib).string()), std::string::npos) << r.err;
}

}  // namespace
