/*
 * Checks how the library layer finds, opens and binds a processing library or plug-in. It covers
 * which fake variants load, which fail and with which error text, what the library-wide getters
 * and native function addresses return, how groups of optional exports degrade, and where a file
 * is searched for. Search order is tested by running a copy of library_child from a temporary
 * tree, with a chosen LD_LIBRARY_PATH and working directory, and comparing what it prints. Logging
 * and plug-in tables are checked through the fake's hooks and records.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "library/instance.h"
#include "library/library.h"
#include "tests/fakes/fakes.h"
#include "tests/support/support.h"

namespace mirlot::library {
namespace {

namespace fs = std::filesystem;
using test::FakeLibrary;

// Every processing-library test uses the same name, "torvin_" prefix and last field; only the
// library base name varies.
LibraryConfig Config(const std::string& library) { return LibraryConfig{"Torvin.QZ", library, "torvin_", "torvin"}; }

struct LoadCase {
  const char* variant;
  std::string_view error;  // empty: loads
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.variant; }

class LoadVariant : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadVariant, LoadsOrFailsWithTheSpecifiedText) {
  auto lib = Load(Config(FakeLibrary(GetParam().variant)));
  if (GetParam().error.empty()) {
    ASSERT_TRUE(lib) << lib.error.Text();
    // On success the reported path is the requested base name with ".so" appended.
    EXPECT_EQ(lib.value->GetLibraryPath(), FakeLibrary(GetParam().variant) + ".so");
  } else {
    EXPECT_EQ(lib.error, GetParam().error);
    EXPECT_EQ(lib.value, nullptr);
  }
}

// Variants lacking only optional exports still load. Those lacking a required export, and the
// plug-in, which is not a processing library, fail with kErrMissingFunction. A missing file fails
// with kErrCanNotLoad.
INSTANTIATE_TEST_SUITE_P(Variants, LoadVariant,
                         ::testing::Values(LoadCase{"complete", ""}, LoadCase{"no_possible_chunks", ""},
                                           LoadCase{"no_new_bus", ""}, LoadCase{"no_webserver", ""},
                                           LoadCase{"no_init_process3", ""},
                                           LoadCase{"no_new_parameters", kErrMissingFunction},
                                           LoadCase{"no_mono_to_live_stereo", kErrMissingFunction},
                                           LoadCase{"plugin", kErrMissingFunction},
                                           LoadCase{"does_not_exist", kErrCanNotLoad}),
                         [](const auto& info) { return std::string(info.param.variant); });

TEST(Load, LibraryWideOperationsAskTheLibrary) {
  auto lib = Load(Config(FakeLibrary("complete")));
  ASSERT_TRUE(lib);
  ProcessLibrary& l = *lib.value;
  EXPECT_EQ(l.GetName(), "Torvin.QZ");
  EXPECT_EQ(l.GetVersion(), "1.2.3-fake");
  EXPECT_EQ(l.GetChunkSizeInFrames(), 64u);
  EXPECT_EQ(l.GetPossibleChunkSizeInFrames(), (std::vector<unsigned>{64, 128, 256}));
  EXPECT_EQ(l.GetChannelCount(), 2u);
  EXPECT_EQ(l.GetAudioInputCount(), 1u);
  EXPECT_EQ(l.GetAudioOutputCount(), 1u);
  EXPECT_EQ(l.GetSampleRate(), 48000u);
  EXPECT_TRUE(l.HasWebServer());

  const std::string so = l.GetLibraryPath();
  // Each native getter must return exactly the address of the exported symbol with the "torvin_"
  // prefix, as looked up directly in the same module.
  const std::pair<void*, const char*> natives[] = {
      {l.GetAudioConvertFrom_Native(), "torvin_AudioConvertFrom"},
      {l.GetAudioConvertTo_Native(), "torvin_AudioConvertTo"},
      {l.GetAudioMonoFromLiveStereo_Native(), "torvin_AudioMonoFromLiveStereo"},
      {l.GetAudioMonoToLiveStereo_Native(), "torvin_AudioMonoToLiveStereo"},
      {l.GetMonoToStereo_Native(), "torvin_MonoToStereo"},
      {l.GetMonoToStereo_Planar_Native(), "torvin_MonoToStereo_Planar"},
      {l.GetProcessAudio_Native(), "torvin_ProcessAudio"},
      {l.GetProcessAudio_Planar_Native(), "torvin_ProcessAudio_Planar"},
      {l.GetStereoToMono_Native(), "torvin_StereoToMono"},
      {l.GetStereoToMono_Planar_Native(), "torvin_StereoToMono_Planar"},
  };
  for (const auto& [address, name] : natives) {
    EXPECT_NE(address, nullptr) << name;
    EXPECT_EQ(address, test::FakeHook<void>(so, name)) << name;
  }
}

TEST(Load, OptionalExportsFallBackOrReportMissing) {
  auto no_chunks = Load(Config(FakeLibrary("no_possible_chunks")));
  ASSERT_TRUE(no_chunks);
  // Without a list of possible chunk sizes, the library reports a one-element list holding 64.
  EXPECT_EQ(no_chunks.value->GetPossibleChunkSizeInFrames(), std::vector<unsigned>{64});

  // "FreeBus" is exported but the group stops at the missing "NewBus".
  auto no_bus = Load(Config(FakeLibrary("no_new_bus")));
  ASSERT_TRUE(no_bus);
  EXPECT_EQ(no_bus.value->NewBus().error, kErrMissingFunction);
  // The whole export group is left unbound once one member is missing, even a member the library
  // does export.
  EXPECT_EQ(no_bus.value->tables()->parameters.FreeBus, nullptr);

  auto no_web = Load(Config(FakeLibrary("no_webserver")));
  ASSERT_TRUE(no_web);
  EXPECT_FALSE(no_web.value->HasWebServer());
}

// The dynamic loader maps a file only once per process, so function addresses match. Each Load
// still builds its own tables, so the table pointers differ.
TEST(Load, SameFileTwiceIsTheSameModuleWithItsOwnTables) {
  auto a = Load(Config(FakeLibrary("complete")));
  auto b = Load(Config(FakeLibrary("complete")));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a.value->tables(), b.value->tables());
  EXPECT_EQ(a.value->GetProcessAudio_Planar_Native(), b.value->GetProcessAudio_Planar_Native());
}

TEST(Load, CloseKeepsTheCodeMapped) {
  auto lib = Load(Config(FakeLibrary("complete")));
  ASSERT_TRUE(lib);
  auto tables = lib.value->tables();
  // Close twice and then dropping the only handle must not unmap the module, since GetVersion is
  // still called through the saved tables afterwards.
  lib.value->Close();
  lib.value->Close();
  lib.value.reset();
  // Only this test's handle existed: the code must still be there.
  EXPECT_STREQ(tables->basic.GetVersion(), "1.2.3-fake");
}

TEST(Load, DirectoryPartIsLookedForUnderTheProgramsDirectory) {
  // Test programs live in build/tests/bin, the fakes in build/tests/fakes.
  auto lib = Load(Config("../fakes/complete/mirlot.torvin.qz"));
  ASSERT_TRUE(lib) << lib.error.Text();
  EXPECT_EQ(fs::path(lib.value->GetLibraryPath()), test::TestBinDir() / "../fakes/complete/mirlot.torvin.qz.so");
}

TEST(Load, CurrentDirectoryIsNeverSearched) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "sub");
  const fs::path fake = FakeLibrary("complete") + ".so";
  fs::copy_file(fake, dir.path() / "mirlot.torvin.qz.so");
  fs::copy_file(fake, dir.path() / "sub" / "mirlot.torvin.qz.so");
  const fs::path previous = fs::current_path();
  // The working directory is restored before any expectation runs, so no later test inherits the
  // temporary directory. All three spellings fail even though the file is right there.
  fs::current_path(dir.path());
  auto bare = Load(Config("mirlot.torvin.qz"));
  auto sub = Load(Config("sub/mirlot.torvin.qz"));
  auto dotted = Load(Config("./mirlot.torvin.qz"));
  fs::current_path(previous);
  EXPECT_EQ(bare.error, kErrCanNotLoad);
  EXPECT_EQ(sub.error, kErrCanNotLoad);
  EXPECT_EQ(dotted.error, kErrCanNotLoad);
}

// The program's directory, the loader's search and the working directory, with
// a copy of a loading program in a temporary tree.
struct SearchCase {
  const char* name;
  const char* beside_program;  // fake variant next to the program, or null
  const char* loader_path;     // fake variant on LD_LIBRARY_PATH, or null
  const char* expected;        // printed path ("/..." is under the program's folder) or error
  int exit_code;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class SearchOrder : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchOrder, ProgramDirectoryThenLoaderNeverWorkingDirectory) {
  const SearchCase& c = GetParam();
  test::TempDir tree;
  const fs::path bin = tree.path() / "bin";
  const fs::path work = tree.path() / "work";
  fs::create_directories(bin);
  fs::create_directories(work);
  fs::copy_file(test::TestBinDir() / "library_child", bin / "library_child");
  // This decoy in the working directory must never be the one loaded.
  fs::copy_file(FakeLibrary("complete") + ".so", work / "mirlot.torvin.qz.so");  // never to be used
  if (c.beside_program) fs::copy_file(FakeLibrary(c.beside_program) + ".so", bin / "mirlot.torvin.qz.so");
  // A null loader_path leaves LD_LIBRARY_PATH set but empty.
  const std::string loader_path = c.loader_path ? fs::path(FakeLibrary(c.loader_path)).parent_path().string() : "";

  auto run = test::RunProcess({(bin / "library_child").string(), "mirlot.torvin.qz"},
                              {"LD_LIBRARY_PATH=" + loader_path}, work);
  std::string expected = c.expected;
  // A leading "/" marks a path under the copied program's folder. That folder is canonicalised, so
  // the expected text matches the absolute path the child prints.
  if (expected.front() == '/') expected = fs::weakly_canonical(bin).string() + expected;
  EXPECT_EQ(run.out, expected + "\n") << run.err;
  EXPECT_EQ(run.exit_code, c.exit_code);
}

// A file beside the program beats one on the loader path, and a bare name found by the loader
// prints as the bare file name. A file that is found but incomplete ends the search with its
// error, even when the loader path holds a complete copy.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchOrder,
    ::testing::Values(SearchCase{"beside_program_first", "complete", "no_possible_chunks", "/mirlot.torvin.qz.so", 0},
                      SearchCase{"loader_search_with_bare_name", nullptr, "complete", "mirlot.torvin.qz.so", 0},
                      SearchCase{"working_directory_not_searched", nullptr, nullptr, "can not load dynamic library", 1},
                      SearchCase{"incomplete_file_found_ends_the_attempt", "no_new_parameters", "complete",
                                 "missing function in dynamic library", 1}),
    [](const auto& info) { return std::string(info.param.name); });

class CapturingLogger : public logging::LibraryLogger {
 public:
  // The lock keeps concurrent Log calls from racing on lines.
  void Log(int severity, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(severity, std::string(message));
  }
  std::mutex mu;
  std::vector<std::pair<int, std::string>> lines;
};

// The severity is both stored and forwarded to the library. After RegisterLibraryLogger(nullptr)
// the library's log calls are dropped, so only the first line is captured.
TEST(Load, LoggerAndSeverityReachTheLibrary) {
  auto lib = Load(Config(FakeLibrary("complete")));
  ASSERT_TRUE(lib);
  const std::string so = lib.value->GetLibraryPath();
  CapturingLogger logger;
  lib.value->RegisterLogger(&logger);
  lib.value->SetLogSeverity(7);
  EXPECT_EQ(lib.value->LogSeverity(), 7);
  EXPECT_EQ(test::ReadFakeRecord(so).log_severity, 7);

  test::FakeHook<test::FakeLogFn>(so, "fake_Log")(3, "Café from the library");
  logging::RegisterLibraryLogger(nullptr);
  test::FakeHook<test::FakeLogFn>(so, "fake_Log")(3, "dropped");
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0], (std::pair<int, std::string>{3, "Café from the library"}));
}

// Lookups in a group stop at the first absent export. So GetAudioInputCount, GetAudioOutputCount,
// GetSampleRate and GetInsertPosition all report kErrMissingFunction, and Close may be called
// twice.
TEST(LoadPlugin, ReadsTheFixedTableAndStopsTheGroupAtTheFirstGap) {
  auto plugin = LoadPlugin(PluginConfig{"Fake", FakeLibrary("plugin"), "fake"});
  ASSERT_TRUE(plugin) << plugin.error.Text();
  Plugin& p = *plugin.value;
  EXPECT_EQ(p.GetName(), "Fake Plug-in");
  EXPECT_EQ(p.GetVersion(), "0.9-plugin");
  EXPECT_EQ(p.GetFlags().value, 5u);
  EXPECT_EQ(p.GetChannelCount().value, 2u);
  // "GetAudioInputCount" is absent, so the rest of the group is too, even
  // the exported "GetSampleRate".
  EXPECT_EQ(p.GetAudioInputCount().error, kErrMissingFunction);
  EXPECT_EQ(p.GetAudioOutputCount().error, kErrMissingFunction);
  EXPECT_EQ(p.GetSampleRate().error, kErrMissingFunction);
  EXPECT_EQ(p.GetInsertPosition().error, kErrMissingFunction);
  p.Close();
  p.Close();
}

TEST(LoadPlugin, ProcessingLibraryIsNotAPlugin) {
  // A processing library lacks the plug-in exports and fails with kErrMissingFunction, while a
  // missing file still fails with kErrCanNotLoad.
  EXPECT_EQ(LoadPlugin(PluginConfig{"X", FakeLibrary("complete"), "x"}).error, kErrMissingFunction);
  EXPECT_EQ(LoadPlugin(PluginConfig{"X", FakeLibrary("does_not_exist"), "x"}).error, kErrCanNotLoad);
}

}  // namespace
}  // namespace mirlot::library
