/*
 * Runs the mirlot-reg program as a child process and checks its exact reg.exe-style text for
 * adding every value type, querying one value or whole subtrees, deleting, and exporting and
 * importing .reg files, plus the single error line and exit code 1 for each kind of failure. Each
 * test gets a fresh temporary directory used both as XDG_CONFIG_HOME and for the machine registry
 * file, so HKCU and HKLM are separate stores that start empty. The last two tests call the .reg
 * parser and the UTF-8/UTF-16 converters directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/support.h"
#include "tools/reg/regfile.h"

namespace fs = std::filesystem;
using mirlot::test::ProcessResult;
using mirlot::test::RunProcess;
using mirlot::test::TempDir;

namespace {

class RegToolTest : public ::testing::Test {
 protected:
  // Both stores point into dir_, which lives as long as the fixture, so values written by one call
  // are seen by the next call in the same test.
  ProcessResult Reg(std::vector<std::string> args) {
    args.insert(args.begin(), (mirlot::test::BinDir() / "mirlot-reg").string());
    return RunProcess(args, {"XDG_CONFIG_HOME=" + dir_.path().string(),
                             "MIRLOT_MACHINE_REGISTRY=" + (dir_.path() / "machine.db").string()});
  }
  // An ASSERT in a void helper only returns from the helper, so a failed step is reported but the
  // test goes on.
  void Ok(std::vector<std::string> args) {
    auto r = Reg(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "The operation completed successfully.\n");
  }
  TempDir dir_;
};

TEST_F(RegToolTest, AddThenQueryShowsEveryTypeAsRegDoes) {
  Ok({"add", "HKLM\\software\\asio\\MIRLOT Virtual 8x8", "/v", "clsid", "/d", "{A1B2}", "/f"});
  // Options work with a '-' prefix as well as '/'.
  Ok({"add", "HKLM\\software\\asio\\MIRLOT Virtual 8x8", "-v", "Inputs", "-t", "REG_DWORD", "-d", "16", "-f"});
  // 0x100000000 is 2^32, one more than the largest DWORD, so this value only fits a QWORD.
  Ok({"add", "HKLM\\software\\asio\\MIRLOT Virtual 8x8", "/v", "Big", "/t", "REG_QWORD", "/d", "0x100000000", "/f"});
  // In C++ "\\0" is a backslash followed by a zero, the item separator REG_MULTI_SZ uses on the
  // command line; query prints it back the same way.
  Ok({"add", "HKLM\\software\\asio\\MIRLOT Virtual 8x8", "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b c", "/f"});
  Ok({"add", "HKLM\\software\\asio\\MIRLOT Virtual 8x8", "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%HOME%", "/f"});
  Ok({"add", "HKLM\\software\\asio\\MIRLOT Virtual 8x8", "/v", "Raw", "/t", "REG_BINARY", "/d", "00ff10", "/f"});
  // /ve addresses the unnamed default value, which query lists as (Default).
  Ok({"add", "HKLM\\software\\asio\\MIRLOT Virtual 8x8", "/ve", "/d", "default", "/f"});
  // Adding only a key creates an empty subkey and needs no /f.
  Ok({"add", "HKLM\\software\\asio\\MIRLOT Virtual 8x8\\sub"});

  // The key is matched whatever the case of SOFTWARE; values are listed in the order they were
  // added, DWORD 16 shows as 0x10, binary is in upper-case hex, and each subkey follows under its
  // own header.
  auto q = Reg({"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\asio\\MIRLOT Virtual 8x8"});
  ASSERT_EQ(q.exit_code, 0) << q.err;
  EXPECT_EQ(q.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\asio\\MIRLOT Virtual 8x8\n"
            "    clsid    REG_SZ    {A1B2}\n"
            "    Inputs    REG_DWORD    0x10\n"
            "    Big    REG_QWORD    0x100000000\n"
            "    List    REG_MULTI_SZ    a\\0b c\n"
            "    Path    REG_EXPAND_SZ    %HOME%\n"
            "    Raw    REG_BINARY    00FF10\n"
            "    (Default)    REG_SZ    default\n"
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\asio\\MIRLOT Virtual 8x8\\sub\n");
  // Value names match case-insensitively and print as typed in the query; a single-value query
  // ends with an extra blank line.
  auto one = Reg({"query", "HKLM\\software\\asio\\MIRLOT Virtual 8x8", "/v", "INPUTS"});
  EXPECT_EQ(one.out, "\nHKEY_LOCAL_MACHINE\\software\\asio\\MIRLOT Virtual 8x8\n    INPUTS    REG_DWORD    0x10\n\n");
  // /s descends into every subkey and lists its values too.
  auto rec = Reg({"query", "HKLM\\software", "/s"});
  EXPECT_NE(rec.out.find("\nHKEY_LOCAL_MACHINE\\software\\asio\\MIRLOT Virtual 8x8\\sub\n"), std::string::npos);
  EXPECT_NE(rec.out.find("    Raw    REG_BINARY    00FF10\n"), std::string::npos);
  // The user hive is another store.
  EXPECT_EQ(Reg({"query", "HKCU\\software\\asio"}).exit_code, 1);
}

TEST_F(RegToolTest, FailuresGiveOneErrorLineAndExitCodeOne) {
  // v=1 is set first, so the final check can show that the refused add without /f left it
  // unchanged.
  Ok({"add", "HKCU\\x", "/v", "v", "/d", "1", "/f"});
  // 4294967296 is 2^32 and too large for a DWORD, "12ab" is not a number, "0g" is not hex,
  // REG_LINK is not an accepted type, an empty path segment is refused, and an add without /f,
  // with stdin at /dev/null, gets no answer and is canceled.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"query", "HKCU\\absent"}, "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"query", "HKCU\\x", "/v", "absent"}, "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"delete", "HKCU\\x", "/v", "absent", "/f"}, "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"delete", "HKCU\\absent", "/f"}, "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{}, "ERROR: Invalid syntax.\n"},
      {{"frobnicate", "HKCU\\x"}, "ERROR: Invalid syntax.\n"},
      {{"query"}, "ERROR: Invalid syntax.\n"},
      {{"query", "HKCU\\x", "/v"}, "ERROR: Invalid syntax.\n"},
      {{"query", "HKCU\\x", "/zz"}, "ERROR: Invalid syntax.\n"},
      {{"add", "HKCU\\x", "/v", "d", "/t", "REG_DWORD", "/d", "4294967296", "/f"}, "ERROR: Invalid syntax.\n"},
      {{"add", "HKCU\\x", "/v", "d", "/t", "REG_DWORD", "/d", "12ab", "/f"}, "ERROR: Invalid syntax.\n"},
      {{"add", "HKCU\\x", "/v", "b", "/t", "REG_BINARY", "/d", "0g", "/f"}, "ERROR: Invalid syntax.\n"},
      {{"add", "HKCU\\x", "/v", "t", "/t", "REG_LINK", "/d", "x", "/f"}, "ERROR: Invalid syntax.\n"},
      {{"add", "HKXX\\x"}, "ERROR: Invalid key name.\n"},
      {{"add", "HKCU\\a\\\\b"}, "ERROR: The parameter is incorrect.\n"},
      {{"add", "HKCU\\x", "/v", "v", "/d", "2"}, "ERROR: The operation was canceled by the user.\n"},  // no /f, no answer
      {{"import", (dir_.path() / "absent.reg").string()}, "ERROR: Error opening the file. There may be a disk or file system error.\n"},
  };
  for (const auto& c : cases) {
    auto r = Reg(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_NE(Reg({"query", "HKCU\\x", "/v", "v"}).out.find("REG_SZ    1"), std::string::npos) << "not overwritten";
}

TEST_F(RegToolTest, DeleteTakesValuesOrWholeTrees) {
  Ok({"add", "HKCU\\t\\a\\b\\c", "/v", "x", "/d", "1", "/f"});
  Ok({"add", "HKCU\\t", "/v", "y", "/d", "1", "/f"});
  Ok({"add", "HKCU\\t", "/v", "z", "/d", "1", "/f"});
  // Deleting "Y" removes y, so value names match case-insensitively here too.
  Ok({"delete", "HKCU\\t", "/v", "Y", "/f"});
  EXPECT_EQ(Reg({"query", "HKCU\\t", "/v", "y"}).exit_code, 1);
  // /va removes every value of the key but keeps the key and its subkeys.
  Ok({"delete", "HKCU\\t", "/va", "/f"});
  EXPECT_EQ(Reg({"query", "HKCU\\t", "/v", "z"}).exit_code, 1);
  // Deleting a key takes its whole subtree a\b\c, so only the empty header of t is left.
  Ok({"delete", "HKCU\\t\\a", "/f"});
  EXPECT_EQ(Reg({"query", "HKCU\\t"}).out, "\nHKEY_CURRENT_USER\\t\n");
}

TEST_F(RegToolTest, ExportImportRoundTrip) {
  // Quotes and backslashes in both the name and the data exercise .reg escaping, checked on the
  // exported text below.
  Ok({"add", "HKCU\\e", "/v", "quote\"back\\slash", "/d", "line \"one\" \\ two", "/f"});
  Ok({"add", "HKCU\\e", "/v", "d", "/t", "REG_DWORD", "/d", "0xdeadbeef", "/f"});
  // The largest unsigned 64-bit value.
  Ok({"add", "HKCU\\e", "/v", "q", "/t", "REG_QWORD", "/d", "18446744073709551615", "/f"});
  // Non-ASCII UTF-8 data, including a four-byte sequence, which becomes a surrogate pair in
  // UTF-16.
  Ok({"add", "HKCU\\e", "/v", "m", "/t", "REG_MULTI_SZ", "/d", "\xC3\xA9t\xC3\xA9\\0\xF0\x9F\x8E\xB5", "/f"});
  Ok({"add", "HKCU\\e", "/v", "x", "/t", "REG_EXPAND_SZ", "/d", "%PATH%", "/f"});
  // Empty items at the start, in the middle and at the end of a multi-string list.
  Ok({"add", "HKCU\\e", "/v", "empties", "/t", "REG_MULTI_SZ", "/d", "\\0a\\0\\0", "/f"});
  Ok({"add", "HKCU\\e", "/ve", "/d", "", "/f"});
  Ok({"add", "HKCU\\e\\Sub Key", "/v", "b", "/t", "REG_BINARY", "/d", "0001", "/f"});
  const auto file = dir_.path() / "e.reg";
  Ok({"export", "HKCU\\e", file.string()});
  const std::string first = mirlot::test::ReadFile(file);
  EXPECT_TRUE(first.starts_with("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\e]\n")) << first;
  EXPECT_NE(first.find("\"quote\\\"back\\\\slash\"=\"line \\\"one\\\" \\\\ two\"\n"), std::string::npos) << first;
  // A DWORD is exported as eight lower-case hex digits after "dword:".
  EXPECT_NE(first.find("\"d\"=dword:deadbeef\n"), std::string::npos);
  EXPECT_NE(first.find("@=\"\"\n"), std::string::npos);

  Ok({"delete", "HKCU\\e", "/f"});
  Ok({"import", file.string()});
  const auto second = dir_.path() / "again.reg";
  Ok({"export", "HKCU\\e", second.string(), "/y"});
  // A byte-identical second export shows that importing the first restored every name, type and
  // piece of data after the key was deleted.
  EXPECT_EQ(mirlot::test::ReadFile(second), first);
}

TEST_F(RegToolTest, ImportReadsRegeditFilesInUtf16WithContinuationsAndDeletions) {
  Ok({"add", "HKCU\\gone\\deep", "/v", "v", "/d", "1", "/f"});
  Ok({"add", "HKCU\\keep", "/v", "old", "/d", "1", "/f"});
  // A CRLF file with a comment line, a [-key] line that deletes a key tree, a "name"=- line that
  // deletes a value, and a hex(7) multi-string given as UTF-16LE bytes split over two lines by a
  // trailing backslash.
  const std::string utf8 =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "; a comment\r\n"
      "[-HKEY_CURRENT_USER\\gone]\r\n\r\n"
      "[HKEY_CURRENT_USER\\keep]\r\n"
      "\"old\"=-\r\n"
      "\"m\"=hex(7):61,00,00,00,62,00,\\\r\n  00,00,00,00\r\n"
      "\"s\"=\"\xC3\xA9\"\r\n";
  // The leading FF FE byte-order mark tells the importer the file is UTF-16LE.
  std::string utf16 = "\xFF\xFE" + mirlot::tools::Utf8ToUtf16le(utf8).value;
  const auto file = dir_.path() / "in.reg";
  std::ofstream(file, std::ios::binary) << utf16;
  Ok({"import", file.string()});
  EXPECT_EQ(Reg({"query", "HKCU\\gone"}).exit_code, 1);
  // gone and its subkey deep are removed, old is gone, and m reads a\0b because the final pair of
  // NULs only ends the list.
  EXPECT_EQ(Reg({"query", "HKCU\\keep"}).out,
            "\nHKEY_CURRENT_USER\\keep\n    m    REG_MULTI_SZ    a\\0b\n    s    REG_SZ    \xC3\xA9\n");
}

TEST(RegFileTest, MalformedFilesAreRefusedWithTheLine) {
  const std::string h = "Windows Registry Editor Version 5.00\n";
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"", "line 1: not a registry file"},
      {"REGEDIT5\n", "line 1: not a registry file"},
      {h + "\"v\"=\"x\"\n", "line 2: value outside a key"},
      {h + "[HKEY_NOWHERE\\x]\n", "line 2: Invalid key name."},
      {h + "[HKCU\\x\n", "line 2: bad key line"},
      {h + "[HKCU\\x]\n\"v\"=\"unterminated\n", "line 3: unterminated string"},
      {h + "[HKCU\\x]\n\"v\"\"x\"\n", "line 3: expected \"=\""},
      {h + "[HKCU\\x]\n\"v\"=dword:123456789\n", "line 3: bad dword"},
      {h + "[HKCU\\x]\n\"v\"=dword:zz\n", "line 3: bad dword"},
      {h + "[HKCU\\x]\n\"v\"=hex:0,1\n", "line 3: bad hex data"},
      {h + "[HKCU\\x]\n\"v\"=hex:01;02\n", "line 3: bad hex data"},
      {h + "[HKCU\\x]\n\"v\"=hex(b):01,02\n", "line 3: bad qword"},
      {h + "[HKCU\\x]\n\"v\"=hex(4):01\n", "line 3: bad dword"},
      {h + "[HKCU\\x]\n\"v\"=hex(1):00,d8\n", "line 3: invalid UTF-16"},
      {h + "[HKCU\\x]\n\"v\"=hex(1):61\n", "line 3: invalid UTF-16"},
      {h + "[HKCU\\x]\n\"v\"=hex(zz):00\n", "line 3: bad value type"},
      {h + "[HKCU\\x]\n\"v\"=str:x\n", "line 3: unknown value format"},
      {std::string("\xFF\xFE\x00", 3), "file is not valid UTF-16"},
  };
  for (const auto& c : cases) {
    auto r = mirlot::tools::ParseRegFile(c.content);
    EXPECT_EQ(r.error.Text(), c.error) << c.content;
  }
  // hex(2) is an expandable string in UTF-16LE; the parse yields one entry for the key and one for
  // the value, and its data loses the closing NUL.
  auto ok = mirlot::tools::ParseRegFile(h + "[HKCU\\x]\n@=hex(2):25,00,41,00,25,00,00,00\n");
  ASSERT_TRUE(ok) << ok.error.Text();
  ASSERT_EQ(ok.value.size(), 2u);
  EXPECT_EQ(ok.value[1].value->data, "%A%");
}

TEST(RegFileTest, Utf8ConversionRefusesInvalidInput) {
  // Truncated sequences, an overlong encoding, an encoded surrogate and a five-byte form are each
  // refused.
  for (std::string bad : {"\xC3", "\xC3(", "\xE2\x82", "\xF0\x9F\x8E", "\xC0\xAF", "\xED\xA0\x80", "\xF8\x88\x80\x80\x80"}) {
    EXPECT_FALSE(mirlot::tools::Utf8ToUtf16le(bad)) << bad;
  }
  // Text with a four-byte character survives the trip to UTF-16 and back unchanged.
  EXPECT_EQ(mirlot::tools::Utf16leToUtf8(mirlot::tools::Utf8ToUtf16le("a\xF0\x9F\x8E\xB5").value).value, "a\xF0\x9F\x8E\xB5");
}

}  // namespace
