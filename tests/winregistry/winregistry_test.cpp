/*
 * Checks how winregistry maps C++ records to registry keys and values and back again. Each record
 * type lists its fields in a static RegistryRecord() table of Field and Embedded descriptors,
 * giving stored names and option strings. wr::Save writes a record under a subkey of the fixture's
 * root key, and wr::Load fills a caller's record from it. Most tests save Filled(), a record with
 * every supported field kind set, and then read it back, inspect the stored values directly, or
 * damage them and compare the exact error text Load returns. The per-type text codecs and
 * recurseDeleteKey are also tested directly.
 */
#include "winregistry/winregistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "common/format.h"

#include "crypto/crypto.h"
#include "tests/support/support.h"

namespace reg = mirlot::platform::registry;
namespace wr = mirlot::winregistry;
using mirlot::Error;
using mirlot::Result;

namespace {

// An identifier with a text form, failing like an identifier decoder does.
struct Id {
  // The type name that appears in error texts, as in "of type []Id".
  static constexpr std::string_view kTypeName = "Id";
  std::string hex;
  // Fails only for the text "unencodable"; stringmarshal then yields an empty string rather than
  // the error.
  Result<std::string> MarshalText() const {
    if (hex == "unencodable") return Error("cannot encode");
    return hex;
  }
  // Any 4-character text other than "bad!" is stored as it is. Any other length gives an error
  // that reports the length.
  Error UnmarshalText(std::string_view s) {
    if (s.size() != 4) return Error(mirlot::Format("invalid UUID length: %d", s.size()));
    if (s == "bad!") return Error("invalid UUID format");
    hex = std::string(s);
    return {};
  }
  bool operator==(const Id&) const = default;
  bool operator<(const Id& o) const { return hex < o.hex; }
};

struct Inner {
  int32_t A = 0;
  std::string B;
  bool operator==(const Inner&) const = default;
  // Function-local statics, so the descriptor table and the returned reference stay valid for the
  // whole program.
  static const wr::RecordDesc& RegistryRecord() {
    static const wr::FieldDesc fields[] = {wr::Field<&Inner::A>("A"), wr::Field<&Inner::B>("B")};
    static const wr::RecordDesc d{"Inner", fields};
    return d;
  }
};

// Embedded into All, so its Shared value is stored in All's own key, not in a subkey.
struct Base {
  uint16_t Shared = 0;
  bool operator==(const Base&) const = default;
  static const wr::RecordDesc& RegistryRecord() {
    static const wr::FieldDesc fields[] = {wr::Field<&Base::Shared>("Shared")};
    static const wr::RecordDesc d{"Base", fields};
    return d;
  }
};

// One field of every kind the codec handles: scalars, text, a text-form identifier, nested and
// flattened records, lists, fixed arrays, maps and optionals.
struct All {
  Base base;  // embedded
  bool Flag = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  long Native = 0;
  uint8_t U8 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Text;
  mirlot::crypto::PasswordEncrypted Secret;
  Id Ident;
  Inner Nested;
  Inner Flat;
  std::vector<Inner> Items;
  std::array<Inner, 2> Pair;
  std::vector<std::string> Names;
  std::vector<int16_t> Numbers;
  std::vector<Id> Ids;
  std::map<std::string, Inner> ByName;
  std::map<int, std::optional<Inner>> ByNumber;
  std::optional<int32_t> MaybeInt;
  std::optional<Inner> MaybeInner;
  std::string Renamed;
  std::string Skipped;
  std::string hidden;
  std::string Empty;

