/*
 * Tests a set of permission flags with a one-letter text form (S A x v w s p in a fixed order, "-"
 * for none). Reading text with UnmarshalText or FromJSON applies an implication rule, for instance
 * "w" becomes "xvw" and "S" becomes all seven letters; constructing, ChangeAccess and MarshalText
 * leave flags as set. Sanitize returns a consistent copy, while CheckConsistency applies the rule
 * in place. Unknown letters are dropped, duplicates collapse, and a "-" anywhere yields "-".
 */
#include "perm/access.h"

#include <gtest/gtest.h>

namespace {

using mirlot::perm::Access;

TEST(AccessTest, LetterTextReadsWithTheConsistencyRule) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"S", "SAxvwsp"}, {"s", "xvws"}, {"w", "xvw"}, {"x", "x"}, {"v", "v"}, {"p", "p"},
      {"A-", "-"},      {"xx?z", "x"}, {"", ""},     {"A", "Axvwsp"}, {"pwS-", "-"}, {"vxxv", "xv"},
  };
  for (const auto& c : cases) {
    Access a;
    a.UnmarshalText(c.in);
    EXPECT_EQ(a.MarshalText(), c.out) << c.in;
    EXPECT_EQ(a.String(), c.out);
    // Text that has been read is already consistent, so Sanitize gives back an equal value.
    EXPECT_EQ(a.Sanitize(), a) << "already consistent";
  }
}

TEST(AccessTest, WritingAndChangingDoNotApplyTheRule) {
  Access admin{.Admin = true};
  EXPECT_EQ(admin.MarshalText(), "A");
  Access a;
  a.ChangeAccess(Access{.SavePreset = true});
  EXPECT_EQ(a.MarshalText(), "s");
  EXPECT_EQ(a.Sanitize().MarshalText(), "xvws");
  EXPECT_EQ(a.MarshalText(), "s") << "Sanitize leaves the original";
  a.CheckConsistency();
  EXPECT_EQ(a.MarshalText(), "xvws");
  // Positional initialization sets the first seven fields; their letters print in the order S A x
  // v w s p.
  Access all{true, true, true, true, true, true, true, false};
  EXPECT_EQ(all.MarshalText(), "SAxvwsp");
}

TEST(AccessTest, JsonIsTheLetterText) {
  Access a{.LoadPreset = true, .ViewPreset = true};
  EXPECT_EQ(a.ToJSON(), "\"xv\"");
  Access b;
  // FromJSON returns false on success and true on failure, as the bad inputs below show.
  EXPECT_FALSE(b.FromJSON("\"w\""));
  EXPECT_EQ(b.MarshalText(), "xvw");
  for (const char* bad : {"", "w", "12", "[\"x\"]", "\"unterminated", "null"}) {
    Access c{.Setup = true};
    EXPECT_TRUE(c.FromJSON(bad)) << bad;
    // A failed FromJSON leaves the flags exactly as they were.
    EXPECT_EQ(c.MarshalText(), "S") << "unchanged after " << bad;
  }
}

}  // namespace
