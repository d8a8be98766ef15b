/*
 * Checks the bridge between a host PresetManager and the C-style preset callback table the fake
 * "complete" library records. Bridge loads that library, creates its parameters and fetches the
 * table through a hook, so each test first registers a MemoryPresets with SetPresetManager and
 * then calls the table's function pointers directly with UTF-16 names. The host manager sees UTF-8
 * names. Callbacks answer 0 or -1, reads give null when nothing is found, lists end with a null
 * entry, and anything the table returns goes back through its own list_free or string_free.
 */
#include "library/preset.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/instance.h"
#include "library/library.h"
#include "tests/fakes/fakes.h"

namespace mirlot::library {
namespace {

// Presets in memory; the library may call from several threads.
class MemoryPresets : public PresetManager {
 public:
  bool Exists(const std::string& name) override {
    std::lock_guard lock(mu_);
    return presets_.count(name) != 0;
  }
  std::vector<std::string> GetAll() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, content] : presets_) names.push_back(name);
    return names;
  }
  Result<std::string> Read(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = presets_.find(name);
    if (it == presets_.end()) return Error("not found");
    return it->second;
  }
  Error Remove(const std::string& name) override {
    std::lock_guard lock(mu_);
    // erase returns the number of removed keys, so a second Remove of the same name reports "not
    // found".
    return presets_.erase(name) ? Error() : Error("not found");
  }
  Error Rename(const std::string& old_name, const std::string& new_name) override {
    std::lock_guard lock(mu_);
    auto it = presets_.find(old_name);
    // Refuses both a missing source and an existing target, so a rename never overwrites another
    // preset; the copy is made before the old key is erased.
    if (it == presets_.end() || presets_.count(new_name)) return Error("cannot rename");
    presets_[new_name] = it->second;
    presets_.erase(old_name);
    return {};
  }
  Error Write(const std::string& name, const std::string& content) override {
    std::lock_guard lock(mu_);
    presets_[name] = content;
    return {};
  }

 private:
  // Guards presets_ in every override, because CallbacksFromSeveralThreads drives the callbacks
  // from four threads at once.
  std::mutex mu_;
  // A std::map, so GetAll returns the names in sorted order.
  std::map<std::string, std::string> presets_;
};

// The library's side of the bridge: the callbacks the fake received.
struct Bridge {
  Bridge() {
    auto loaded = Load(LibraryConfig{"Torvin.QZ", test::FakeLibrary("complete"), "torvin_", "torvin"});
    EXPECT_TRUE(loaded);
    lib = loaded.value;
    auto p = lib->NewParameters();
    EXPECT_TRUE(p);
    params = std::move(p.value);
  }
  // Looks up fake_PresetTable in the loaded library file and calls it with the native parameters
  // handle, so the result reflects whatever manager was registered last.
  const test::FakePresetTable& Table() const {
    return *test::FakeHook<test::FakePresetTableFn>(lib->GetLibraryPath(), "fake_PresetTable")(params->Native());
  }
  std::vector<std::u16string> List() const {
    const auto& t = Table();
    std::vector<std::u16string> names;
    char16_t** list = t.list(t.context);
    EXPECT_NE(list, nullptr);
    // Walks up to the terminating null entry; the p check keeps a null list from being read.
    for (char16_t** p = list; p && *p; ++p) names.emplace_back(*p);
    t.list_free(list);
    return names;
  }
  std::string Read(const std::u16string& name, bool* found) const {
    const auto& t = Table();
    // A null pointer means not found; it is kept apart from an empty text through *found, and out
    // stays empty in that case.
    char* text = t.read(name.c_str(), t.context);
    *found = text != nullptr;
    std::string out = text ? text : "";
    t.string_free(text);
    return out;
  }

  std::shared_ptr<ProcessLibrary> lib;
  std::unique_ptr<ProcessParameters> params;
};

const std::u16string kName = u"Café ☕ 日本";
const std::u16string kRenamed = u"Ünïcödé 𝄞 preset";

TEST(PresetBridge, RoundTripWithNonAsciiNames) {
  Bridge b;
  auto presets = std::make_shared<MemoryPresets>();
  // The second argument shows up as the table's flag: true gives 1 here, false gives 0 in
  // EmptyListHoldsOnlyTheNullEntry.
  ASSERT_TRUE(b.params->SetPresetManager(presets, true).Ok());
  const auto& t = b.Table();
  EXPECT_EQ(t.flag, 1);
  ASSERT_NE(t.context, nullptr);

  EXPECT_EQ(t.write(kName.c_str(), "{\"gain\":\"☕\"}", t.context), 0);
  EXPECT_TRUE(presets->Exists("Café ☕ 日本"));  // UTF-8 on the host's side
  EXPECT_EQ(t.exists(kName.c_str(), t.context), 0);
  // exists answers 0 for a known name and -1 for an unknown one, unlike a boolean.
  EXPECT_EQ(t.exists(u"missing", t.context), -1);
  EXPECT_EQ(b.List(), std::vector<std::u16string>{kName});
  bool found = false;
  EXPECT_EQ(b.Read(kName, &found), "{\"gain\":\"☕\"}");
  EXPECT_TRUE(found);

  EXPECT_EQ(t.rename(kName.c_str(), kRenamed.c_str(), t.context), 0);
  EXPECT_EQ(b.List(), std::vector<std::u16string>{kRenamed});
  // The old name is gone after the first rename, so repeating it fails with -1.
  EXPECT_EQ(t.rename(kName.c_str(), kRenamed.c_str(), t.context), -1);
  EXPECT_EQ(t.remove(kRenamed.c_str(), t.context), 0);
  EXPECT_EQ(t.remove(kRenamed.c_str(), t.context), -1);
}