  bool operator==(const All&) const = default;
  static const wr::RecordDesc& RegistryRecord() {
    // Option strings as the round-trip test confirms them. ",embed" stores fields in the record's
    // own key. "OtherName,omitempty" stores the value under OtherName and leaves it out when
    // empty. "-" never stores the field, and neither does a false third argument. ",omitempty"
    // leaves an empty value out.
    static const wr::FieldDesc fields[] = {
        wr::Embedded<&All::base>(",embed"),
        wr::Field<&All::Flag>("Flag"),
        wr::Field<&All::I8>("I8"),
        wr::Field<&All::I16>("I16"),
        wr::Field<&All::I32>("I32"),
        wr::Field<&All::I64>("I64"),
        wr::Field<&All::Native>("Native"),
        wr::Field<&All::U8>("U8"),
        wr::Field<&All::U32>("U32"),
        wr::Field<&All::U64>("U64"),
        wr::Field<&All::F32>("F32"),
        wr::Field<&All::F64>("F64"),
        wr::Field<&All::Text>("Text"),
        wr::Field<&All::Secret>("Secret"),
        wr::Field<&All::Ident>("Ident"),
        wr::Field<&All::Nested>("Nested"),
        wr::Field<&All::Flat>("Flat", ",embed"),
        wr::Field<&All::Items>("Items"),
        wr::Field<&All::Pair>("Pair"),
        wr::Field<&All::Names>("Names"),
        wr::Field<&All::Numbers>("Numbers"),
        wr::Field<&All::Ids>("Ids"),
        wr::Field<&All::ByName>("ByName"),
        wr::Field<&All::ByNumber>("ByNumber"),
        wr::Field<&All::MaybeInt>("MaybeInt"),
        wr::Field<&All::MaybeInner>("MaybeInner"),
        wr::Field<&All::Renamed>("Renamed", "OtherName,omitempty"),
        wr::Field<&All::Skipped>("Skipped", "-"),
        wr::Field<&All::hidden>("hidden", "", false),
        wr::Field<&All::Empty>("Empty", ",omitempty"),
    };
    // "All" is the record name used in error texts such as "struct field All.Flag".
    static const wr::RecordDesc d{"All", fields};
    return d;
  }
};

class WinRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    auto c = reg::CreateKey(reg::Hive::CurrentUser, "SOFTWARE\\MIRLOT\\test", reg::kKeyAll);
    ASSERT_TRUE(c) << c.error.Text();
    root_ = std::move(c.value.key);
  }
  // Takes .value without checking the result, so the subkey must already exist.
  reg::Key Sub(const std::string& path) { return std::move(reg::OpenKey(root_, path, reg::kKeyAll).value); }

  mirlot::test::TempDir dir_;
  reg::Key root_;
};

// Every field gets a non-default value, including extremes such as U8 255, U32 and U64 all ones,
// and Native beyond 32 bits. Names holds an empty element, and Skipped and hidden are set so the
// test can show they are not stored. Empty stays empty for omitempty.
All Filled() {
  All a;
  a.base.Shared = 7;
  a.Flag = true;
  a.I8 = -1;
  a.I16 = -300;
  a.I32 = -70000;
  a.I64 = -(int64_t(1) << 40);
  a.Native = 1234567890123;
  a.U8 = 255;
  a.U32 = 0xFFFFFFFF;
  a.U64 = ~uint64_t(0);
  a.F32 = 0.1f;
  a.F64 = 0.1;
  a.Text = "t\xC3\xA9xt";
  a.Secret.text = "c2VjcmV0";
  a.Ident.hex = "ab12";
  a.Nested = {1, "n"};
  a.Flat = {2, "f"};
  a.Items = {{1, "a"}, {2, "b"}, {3, "c"}};
  a.Pair = {Inner{4, "x"}, Inner{5, "y"}};
  a.Names = {"one", "", "three"};
  a.Numbers = {-1, 0, 32767};
  a.Ids = {Id{"aaaa"}, Id{"bbbb"}};
  a.ByName = {{"k1", {1, "v1"}}, {"k2", {2, "v2"}}};
  a.ByNumber = {{3, Inner{3, "three"}}};
  a.MaybeInt = 42;
  a.MaybeInner = Inner{9, "nine"};
  a.Renamed = "r";
  a.Skipped = "never stored";
  a.hidden = "private";
  return a;
}

