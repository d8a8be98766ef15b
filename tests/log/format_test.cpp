/*
 * Table-driven check of Format: printf-style verbs with width, precision and flags, %v for any
 * value including Error (shown as <nil> when empty), and %q quoting with escapes. Missing, surplus
 * or mistyped arguments and a trailing % each leave a marker in the text instead of failing.
 */
#include <gtest/gtest.h>

#include "common/format.h"

using mirlot::Error;
using mirlot::Format;

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Format("INSTANCE#%4.4d", 1), "INSTANCE#0001"},
      {Format("INSTANCE#%4.4d", 12345), "INSTANCE#12345"},
      {Format("%s=%d", "a", -3), "a=-3"},
      {Format("%v %v %v %v", std::string("t"), 7u, true, 2.5), "t 7 true 2.5"},
      {Format("%q", "a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\x01\""},
      {Format("%q", "\xc3\xa9t\xc3\xa9"), "\"\xc3\xa9t\xc3\xa9\""},
      {Format("100%% %x %X", 255, 255u), "100% ff FF"},
      {Format("%-5s|%5s", "ab", "cd"), "ab   |   cd"},
      {Format("%.2f", 1.005f), "1.00"},
      {Format("%v", Error("failed")), "failed"},
      {Format("%v", Error()), "<nil>"},
      {Format("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {Format("x", 1), "x%!(EXTRA 1)"},
      {Format("%d", "text"), "%!d(BADTYPE)"},
      {Format("tail %"), "tail %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}
