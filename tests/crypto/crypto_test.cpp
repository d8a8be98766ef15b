/*
 * Exercises the crypto module, where Encrypt turns text into a base64 stored form under a per-user
 * key file and Decrypt reverses it. Both calls enforce fixed size and length limits and return
 * distinct errors for damaged input. The fixture points XDG_CONFIG_HOME at a fresh temporary
 * folder before each test, so the key file is made there and no test starts with one. The
 * hidden-secret type and PasswordEncrypted are checked on top of the same pair of calls. The
 * key-file test moves XDG_CONFIG_HOME mid-test to show that the key path is looked up again on
 * each call.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/support.h"

namespace fs = std::filesystem;
namespace crypto = mirlot::crypto;
using mirlot::test::TempDir;

namespace {

class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }
  TempDir dir_;
};

TEST_F(CryptoTest, SizesOfStoredFormsFollowTheBlockLayout) {
  struct Case {
    size_t text;
    size_t stored_chars;
  } cases[] = {{1, 24}, {10, 24}, {11, 44}, {26, 44}, {27, 64}};
  for (const auto& c : cases) {
    const std::string text(c.text, 'p');
    auto e = crypto::Encrypt(text);
    ASSERT_TRUE(e) << e.error.Text();
    EXPECT_EQ(e.value.size(), c.stored_chars) << c.text;
    EXPECT_EQ(crypto::Base64Decode(e.value).value.size(), (c.text + 6 + 15) / 16 * 16);
    EXPECT_EQ(crypto::Decrypt(e.value).value, text);
    EXPECT_EQ(crypto::Encrypt(text).value, e.value) << "deterministic";
  }
}

TEST_F(CryptoTest, EmptyAndEdgeLengths) {
  // Empty text maps to an empty stored form in both directions, with no error.
  EXPECT_EQ(crypto::Encrypt("").value, "");
  EXPECT_TRUE(crypto::Encrypt("").error.Ok());
  EXPECT_EQ(crypto::Decrypt("").value, "");
  EXPECT_TRUE(crypto::Decrypt("").error.Ok());
  // The longest text whose stored form can be read back: 6 + 65514 = 65520 bytes.
  const std::string longest(65514, 'a');
  auto e = crypto::Encrypt(longest);
  ASSERT_TRUE(e);
  EXPECT_TRUE(crypto::Decrypt(e.value).value == longest);
  EXPECT_EQ(crypto::Encrypt(std::string(65515, 'a')).error, crypto::kTooLong);
  EXPECT_EQ(crypto::Encrypt(std::string(65534, 'a')).error, crypto::kTooLong);
  EXPECT_EQ(crypto::Decrypt(crypto::Base64Encode(std::string(65536, 'a'))).error, crypto::kTooLong);
  const std::string utf8 = "p\xC3\xA4ss \xE2\x91\xA3 \xF0\x9F\x8E\xB5";
  EXPECT_EQ(crypto::Decrypt(crypto::Encrypt(utf8).value).value, utf8);
}

TEST_F(CryptoTest, BadStoredFormsFailClearly) {
  const std::string good = crypto::Encrypt("secret password").value;
  std::string flipped = good;
  // Choosing B when the character is A and A otherwise guarantees a real change.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  const std::string zero_block = crypto::Base64Encode(std::string(16, '\0'));
  struct Case {
    const char* what;
    std::string stored;
    std::string error;
  } cases[] = {
      {"legacy MD5 digest", "5f4dcc3b5aa765d61d8327deb882cf99", std::string(crypto::kNotEncrypted)},
      {"one character changed", flipped, std::string(crypto::kNotEncrypted)},
      {"not a multiple of 16", crypto::Base64Encode("0123456789"), std::string(crypto::kNotEncrypted)},
      {"a block that is not ours", zero_block, std::string(crypto::kNotEncrypted)},
      {"illegal character", "abc$", "illegal base64 data at input byte 3"},
      {"missing padding", "abc", "illegal base64 data at input byte 0"},
      {"padding inside", "ab==abcd", "illegal base64 data at input byte 2"},
      {"NUL", std::string("ab\0d", 4), "illegal base64 data at input byte 2"},
      {"non-zero bits under padding", "YR==", "illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::Decrypt(c.stored).error.Text(), c.error) << c.what;
    // Wrapped in PasswordEncrypted, anything that fails to decrypt is handed back unchanged rather
    // than as an error.
    EXPECT_EQ(crypto::PasswordEncrypted{c.stored}.Decrypt(), c.stored) << "passes through: " << c.what;
  }
  EXPECT_EQ(crypto::PasswordEncrypted{good}.Decrypt(), "secret password");
  // Truncating the ciphertext by one block leaves a length beyond the end or a bad CRC.
  std::string bytes = crypto::Base64Decode(good).value;
  EXPECT_EQ(crypto::Decrypt(crypto::Base64Encode(bytes.substr(0, 16))).error, crypto::kNotEncrypted);
}

TEST_F(CryptoTest, Base64MatchesTheStandardVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(crypto::Base64Encode(plain), coded);
    EXPECT_EQ(crypto::Base64Decode(coded).value, plain);
  }
  // Checks that the two alphabet characters beyond letters and digits are + and /.
  EXPECT_EQ(crypto::Base64Decode("+/+/").value, "\xFB\xFF\xBF");
}

TEST_F(CryptoTest, HiddenSecretShowsTheMarkerAndEnciphersWhatArrives) {
  // The marker is 21 bytes and is what gets shown in place of a stored secret.
  EXPECT_EQ(crypto::kHiddenMarker.size(), 21u);
  crypto::WebPasswordEncryptedHidden w;
  EXPECT_EQ(w.MarshalText(), "");
  EXPECT_EQ(w.MarshalJSON(), "\"\"");
  // Receiving the marker back stores the marker itself as the text; it is not enciphered.
  ASSERT_FALSE(w.UnmarshalJSON("\"\xE2\x91\xA3password hidden\xE2\x91\xA3\""));
  EXPECT_EQ(w.text, crypto::kHiddenMarker);
  ASSERT_FALSE(w.UnmarshalJSON("\"new one\""));
  // New text is enciphered on arrival, and MarshalJSON then shows the marker instead of the stored
  // form.
  EXPECT_EQ(w.text, crypto::Encrypt("new one").value);
  EXPECT_EQ(w.MarshalJSON(), "\"\xE2\x91\xA3password hidden\xE2\x91\xA3\"");
  ASSERT_FALSE(w.UnmarshalText(""));
  EXPECT_EQ(w.text, "");
  // Only JSON strings are accepted: empty input, a number, an unterminated string, null and an
  // object each return an error.
  for (const char* bad : {"", "12", "\"open", "null", "{}"}) EXPECT_TRUE(w.UnmarshalJSON(bad)) << bad;
  // 70000 characters, past the 65514 limit, give kTooLong through UnmarshalText too.
  EXPECT_EQ(w.UnmarshalText(std::string(70000, 'x')), crypto::kTooLong);
}

// The key lives in a per-user file; stored forms follow the key, and a key file that
// is not private or not a key is refused, never replaced.
TEST_F(CryptoTest, KeyFileIsPrivateAndNeverReplaced) {
  const std::string stored = crypto::Encrypt("abc").value;
  const fs::path key = crypto::KeyFilePath();
  EXPECT_EQ(key, dir_.path() / "MIRLOT" / "secret.key");
  // The key is 32 bytes, readable and writable by its owner only.
  ASSERT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string key_bytes = mirlot::test::ReadFile(key);

  // Another user's folder has another key: the stored form does not read there.
  TempDir other;
  ::setenv("XDG_CONFIG_HOME", other.path().c_str(), 1);
  EXPECT_EQ(crypto::Decrypt(stored).error, crypto::kNotEncrypted);

  // Wider permissions, then a wrong size: refused, left as they are.
  const fs::path home = other.path() / "wide";
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  fs::create_directories(home / "MIRLOT");
  const fs::path wide = home / "MIRLOT" / "secret.key";
  std::ofstream(wide, std::ios::binary) << key_bytes;
  fs::permissions(wide, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto e = crypto::Encrypt("abc");
  // A group-readable key file is an error for Encrypt and for Decrypt alike, with the same text.
  EXPECT_NE(e.error.Text().find("may be read by other users"), std::string::npos) << e.error.Text();
  EXPECT_EQ(crypto::Decrypt(stored).error, e.error.Text());
  fs::permissions(wide, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(wide, std::ios::binary | std::ios::app) << "x";
  // One extra byte makes the file 33 bytes, which fails the size check even though its first 32
  // bytes are the key.
  EXPECT_NE(crypto::Encrypt("abc").error.Text().find("does not hold a 32-byte key"), std::string::npos);
  EXPECT_EQ(mirlot::test::ReadFile(wide), key_bytes + "x") << "never replaced";
  // Restored: the same key reads the old stored form again.
  std::ofstream(wide, std::ios::binary | std::ios::trunc) << key_bytes;
  // Rewriting with trunc keeps the owner-only permissions set above, so both checks pass again.
  EXPECT_EQ(crypto::Decrypt(stored).value, "abc");
}

}  // namespace