TEST_F(WinRegistryTest, EveryKindRoundTripsThroughTheStore) {
  All saved = Filled();
  ASSERT_FALSE(wr::Save(root_, "all", saved));
  All loaded;
  ASSERT_FALSE(wr::Load(root_, "all", &loaded));
  // Skipped and hidden are never stored, so the loaded record keeps them empty. They are cleared
  // in the saved copy so the rest can be compared whole.
  saved.Skipped.clear();
  saved.hidden.clear();
  EXPECT_TRUE(loaded == saved);
  // F32 is stored as the text of its double widening, yet reads back exactly as 0.1f.
  EXPECT_EQ(loaded.F32, 0.1f);
  EXPECT_EQ(loaded.Items, saved.Items);
  EXPECT_EQ(loaded.ByName, saved.ByName);
  EXPECT_EQ(loaded.Names, saved.Names);

  // The stored form, value by value.
  reg::Key k = Sub("all");
  reg::ValueType t{};
  // A bool is stored as a Dword holding 1.
  EXPECT_EQ(k.GetInteger("Flag", &t).value, 1u);
  EXPECT_EQ(t, reg::ValueType::Dword);
  EXPECT_EQ(k.GetInteger("I8", &t).value, 0xFFFFFFFFu) << "low 32 bits of -1";
  EXPECT_EQ(t, reg::ValueType::Dword);
  // A 64-bit signed value is stored as a Qword holding its two's-complement bits.
  EXPECT_EQ(k.GetInteger("I64", &t).value, static_cast<uint64_t>(-(int64_t(1) << 40)));
  EXPECT_EQ(t, reg::ValueType::Qword);
  EXPECT_EQ(k.GetInteger("Native", &t).value, 1234567890123u);
  EXPECT_EQ(t, reg::ValueType::Qword);
  // Floating-point fields are stored as strings, not as integers.
  EXPECT_EQ(k.GetString("F64").value, "0.1");
  EXPECT_EQ(k.GetString("F32").value, "0.10000000149011612") << "the exact 64-bit widening, shortest";
  EXPECT_EQ(k.GetString("Secret").value, "c2VjcmV0");
  EXPECT_EQ(k.GetString("Ident").value, "ab12");
  EXPECT_EQ(k.GetInteger("Shared").value, 7u) << "embedded record in the same key";
  EXPECT_EQ(k.GetString("B").value, "f") << "embed option: same key";
  EXPECT_EQ(Sub("all\\Nested").GetString("B").value, "n");
  // A list of records becomes a subkey with a Dword "Count" and one subkey per element named by
  // its index. Element 2 of {a, b, c} holds "c".
  EXPECT_EQ(Sub("all\\Items").GetInteger("Count", &t).value, 3u);
  EXPECT_EQ(t, reg::ValueType::Dword);
  EXPECT_EQ(Sub("all\\Items\\2").GetString("B").value, "c");
  // A list of strings is one multi-string value, and its empty middle element survives.
  EXPECT_EQ(k.GetStrings("Names").value, (std::vector<std::string>{"one", "", "three"}));
  // A list of integers is also a multi-string, with each element as decimal text.
  EXPECT_EQ(k.GetStrings("Numbers").value, (std::vector<std::string>{"-1", "0", "32767"}));
  // A map becomes a subkey with one subkey per map key; an integer key is written in decimal, as
  // "3" shows.
  EXPECT_EQ(Sub("all\\ByName").SubKeyNames().value, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(Sub("all\\ByNumber\\3").GetString("B").value, "three");
  EXPECT_EQ(k.GetString("OtherName").value, "r");
  // None of these names is stored: "-" (Skipped), an unexported field (hidden), an empty omitempty
  // field (Empty), and the field name of a renamed field (Renamed).
  for (const char* absent : {"Skipped", "hidden", "Empty", "Renamed"}) {
    EXPECT_TRUE(reg::IsNotFound(k.GetValue(absent).error)) << absent;
  }
}

TEST_F(WinRegistryTest, AbsentValuesKeepTheCallersDefaults) {
  reg::Key k = reg::CreateKey(root_, "partial", reg::kKeyAll).value.key;
  ASSERT_FALSE(k.SetDword("I32", 5));
  ASSERT_FALSE(k.SetStrings("Ids", {}));  // a list of text-form elements must be there
  All a = Filled();
  // The key holds only I32 and an empty Ids. Every other field of the caller's record must keep
  // the value Filled() gave it.
  ASSERT_FALSE(wr::Load(root_, "partial", &a));
  EXPECT_EQ(a.I32, 5);
  EXPECT_EQ(a.Text, "t\xC3\xA9xt") << "absent: unchanged";
  EXPECT_EQ(a.Items.size(), 3u) << "absent list subkey: unchanged";
  EXPECT_EQ(a.ByName.size(), 2u) << "absent map subkey: unchanged";
  EXPECT_EQ(a.Names.size(), 3u) << "absent plain list: unchanged";
  EXPECT_EQ(a.Ident, Id{}) << "a text-form record absent is set to its zero value";
  // A missing key reports the registry's not-found and touches nothing.
  All b = Filled();
  // The missing key's not-found error comes back as it is, and the record compares equal to a
  // fresh Filled().
  EXPECT_EQ(wr::Load(root_, "absent", &b), reg::kNotFound);
  EXPECT_TRUE(b == Filled());
}

TEST_F(WinRegistryTest, BooleansReadAnyIntegerAndRefuseText) {
  reg::Key k = reg::CreateKey(root_, "b", reg::kKeyAll).value.key;
  // A Qword of 7 is read as true: a bool accepts any integer value.
  ASSERT_FALSE(k.SetQword("Flag", 7));
  // An empty Ids list is written because Load fails when a text-form list is absent (see the
  // wrong-type cases).
  ASSERT_FALSE(k.SetStrings("Ids", {}));
  All a;
  ASSERT_FALSE(wr::Load(root_, "b", &a));
  EXPECT_TRUE(a.Flag);
  ASSERT_FALSE(k.SetString("Flag", "1"));
  Error e = wr::Load(root_, "b", &a);
  EXPECT_EQ(e, "reg: cannot unmarshal bool into struct field All.Flag of type bool");
}

TEST_F(WinRegistryTest, WrongTypesAndBadTextsAbortWithTheirErrors) {
  struct Case {
    const char* what;
    std::function<void(reg::Key&)> write;
    std::string error;
  } cases[] = {
      {"text in an integer", [](reg::Key& k) { k.SetString("I16", "3"); },
       "reg: cannot unmarshal int into struct field All.I16 of type int16"},
      {"text in an unsigned", [](reg::Key& k) { k.SetString("U8", "3"); },
       "reg: cannot unmarshal uint into struct field All.U8 of type uint8"},
      {"integer in a float", [](reg::Key& k) { k.SetDword("F64", 1); },
       "reg: cannot unmarshal float into struct field All.F64 of type float64"},
      {"unparsable float", [](reg::Key& k) { k.SetString("F64", "1,5"); },
       "reg: cannot unmarshal float into struct field All.F64 of type float64"},
      {"integer in a string", [](reg::Key& k) { k.SetDword("Text", 1); },
       "reg: cannot unmarshal string into struct field All.Text of type string"},
      {"bad identifier", [](reg::Key& k) { k.SetString("Ident", "bad!"); }, "invalid UUID format"},
      {"list subkey that is a value", [](reg::Key& k) { k.SetStrings("Numbers", {"1", "x"}); },
       "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"list element out of range", [](reg::Key& k) { k.SetStrings("Numbers", {"40000"}); },
       "strconv.ParseInt: parsing \"40000\": value out of range"},
      {"text-form list absent", [](reg::Key& k) { k.DeleteValue("Ids"); },
       "reg: cannot unmarshal string into struct field All.Ids of type []Id"},
      {"map key that does not parse", [](reg::Key& k) { reg::CreateKey(k, "ByNumber\\x1", reg::kKeyAll); },
       "reg: cannot unmarshal x1 into struct field map[int32]*Inner.[key] of type int32"},
  };
  // Each case starts from a fresh save of Filled(), applies one change, compares the exact error
  // text, and deletes the key so the next case starts clean.
  for (const auto& c : cases) {
    ASSERT_FALSE(wr::Save(root_, "w", Filled()));
    reg::Key k = Sub("w");
    c.write(k);
    All a;
    // Load stops at the first value that fails and returns that value's error.
    EXPECT_EQ(wr::Load(root_, "w", &a).Text(), c.error) << c.what;
    ASSERT_FALSE(wr::recurseDeleteKey(root_, "w"));
  }
}

TEST_F(WinRegistryTest, ShorterListsRemoveStaleElements) {
  All a;
  a.Items = {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}};
  ASSERT_FALSE(wr::Save(root_, "l", a));
  // The extra subkey below element 4 means removing the stale element needs a recursive delete.
  ASSERT_TRUE(reg::CreateKey(root_, "l\\Items\\4\\below", reg::kKeyAll));
  a.Items.resize(3);
  a.ByName = {{"only", {}}};
  ASSERT_FALSE(wr::Save(root_, "l", a));
  // Saving 3 elements over 5 removes subkeys 3 and 4, with everything below them, and sets Count
  // to 3.
  EXPECT_EQ(Sub("l\\Items").SubKeyNames().value, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(Sub("l\\Items").GetInteger("Count").value, 3u);
  a.ByName = {{"other", {}}};
  ASSERT_FALSE(wr::Save(root_, "l", a));
  // Map keys missing from the new map have their subkeys removed.
  EXPECT_EQ(Sub("l\\ByName").SubKeyNames().value, (std::vector<std::string>{"other"}));
}

TEST_F(WinRegistryTest, DamagedListsKeepTheFieldOrTheirZeroElements) {
  All a;
  a.Items = {{1, "a"}, {2, "b"}};
  ASSERT_FALSE(wr::Save(root_, "d", a));
  reg::Key items = Sub("d\\Items");
  const std::vector<Inner> before = {{9, "keep"}};
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::vector<Inner> expect;
  } cases[] = {
      {"Count as REG_QWORD", [&] { items.SetQword("Count", 2); }, before},
      {"Count missing", [&] { items.DeleteValue("Count"); }, before},
      {"Count above 65536", [&] { items.SetDword("Count", 70000); }, before},
      {"element subkey missing", [&] { items.SetDword("Count", 3); }, {{1, "a"}, {2, "b"}, {}}},
      {"element that does not load", [&] { Sub("d\\Items\\1").SetString("A", "x"); }, {{1, "a"}, {}, {}}},
  };
  // Damage is not undone between cases, so it builds up. The last two cases rely on the Dword
  // Count of 3 set by the fourth: element 2 has no subkey and element 1 cannot load, and both come
  // back as zero elements while Load still succeeds. A Count that is a Qword, missing, or 70000
  // leaves the field exactly as the caller had it.
  for (const auto& c : cases) {
    c.damage();
    All b;
    b.Items = before;
    EXPECT_FALSE(wr::Load(root_, "d", &b)) << c.what;
    EXPECT_EQ(b.Items, c.expect) << c.what;
  }
}