TEST(PresetBridge, EmptyListHoldsOnlyTheNullEntry) {
  Bridge b;
  ASSERT_TRUE(b.params->SetPresetManager(std::make_shared<MemoryPresets>(), false).Ok());
  const auto& t = b.Table();
  EXPECT_EQ(t.flag, 0);
  char16_t** list = t.list(t.context);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], nullptr);
  t.list_free(list);
}

TEST(PresetBridge, ReadFailureIsNullNotEmpty) {
  Bridge b;
  auto presets = std::make_shared<MemoryPresets>();
  // Stores an empty preset, so the test can tell an empty content ("" with found set) from a
  // missing one (null).
  ASSERT_TRUE(presets->Write("empty", "").Ok());
  ASSERT_TRUE(b.params->SetPresetManager(presets, true).Ok());
  bool found = true;
  b.Read(u"nothing here", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(b.Read(u"empty", &found), "");
  EXPECT_TRUE(found);
}

TEST(PresetBridge, RegistrationEndsWithTheParametersOrAReplacement) {
  Bridge b;
  auto first = std::make_shared<MemoryPresets>();
  auto second = std::make_shared<MemoryPresets>();
  ASSERT_TRUE(b.params->SetPresetManager(first, true).Ok());
  // Copied by value, so the replaced table's context and function pointers stay usable after the
  // second registration.
  const test::FakePresetTable old_table = b.Table();
  ASSERT_TRUE(b.params->SetPresetManager(second, true).Ok());
  const test::FakePresetTable new_table = b.Table();
  EXPECT_NE(old_table.context, new_table.context);
  // The replaced handle no longer reaches any manager.
  EXPECT_EQ(old_table.write(u"a", "x", old_table.context), -1);
  EXPECT_EQ(new_table.write(u"a", "x", new_table.context), 0);
  EXPECT_FALSE(first->Exists("a"));
  EXPECT_TRUE(second->Exists("a"));

  // Closing the parameters ends the registration: read then gives null, write -1, and list null,
  // unlike the non-null one-entry list of an empty manager.
  b.params->Close();
  EXPECT_EQ(new_table.read(u"a", new_table.context), nullptr);
  EXPECT_EQ(new_table.write(u"a", "y", new_table.context), -1);
  EXPECT_EQ(new_table.list(new_table.context), nullptr);
}

TEST(PresetBridge, CallbacksFromSeveralThreads) {
  Bridge b;
  auto presets = std::make_shared<MemoryPresets>();
  ASSERT_TRUE(b.params->SetPresetManager(presets, true).Ok());
  const test::FakePresetTable t = b.Table();
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&t, n] {
      // Appends one digit, 0 to 3, so each thread owns one name and the map ends with exactly four
      // presets.
      const std::u16string name = u"preset ☕ " + std::u16string(1, static_cast<char16_t>(u'0' + n));
      for (int i = 0; i < 100; ++i) {
        t.write(name.c_str(), "data", t.context);
        t.list_free(t.list(t.context));
        char* text = t.read(name.c_str(), t.context);
        t.string_free(text);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(presets->GetAll().size(), 4u);
}

struct Utf8Case {
  std::string utf8;
  std::u16string utf16;
};

// Valid texts must survive both directions unchanged. In the malformed table each offending byte
// becomes one replacement character, for example three for the three-byte encoded surrogate, so
// those cases are checked only towards UTF-16.
TEST(PresetBridge, Utf8AndUtf16Conversions) {
  const Utf8Case valid[] = {
      {"", u""}, {"plain", u"plain"}, {"Café ☕ 日本", u"Café ☕ 日本"}, {"𝄞 and 😀", u"𝄞 and 😀"},  // surrogate pairs
  };
  for (const auto& c : valid) {
    EXPECT_EQ(ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
  const Utf8Case malformed[] = {
      {"a\xff"
       "b",
       u"a\uFFFDb"},                            // invalid byte
      {"\xc3", u"\uFFFD"},                      // truncated sequence
      {"\xc0\xaf", u"\uFFFD\uFFFD"},            // overlong "/"
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
  };
  for (const auto& c : malformed) EXPECT_EQ(ToUtf16(c.utf8), c.utf16);
  EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");  // lone surrogate
}

}  // namespace
}  // namespace mirlot::library
