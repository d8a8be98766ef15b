/*
 * Exercises the registry layer against real stores on disk. Each test points XDG_CONFIG_HOME and
 * MIRLOT_MACHINE_REGISTRY at a fresh temporary folder, so the current user's store lands in
 * MIRLOT/registry.db there and the machine hives land in machine.db. The in-process tests cover
 * typed values, case-insensitive names that keep their spelling, enumeration order, not-found and
 * access errors, handle lifetime, input checks and use from several threads. The other tests start
 * the registry_child helper with the same environment, so other processes write, get killed,
 * verify and reopen the same stores, including damaged files and concurrent writers.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "common/format.h"
#include "tests/support/support.h"

namespace reg = mirlot::platform::registry;
namespace fs = std::filesystem;
using mirlot::test::RunProcess;
using mirlot::test::TempDir;
using reg::Hive;
using reg::ValueType;

namespace {

// Each test gets its own stores under a fresh configuration folder.
class RegistryTest : public ::testing::Test {
 protected:
  // Runs before each test, once dir_ exists, so both stores resolve inside the temporary folder
  // and no test touches a real configuration.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    ::setenv("MIRLOT_MACHINE_REGISTRY", (dir_.path() / "machine.db").c_str(), 1);
  }
  // The same two settings as NAME=value strings, passed explicitly to RunProcess so that child
  // processes open the same stores as this process.
  std::vector<std::string> Env() const {
    return {"XDG_CONFIG_HOME=" + dir_.path().string(), "MIRLOT_MACHINE_REGISTRY=" + (dir_.path() / "machine.db").string()};
  }
  // Creates or opens the path under the current user with the given rights. A failure is reported
  // with EXPECT rather than ASSERT, so the test still goes on with whatever key the result holds.
  reg::Key Create(const std::string& path, reg::Access access = reg::kKeyAll) {
    auto c = reg::CreateKey(Hive::CurrentUser, path, access);
    EXPECT_TRUE(c) << c.error.Text();
    return std::move(c.value.key);
  }
  // The helper program for the child processes, taken from the test binaries' folder.
  static std::string Child() { return (mirlot::test::TestBinDir() / "registry_child").string(); }

  // Owned by the fixture; its path is the root of both store locations.
  TempDir dir_;
};

// Writes one value of each type and closes the handle. It then reopens the key by a differently
// cased path with read rights only, so every read goes through a second handle to the stored data.
// Empty elements inside a multi-string and an empty list must both come back unchanged.
TEST_F(RegistryTest, EveryTypeRoundTripsWithItsType) {
  reg::Key k = Create("SOFTWARE\\MIRLOT\\types");
  ASSERT_FALSE(k.SetString("sz", "h\xC3\xA9llo"));
  ASSERT_FALSE(k.SetExpandString("expand", "%HOME%/x"));
  ASSERT_FALSE(k.SetStrings("multi", {"a", "b c"}));
  ASSERT_FALSE(k.SetStrings("empties", {"", "x", ""}));
  ASSERT_FALSE(k.SetStrings("none", {}));
  ASSERT_FALSE(k.SetDword("dword", 0xFFFFFFFFu));
  ASSERT_FALSE(k.SetQword("qword", 0x0123456789ABCDEFull));
  ASSERT_FALSE(k.SetBinary("bin", std::string("\0\1\2", 3)));
  // Closing here makes the reads below use a new handle that was opened by path.
  k.Close();

  // The path components differ in case from the ones created, because key lookup ignores case.
  auto r = reg::OpenKey(Hive::CurrentUser, "software\\mirlot\\TYPES", reg::kKeyRead);
  ASSERT_TRUE(r) << r.error.Text();
  // An out-parameter that each typed getter fills with the stored type, also when it refuses the
  // value.
  ValueType t{};
  EXPECT_EQ(r.value.GetString("sz", &t).value, "h\xC3\xA9llo");
  EXPECT_EQ(t, ValueType::Sz);
  EXPECT_EQ(r.value.GetString("expand", &t).value, "%HOME%/x");
  EXPECT_EQ(t, ValueType::ExpandSz);
  EXPECT_EQ(r.value.GetStrings("multi").value, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(r.value.GetStrings("empties").value, (std::vector<std::string>{"", "x", ""}));
  EXPECT_TRUE(r.value.GetStrings("none").value.empty());
  EXPECT_EQ(r.value.GetInteger("dword", &t).value, 0xFFFFFFFFu);
  EXPECT_EQ(t, ValueType::Dword);
  // Value names also ignore case: "QWORD" finds the value written as "qword".
  EXPECT_EQ(r.value.GetInteger("QWORD", &t).value, 0x0123456789ABCDEFull);
  EXPECT_EQ(t, ValueType::Qword);
  EXPECT_EQ(r.value.GetBinary("bin").value, std::string("\0\1\2", 3));
  // The typed getters refuse other types, with the type still reported.
  EXPECT_EQ(r.value.GetInteger("sz", &t).error, reg::kUnexpectedType);
  EXPECT_EQ(t, ValueType::Sz);
  EXPECT_EQ(r.value.GetString("dword").error, reg::kUnexpectedType);
  EXPECT_EQ(r.value.GetStrings("sz").error, reg::kUnexpectedType);
  // GetValue returns the raw data whatever the type. The dword comes back as its four bytes, and
  // all of them are 0xFF for this value, so byte order plays no part in the check.
  EXPECT_EQ(r.value.GetValue("dword").value.data, std::string("\xFF\xFF\xFF\xFF"));
}

// Subkeys enumerate sorted by name without regard to case: beta, Alpha and gamma come back as
// Alpha, beta, gamma. Values keep the order they were first written in.
TEST_F(RegistryTest, NamesIgnoreCaseKeepSpellingAndEnumerateStably) {
  reg::Key k = Create("SOFTWARE\\Order");
  for (const char* n : {"beta", "Alpha", "gamma"}) ASSERT_TRUE(reg::CreateKey(k, n, reg::kKeyRead));
  auto again = reg::CreateKey(k, "ALPHA", reg::kKeyRead);
  ASSERT_TRUE(again);
  // existed is true because "Alpha" is already there, so CreateKey opens that key instead of
  // adding a second one.
  EXPECT_TRUE(again.value.existed);
  for (const char* n : {"z", "A", "m"}) ASSERT_FALSE(k.SetDword(n, 1));
  ASSERT_FALSE(k.SetDword("a", 2));  // same value as "A": overwritten, keeps its place and spelling

  EXPECT_EQ(k.SubKeyNames().value, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(k.ValueNames().value, (std::vector<std::string>{"z", "A", "m"}));
  EXPECT_EQ(k.GetInteger("A").value, 2u);
  // Path() gives the full hive name with the spelling used at creation.
  EXPECT_EQ(k.Path(), "HKEY_CURRENT_USER\\SOFTWARE\\Order");
}

// Each way of missing something yields the same kNotFound error. This includes opening a key below
// a missing key and deleting a value or key that isn't there.
TEST_F(RegistryTest, MissingThingsReportNotFound) {
  reg::Key k = Create("SOFTWARE\\present");
  ASSERT_FALSE(k.SetDword("v", 1));
  struct Case {
    const char* what;
    mirlot::Error error;
  } cases[] = {
      {"open missing key", reg::OpenKey(Hive::CurrentUser, "SOFTWARE\\absent", reg::kKeyRead).error},
      {"open below missing key", reg::OpenKey(Hive::CurrentUser, "SOFTWARE\\absent\\x", reg::kKeyRead).error},
      {"missing value", k.GetValue("nope").error},
      {"missing typed value", k.GetInteger("nope").error},
      {"delete missing value", k.DeleteValue("nope")},
      {"delete missing key", reg::DeleteKey(k, "nope")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error, reg::kNotFound) << c.what << ": " << c.error.Text();
    EXPECT_TRUE(reg::IsNotFound(c.error)) << c.what;
  }
  // kNotFound compares equal to its message text.
  EXPECT_EQ(reg::kNotFound, "The system cannot find the file specified.");
}

// A read handle may read, list and open, but may not set, delete or create. A write handle may set
// values, but may not read or list.
TEST_F(RegistryTest, RightsOfTheHandleAreEnforced) {
  Create("SOFTWARE\\rights\\child");
  auto read = reg::OpenKey(Hive::CurrentUser, "SOFTWARE\\rights", reg::kKeyRead);
  auto write = reg::OpenKey(Hive::CurrentUser, "SOFTWARE\\rights", reg::kKeyWrite);
  ASSERT_TRUE(read && write);
  EXPECT_EQ(read.value.SetDword("x", 1), reg::kAccessDenied);
  EXPECT_EQ(read.value.DeleteValue("x"), reg::kAccessDenied);
  EXPECT_EQ(reg::CreateKey(read.value, "new", reg::kKeyAll).error, reg::kAccessDenied);
  // A create through a read handle still succeeds when the subkey already exists, because nothing
  // new is made.
  EXPECT_TRUE(reg::CreateKey(read.value, "child", reg::kKeyAll)) << "opening an existing key needs no create right";
  EXPECT_FALSE(write.value.SetDword("x", 1));
  EXPECT_EQ(write.value.GetValue("x").error, reg::kAccessDenied);
  EXPECT_EQ(write.value.SubKeyNames().error, reg::kAccessDenied);
  // A key with subkeys is not deleted.
  EXPECT_EQ(reg::DeleteKey(reg::RootKey(Hive::CurrentUser), "SOFTWARE\\rights"), reg::kAccessDenied);
}

// Deleting a key, even when it is named in another case, makes its open handles report kKeyDeleted
// for both reads and writes. A key made later at the same path is a new, empty key that the old
// handle never reaches.
TEST_F(RegistryTest, DeletedKeyTakesItsValuesAndItsHandlesFail) {
  reg::Key parent = Create("SOFTWARE\\del");
  reg::Key child = Create("SOFTWARE\\del\\child");
  ASSERT_FALSE(child.SetString("v", "x"));
  ASSERT_FALSE(reg::DeleteKey(parent, "CHILD"));
  EXPECT_EQ(child.GetValue("v").error, reg::kKeyDeleted);
  EXPECT_EQ(child.SetDword("v", 1), reg::kKeyDeleted);
  reg::Key recreated = Create("SOFTWARE\\del\\child");
  EXPECT_TRUE(recreated.ValueNames().value.empty());
  EXPECT_EQ(child.GetValue("v").error, reg::kKeyDeleted) << "the old handle never reaches the new key";
  ASSERT_FALSE(recreated.SetDword("d", 1));
  // Deleting the value under a differently cased name removes it, and reading it afterwards
  // reports not found.
  ASSERT_FALSE(recreated.DeleteValue("D"));
  EXPECT_TRUE(reg::IsNotFound(recreated.GetValue("d").error));
}

// A handle closed twice and a default-constructed handle behave the same. The second Close is
// accepted, and every call on either handle reports kInvalidHandle.
TEST_F(RegistryTest, ClosedAndEmptyHandlesFailCleanly) {
  reg::Key k = Create("SOFTWARE\\closed");
  k.Close();
  k.Close();
  reg::Key empty;
  for (reg::Key* h : {&k, &empty}) {
    EXPECT_FALSE(h->IsOpen());
    EXPECT_EQ(h->GetValue("x").error, reg::kInvalidHandle);
    EXPECT_EQ(h->SetDword("x", 1), reg::kInvalidHandle);
    EXPECT_EQ(h->SubKeyNames().error, reg::kInvalidHandle);
    EXPECT_EQ(reg::OpenKey(*h, "x", reg::kKeyRead).error, reg::kInvalidHandle);
    EXPECT_EQ(reg::CreateKey(*h, "x", reg::kKeyRead).error, reg::kInvalidHandle);
    EXPECT_EQ(reg::DeleteKey(*h, "x"), reg::kInvalidHandle);
  }
}

// Every case must be refused with kInvalidParameter: malformed UTF-8 (invalid, overlong,
// surrogate, cut short), a 256-byte component, an empty or leading component, NUL in a name or
// text, data one byte over kMaxDataSize, and an empty path given to DeleteKey.
TEST_F(RegistryTest, BadInputsAreRefused) {
  reg::Key k = Create("SOFTWARE\\bad");
  const std::string bad_utf8 = "a\xC3(b";
  const std::string long_name(256, 'n');
  const std::string huge(reg::kMaxDataSize + 1, 'x');
  struct Case {
    const char* what;
    mirlot::Error error;
  } cases[] = {
      {"invalid UTF-8 key", reg::CreateKey(k, bad_utf8, reg::kKeyAll).error},
      {"overlong UTF-8 key", reg::CreateKey(k, "\xC0\xAF", reg::kKeyAll).error},
      {"surrogate in key", reg::CreateKey(k, "\xED\xA0\x80", reg::kKeyAll).error},
      {"truncated UTF-8 at end", reg::CreateKey(k, "x\xE2\x82", reg::kKeyAll).error},
      {"key name of 256 bytes", reg::CreateKey(k, long_name, reg::kKeyAll).error},
      {"empty name inside path", reg::CreateKey(k, "a\\\\b", reg::kKeyAll).error},
      {"leading separator", reg::OpenKey(k, "\\a", reg::kKeyAll).error},
      {"NUL in key", reg::CreateKey(k, std::string("a\0b", 3), reg::kKeyAll).error},
      {"invalid UTF-8 value name", k.SetDword(bad_utf8, 1)},
      {"invalid UTF-8 text", k.SetString("v", bad_utf8)},
      {"NUL in text", k.SetString("v", std::string("a\0b", 3))},
      {"NUL in a multi-string element", k.SetStrings("v", {"a", std::string("\0", 1)})},
      {"data above the limit", k.SetBinary("v", huge)},
      {"delete the key itself", reg::DeleteKey(k, "")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, reg::kInvalidParameter) << c.what << ": " << c.error.Text();
  // None of the refused calls left anything in the key.
  EXPECT_TRUE(k.ValueNames().value.empty());
  EXPECT_TRUE(k.SubKeyNames().value.empty());
  // The boundary case: a 255-byte component is accepted, and a single trailing separator is
  // allowed, unlike an empty component inside the path.
  EXPECT_TRUE(reg::CreateKey(k, std::string(255, 'n') + "\\", reg::kKeyAll)) << "255 bytes and a trailing separator";
}

// The user store sits under XDG_CONFIG_HOME/MIRLOT, while LocalMachine and ClassesRoot both use
// the file that MIRLOT_MACHINE_REGISTRY names. Without that variable, and when
// /etc/mirlot/registry.db is absent, the machine store falls back to MIRLOT/machine.db in the
// config folder. The variable is set again at once for the rest of the test.
TEST_F(RegistryTest, MachineHivesShareTheirFileApartFromTheUser) {
  EXPECT_EQ(reg::StorePath(Hive::CurrentUser), (dir_.path() / "MIRLOT" / "registry.db").string());
  EXPECT_EQ(reg::StorePath(Hive::LocalMachine), (dir_.path() / "machine.db").string());
  EXPECT_EQ(reg::StorePath(Hive::ClassesRoot), (dir_.path() / "machine.db").string());
  ::unsetenv("MIRLOT_MACHINE_REGISTRY");
  if (!fs::exists("/etc/mirlot/registry.db")) {
    EXPECT_EQ(reg::StorePath(Hive::LocalMachine), (dir_.path() / "MIRLOT" / "machine.db").string());
  }
  ::setenv("MIRLOT_MACHINE_REGISTRY", (dir_.path() / "machine.db").c_str(), 1);

  // The two machine hives share one file but not one tree. A key made under one hive is not found
  // under the other hive, nor under the current user.
  ASSERT_TRUE(reg::CreateKey(Hive::LocalMachine, "software\\asio\\X", reg::kKeyAll));
  ASSERT_TRUE(reg::CreateKey(Hive::ClassesRoot, "clsid\\{1}", reg::kKeyAll));
  EXPECT_TRUE(reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\ASIO\\x", reg::kKeyRead));
  EXPECT_TRUE(reg::IsNotFound(reg::OpenKey(Hive::LocalMachine, "clsid", reg::kKeyRead).error));
  EXPECT_TRUE(reg::IsNotFound(reg::OpenKey(Hive::CurrentUser, "software\\asio", reg::kKeyRead).error));
  // The user store file is created readable and writable by its owner only.
  EXPECT_EQ(fs::status(dir_.path() / "MIRLOT" / "registry.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// One process, several threads, each with its own handles on the same store.
TEST_F(RegistryTest, ThreadsShareAStore) {
  // Four threads each write 200 values into their own subkey and open the shared parent between
  // writes, so handles and writes interleave on one store.
  constexpr int kThreads = 4, kWrites = 200;
  std::vector<std::future<void>> workers;
  for (int t = 0; t < kThreads; ++t) {
    // An ASSERT inside the lambda only returns from the lambda, but the failure is still recorded
    // for the test.
    workers.push_back(std::async(std::launch::async, [t] {
      auto key = reg::CreateKey(Hive::CurrentUser, mirlot::Format("SOFTWARE\\threads\\%d", t), reg::kKeyAll);
      ASSERT_TRUE(key) << key.error.Text();
      for (int i = 0; i < kWrites; ++i) {
        ASSERT_FALSE(key.value.key.SetDword(mirlot::Format("v%d", i), i));
        auto parent = reg::OpenKey(Hive::CurrentUser, "SOFTWARE\\threads", reg::kKeyRead);
        ASSERT_TRUE(parent);
        EXPECT_GE(parent.value.SubKeyNames().value.size(), 1u);
      }
    }));
  }
  // get() waits for every worker, and passes on any exception, before the counts are checked.
  for (auto& w : workers) w.get();
  for (int t = 0; t < kThreads; ++t) {
    auto key = reg::OpenKey(Hive::CurrentUser, mirlot::Format("SOFTWARE\\threads\\%d", t), reg::kKeyRead);
    ASSERT_TRUE(key);
    // All 200 values must be present in each thread's key, so none were lost to concurrent writes.
    EXPECT_EQ(key.value.ValueNames().value.size(), static_cast<size_t>(kWrites));
  }
}

// A damaged or foreign file is kept under another name, one ERROR line names both
// paths, and the program goes on with a fresh, working store.
TEST_F(RegistryTest, DamagedStoreIsKeptAsideAndReplacedByAFreshOne) {
  // Where the children's current-user store lives, given Env().
  const auto user_db = dir_.path() / "MIRLOT" / "registry.db";

  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"text file", "this is not a database\n"},
      {"truncated store", ""},  // filled below from a real store cut in half
      {"SQLite file of another program", ""},  // a real store with another application id
      {"garbage after a valid header", std::string("SQLite format 3\0", 16) + std::string(4080, '\x5A')},
  };
  {
    // A real store cut in half; enough writes that the log was folded into the file.
    // The log is folded in after enough pages; a slow (sanitizer) run needs more rounds.
    for (int round = 0; round < 20 && (!fs::exists(user_db) || fs::file_size(user_db) < 16384); ++round) {
      // Each round runs a writer child for half a second with a prefix of its own. Rounds go on
      // until the file holds at least 16384 bytes, for at most 20 rounds.
      auto r = RunProcess({Child(), "writer", "0.5", "T" + std::to_string(round)}, Env());
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    ASSERT_GE(fs::file_size(user_db), 16384u);
    std::string whole = mirlot::test::ReadFile(user_db);
    fs::remove(user_db);
    // The write-ahead log and shared-memory files are removed as well, so the next open sees only
    // the content planted in the main file.
    for (const char* s : {"-wal", "-shm"}) fs::remove(user_db.string() + s);
    ASSERT_FALSE(whole.empty());
    // Half of a real store: a valid header over pages that are missing.
    cases[1].content = whole.substr(0, whole.size() / 2);
    cases[2].content = whole;
    // The four bytes at offset 68 are SQLite's application id. Zeroing them keeps a valid database
    // that no longer claims this program as its owner.
    cases[2].content.replace(68, 4, std::string(4, '\0'));
  }
  // For each case, the test plants the content and lets a child open the store. It then expects
  // exactly one registry.db.corrupt-* file holding the planted bytes, a single ERROR line naming
  // both paths, and a clean second start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(user_db.parent_path());
    std::ofstream(user_db, std::ios::binary) << c.content;
    auto r = RunProcess({Child(), "open"}, Env());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(user_db.parent_path())) {
      if (e.path().filename().string().starts_with("registry.db.corrupt-")) aside.push_back(e.path());
    }
    // Exactly one, because each case removes its set-aside file at the end.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(mirlot::test::ReadFile(aside[0]), c.content) << "kept byte for byte";
    EXPECT_NE(r.err.find("ERROR"), std::string::npos) << r.err;
    // find and rfind landing at the same position means ERROR appears only once.
    EXPECT_EQ(r.err.find("ERROR"), r.err.rfind("ERROR")) << "one ERROR line: " << r.err;
    EXPECT_NE(r.err.find(user_db.string()), std::string::npos);
    EXPECT_NE(r.err.find(aside[0].string()), std::string::npos);
    // The fresh store works and the next start finds nothing wrong.
    auto again = RunProcess({Child(), "open"}, Env());
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err, "");
    // Cleanup, so the next case starts with no store, no log files and no set-aside file.
    fs::remove(aside[0]);
    fs::remove(user_db);
    for (const char* s : {"-wal", "-shm"}) fs::remove(user_db.string() + s);
  }
}

// The reliability figures. Short by default; MIRLOT_RELIABILITY_FULL=1 runs the full
// ones (20 kills during 10,000 writes, two writers for 10 s).
bool Full() { return std::getenv("MIRLOT_RELIABILITY_FULL") != nullptr; }

// Each round starts a child that writes and is killed with SIGKILL. The child gets a number from a
// fixed-seed generator, so runs repeat. A verify child must then find every value whole and prints
// how many it checked.
TEST_F(RegistryTest, KilledWriterNeverLeavesATornValue) {
  const int kills = Full() ? 20 : 3;
  const char* writes = Full() ? "10000" : "2000";
  std::mt19937 rng(12345);
  long last_checked = 0;
  for (int n = 0; n < kills; ++n) {
    auto k = RunProcess({Child(), "kill", std::to_string(rng()), writes}, Env());
    // RunProcess reports a death by signal as exit code -1.
    EXPECT_EQ(k.exit_code, -1) << "killed by SIGKILL: " << k.err;
    auto v = RunProcess({Child(), "verify"}, Env());
    ASSERT_EQ(v.exit_code, 0) << "after kill " << n << ": " << v.out << v.err;
    // Only the last count is kept. It must be positive, which proves that verify actually checked
    // values.
    last_checked = std::atol(v.out.c_str());
  }
  EXPECT_GT(last_checked, 0);
  std::printf("kills: %d, values checked after the last kill: %ld\n", kills, last_checked);
}

// Two writer children, A and B, run at the same time on one store and each prints how many writes
// it made. Every write is then looked up in this process through the value names.
TEST_F(RegistryTest, TwoProcessesWriteConcurrentlyWithoutLoss) {
  const std::string seconds = Full() ? "10" : "2";
  auto a = std::async(std::launch::async, [&] { return RunProcess({Child(), "writer", seconds, "A"}, Env()); });
  auto b = std::async(std::launch::async, [&] { return RunProcess({Child(), "writer", seconds, "B"}, Env()); });
  const auto ra = a.get(), rb = b.get();
  ASSERT_EQ(ra.exit_code, 0) << ra.err;
  ASSERT_EQ(rb.exit_code, 0) << rb.err;
  for (const auto& [name, out] : {std::pair{"A", ra.out}, std::pair{"B", rb.out}}) {
    const long count = std::atol(out.c_str());
    ASSERT_GT(count, 0);
    long found = 0;
    // Writes are grouped 100 to a key, so a count of 250 means reading keys 0, 1 and 2.
    for (long key = 0; key <= (count - 1) / 100; ++key) {
      auto k = reg::OpenKey(Hive::CurrentUser, mirlot::Format("SOFTWARE\\%s\\%d", name, key), reg::kKeyRead);
      ASSERT_TRUE(k) << k.error.Text();
      for (const auto& v : k.value.ValueNames().value) {
        // Value names are "v" followed by a number. Skipping the first character gives the number
        // the value must hold.
        EXPECT_EQ(k.value.GetInteger(v).value, std::strtoull(v.c_str() + 1, nullptr, 10));
        ++found;
      }
    }
    // found equals count only if every write of this writer is present and none is extra.
    EXPECT_EQ(found, count) << name;
    std::printf("writer %s: %ld writes in %s s, all read back\n", name, count, seconds.c_str());
  }
}

}  // namespace