TEST_F(WinRegistryTest, PointersAndNonRecords) {
  All a;
  // A record passed by value is refused.
  EXPECT_EQ(wr::Load(root_, "", a), "need a pointer");
  int x = 0;
  // A pointer to a non-record, or a null record pointer, is refused with the same text.
  EXPECT_EQ(wr::Load(root_, "", &x), "interface is not a struct");
  All* none = nullptr;
  EXPECT_EQ(wr::Load(root_, "", none), "interface is not a struct");
  // Saving through a null record is no error and creates no key.
  EXPECT_FALSE(wr::Save(root_, "nothing", none));
  EXPECT_TRUE(reg::IsNotFound(reg::OpenKey(root_, "nothing", reg::kKeyRead).error)) << "a null record writes nothing";
  EXPECT_EQ(wr::Save(root_, "x", x), "interface is not a struct");
  // The saved default record has no MaybeInt value; one is written afterwards by hand.
  EXPECT_FALSE(wr::Save(root_, "p", &a));
  // An empty reference gets a zero value when its value exists.
  reg::CreateKey(root_, "p", reg::kKeyAll).value.key.SetDword("MaybeInt", 3);
  All b;
  ASSERT_FALSE(wr::Load(root_, "p", &b));
  ASSERT_TRUE(b.MaybeInt.has_value());
  EXPECT_EQ(*b.MaybeInt, 3);
}

