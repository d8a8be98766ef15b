/*
 * Implements the stored-secret cipher. Encrypt builds a plain block of CRC-32, two-byte length,
 * text and fixed filler, runs it through AES-256-CBC with OpenSSL padding off, and Base64-encodes
 * the result. Decrypt reverses each step, then checks the length and the CRC. Both get the key
 * from CurrentKey, which reads or creates the per-user key file once per path and caches it under
 * a static mutex. The two secret types build on these: PasswordEncrypted deciphers and falls back
 * to the stored text, and WebPasswordEncryptedHidden shows a page only the marker and enciphers
 * whatever a page sends.
 */
#include "crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "log/log.h"
#include "platform/paths.h"

namespace mirlot::crypto {

namespace fs = std::filesystem;

namespace {

// AES-256 key length in bytes; the key file must be exactly this size.
constexpr size_t kKeySize = 32;
constexpr size_t kBlock = 16;
// Largest decoded stored form Decrypt reads; it is also the top of the two-byte length field's
// range.
constexpr size_t kMaxStored = 65535;
// The longest text whose stored form Decrypt accepts: 6 + L rounded up to 16 stays
// within kMaxStored. (A limit of 65533 would make forms that can never be read back.)
constexpr size_t kMaxText = (kMaxStored / kBlock) * kBlock - 6;

// Fixed for the program: the same text must always give the same stored form.
constexpr unsigned char kIv[kBlock] = {0x4d, 0x9a, 0x17, 0xe2, 0x6b, 0x30, 0xc5, 0x81,
                                       0x5f, 0xd4, 0x22, 0x98, 0x0e, 0xb7, 0x63, 0x3c};
// Filler appended after the text to reach a block boundary; Decrypt never checks it, because the
// length field marks where the text ends.
constexpr unsigned char kPadding[kBlock] = {0xa7, 0x19, 0x5e, 0xc2, 0x84, 0x3b, 0xf0, 0x6d,
                                            0x11, 0x9c, 0x47, 0xe8, 0x2a, 0xd5, 0x70, 0xb3};

// Standard Base64 alphabet; a character's position is its 6-bit value.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reads an existing key file. The file is refused, never replaced, when any group or other
// permission bit is set or its size is not 32 bytes. A refused file makes every Encrypt and
// Decrypt fail with this error.
Result<std::string> ReadKeyFile(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec) return Error(Format("secret key file %s: %s", path, ec.message()));
  if ((st.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    return Error(Format("secret key file %s may be read by other users: refused (make it mode 0600)", path));
  }
  const auto size = fs::file_size(path, ec);
  if (ec || size != kKeySize) {
    return Error(Format("secret key file %s does not hold a %d-byte key: refused", path, kKeySize));
  }
  std::ifstream f(path, std::ios::binary);
  std::string key(kKeySize, '\0');
  if (!f.read(key.data(), kKeySize)) return Error(Format("secret key file %s cannot be read", path));
  return key;
}

/// Creates the key file atomically: a private temporary file, then a hard link to the
/// final name, which fails when another process made it first (its key is then used).
Result<std::string> CreateKeyFile(const std::string& path) {
  // The key and an 8-byte tag come from OpenSSL's random source; the tag becomes 16 hex digits in
  // the temporary name, so concurrent creators write different temporary files.
  std::string key(kKeySize, '\0');
  unsigned char tag[8];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1 || RAND_bytes(tag, sizeof tag) != 1) {
    return Error("no secure random source for the secret key");
  }
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string tmp = path + ".tmp-";
  for (unsigned char c : tag) tmp += Format("%02x", static_cast<unsigned>(c));
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    // The temporary file is restricted to owner read and write before the key is written into it.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (!f || ec) return Error(Format("secret key file %s cannot be created", path));
    f.write(key.data(), kKeySize);
    if (!f.flush()) {
      fs::remove(tmp, ec);
      return Error(Format("secret key file %s cannot be written", path));
    }
  }
  // create_hard_link fails when the final name already exists. The temporary name is removed
  // either way, and if another process won, its key is read back so both processes use the same
  // key.
  fs::create_hard_link(tmp, path, ec);
  std::error_code ignore;
  fs::remove(tmp, ignore);
  if (ec) return fs::exists(path, ignore) ? ReadKeyFile(path) : Error(Format("secret key file %s cannot be created", path));
  return key;
}