TEST_F(WinRegistryTest, RecurseDeleteKey) {
  ASSERT_TRUE(reg::CreateKey(root_, "tree\\a\\b\\c", reg::kKeyAll));
  ASSERT_TRUE(reg::CreateKey(root_, "tree\\d", reg::kKeyAll));
  // Removes the whole tree, nested subkeys included. Deleting a key that is not there is no error.
  ASSERT_FALSE(wr::recurseDeleteKey(root_, "tree"));
  EXPECT_TRUE(reg::IsNotFound(reg::OpenKey(root_, "tree", reg::kKeyRead).error));
  EXPECT_FALSE(wr::recurseDeleteKey(root_, "never-there"));
}

TEST(ScalarTextTest, ParsesAndRefuses) {
  struct Case {
    const wr::Codec* c;
    const char* text;
    const char* error;
  } cases[] = {
      {wr::CodecFor<int8_t>(), "127", ""},
      {wr::CodecFor<int8_t>(), "128", "strconv.ParseInt: parsing \"128\": value out of range"},
      {wr::CodecFor<int8_t>(), "-129", "strconv.ParseInt: parsing \"-129\": value out of range"},
      {wr::CodecFor<uint16_t>(), "-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {wr::CodecFor<uint64_t>(), "18446744073709551616", "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {wr::CodecFor<int32_t>(), "", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {wr::CodecFor<int32_t>(), "12 ", "strconv.ParseInt: parsing \"12 \": invalid syntax"},
      {wr::CodecFor<float>(), "1e39", "strconv.ParseFloat: parsing \"1e39\": value out of range"},
      {wr::CodecFor<double>(), "1e39", ""},
      {wr::CodecFor<bool>(), "true", "reg: cannot unmarshal string into value of type bool"},
      {wr::CodecFor<Id>(), "", ""},  // wrong length: accepted, zero value
  };
  for (const auto& c : cases) {
    // Zeroed, 16-byte-aligned scratch space that is big enough for any numeric scalar. The Id
    // codec needs a constructed Id, so it gets a real object instead.
    alignas(16) char buf[64] = {};
    void* v = buf;
    Id id;
    if (c.c == wr::CodecFor<Id>()) v = &id;
    // An empty expected text means the parse succeeded.
    EXPECT_EQ(wr::stringunmarshal(*c.c, c.text, v).Text(), c.error) << c.text;
  }
  bool b = true;
  // A bool has no text form for writing.
  EXPECT_EQ(wr::stringmarshal(*wr::CodecFor<bool>(), &b).error, "invalid string value");
  Id bad{"unencodable"};
  // An Id whose MarshalText fails yields an empty string.
  EXPECT_EQ(wr::stringmarshal(*wr::CodecFor<Id>(), &bad).value, "");
}

}  // namespace