// Returns the key for the current KeyFilePath, cached per path under one static mutex so the file
// is read or created once; a change of path loads anew. Failures are not cached, so each call
// retries, but the same error text is logged only once in a row.
Result<std::string> CurrentKey() {
  static std::mutex mu;
  static std::string cached_path, cached_key, reported;
  const std::string path = KeyFilePath();
  std::lock_guard lock(mu);
  if (path == cached_path) return cached_key;
  std::error_code ec;
  auto key = fs::exists(path, ec) ? ReadKeyFile(path) : CreateKeyFile(path);
  if (!key) {
    if (reported != key.error.Text()) {
      logging::Level(logging::Severity::Error, "%s", key.error);
      reported = key.error.Text();
    }
    return key.error;
  }
  cached_path = path;
  cached_key = key.value;
  return key;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs AES-256-CBC in one pass with the fixed IV and OpenSSL padding off, so the input must be a
// multiple of 16 bytes or the final step fails. Every OpenSSL failure becomes kNotEncrypted. The
// output buffer has one block of slack beyond the input, since update and final together may write
// that much.
Result<std::string> Cipher(const std::string& key, std::string_view in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(in.size() + kBlock, '\0');
  int n = 0, tail = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), kIv,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return Error(std::string(kNotEncrypted));
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// zlib CRC-32 of the bytes, started from 0.
uint32_t Crc(std::string_view bytes) {
  return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

std::string KeyFilePath() { return platform::ConfigHome() + "/MIRLOT/secret.key"; }

// Packs each group of up to 3 bytes into 24 bits, zero-filled, and emits n+1 characters for n real
// bytes, then '=' up to 4. For example, "M" (0x4D) gives v=0x4D0000, characters T and Q, then
// "==", so "TQ==". The output length is always a multiple of 4.
std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto illegal = [](size_t at) { return Error(Format("illegal base64 data at input byte %d", at)); };
  std::string out;
  // A length that is not a multiple of 4 is reported at the start of the incomplete last group: 10
  // characters gives byte 8.
  if (text.size() % 4) return illegal(text.size() / 4 * 4);
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    // Padding is recognised only in the final group; an '=' anywhere else is not in the alphabet
    // and is reported at its own index.
    if (i + 4 == text.size() && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      v <<= 6;
      // Padded positions add zero bits but are still shifted, so v always holds a full 24-bit
      // group.
      if (k >= 4 - pad) continue;
      const char c = text[i + k];
      const size_t d = c == '\0' ? std::string_view::npos : kAlphabet.find(c);
      if (d == std::string_view::npos) return illegal(i + k);
      v |= static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    // Bits under the padding must be zero, as a strict decoder requires.
    if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) return illegal(i + 4 - pad - 1);
  }
  return out;
}

// The length limit is checked before the empty case, and empty text returns "" without touching
// the key. Worked sizes: a 10-byte text gives 4+2+10 = 16 plain bytes, no filler, 16 cipher bytes
// and 24 Base64 characters. An 11-byte text gives 17 plain bytes, filled to 32.
Result<std::string> Encrypt(std::string_view text) {
  if (text.size() > kMaxText) return Error(std::string(kTooLong));
  if (text.empty()) return std::string();
  auto key = CurrentKey();
  if (!key) return key.error;
  std::string plain;
  const uint32_t crc = Crc(text);
  // CRC and length are written least significant byte first; kMaxText keeps the length within two
  // bytes.
  for (int i = 0; i < 4; ++i) plain.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
  plain.push_back(static_cast<char>(text.size() & 0xFF));
  plain.push_back(static_cast<char>(text.size() >> 8));
  plain.append(text);
  if (const size_t rem = plain.size() % kBlock; rem != 0) {
    plain.append(reinterpret_cast<const char*>(kPadding), kBlock - rem);
  }
  auto sealed = Cipher(key.value, plain, true);
  if (!sealed) return sealed.error;
  return Base64Encode(sealed.value);
}

Result<std::string> Decrypt(std::string_view stored) {
  auto bytes = Base64Decode(stored);
  if (!bytes) return bytes.error;
  // kTooLong is checked on the decoded size before the empty case; a stored "" decodes to nothing
  // and returns "" without needing the key.
  if (bytes.value.size() > kMaxStored) return Error(std::string(kTooLong));
  if (bytes.value.empty()) return std::string();
  // A size that is not a whole number of blocks cannot be cipher output.
  if (bytes.value.size() % kBlock) return Error(std::string(kNotEncrypted));
  auto key = CurrentKey();
  if (!key) return key.error;
  auto plain = Cipher(key.value, bytes.value, false);
  if (!plain) return plain.error;
  const std::string& p = plain.value;
  // p holds at least 16 bytes here, because the input was non-empty and block-aligned, so bytes 0
  // to 5 exist.
  const size_t len = static_cast<unsigned char>(p[4]) | (size_t(static_cast<unsigned char>(p[5])) << 8);
  if (6 + len > p.size()) return Error(std::string(kNotEncrypted));
  uint32_t crc = 0;
  for (int i = 0; i < 4; ++i) crc |= uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
  const std::string_view text = std::string_view(p).substr(6, len);
  // A wrong key, a foreign value or damaged data shows up as a length past the end or a CRC
  // mismatch; both are reported as kNotEncrypted.
  if (Crc(text) != crc) return Error(std::string(kNotEncrypted));
  return std::string(text);
}

// Any failure, including a key-file error, returns the stored text unchanged.
std::string PasswordEncrypted::Decrypt() const {
  auto r = crypto::Decrypt(text);
  return r ? r.value : text;
}

// Never yields the stored form, so a page cannot see the cipher text.
std::string WebPasswordEncryptedHidden::MarshalText() const { return text.empty() ? std::string() : std::string(kHiddenMarker); }

std::string WebPasswordEncryptedHidden::MarshalJSON() const { return nlohmann::json(MarshalText()).dump(); }

// An incoming marker is stored as the marker itself, not as a stored form. Empty input enciphers
// to empty, meaning no secret. An over-long input fails with kTooLong and leaves text unchanged.
Error WebPasswordEncryptedHidden::UnmarshalText(std::string_view in) {
  if (in == kHiddenMarker) {
    text = std::string(kHiddenMarker);
    return {};
  }
  auto sealed = Encrypt(in);
  if (!sealed) return sealed.error;
  text = std::move(sealed.value);
  return {};
}

Error WebPasswordEncryptedHidden::UnmarshalJSON(std::string_view json) {
  // Parsing with exceptions off turns malformed JSON into a discarded value.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_string()) return Error("json: cannot unmarshal into a string");
  return UnmarshalText(j.get_ref<const std::string&>());
}

}  // namespace mirlot::crypto
