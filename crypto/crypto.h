// Stored secrets: a reversible cipher for the secrets kept in the registry, the text
// type that holds one (PasswordEncrypted) and the type through which a page sees it
// (WebPasswordEncryptedHidden).
//
// Stored form: Base64 (RFC 4648, "=" padding) of AES-256-CBC over the plain block
//   CRC-32 of the text (4 bytes LE) | length L (2 bytes LE) | text | padding to 16 bytes
// with a fixed initialisation vector, so one text always gives one stored form.
//
// The 32-byte key is not in the program: it is generated at first use from a secure
// random source into a per-user key file ($XDG_CONFIG_HOME/MIRLOT/secret.key), mode
// 0600, created atomically. A key file with group or other permissions, or of the wrong
// size, is refused (one ERROR line; every operation then fails with that error) and is
// never replaced: replacing it would make every stored secret unreadable.
//
// All functions may be called from any thread; none is real-time safe.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace mirlot::crypto {

inline constexpr std::string_view kNotEncrypted = "string is not encrypted";
inline constexpr std::string_view kTooLong = "string is too long to encrypt/decrypt";

/// The marker a page sees instead of a secret: U+2463 "password hidden" U+2463 (21 bytes).
inline constexpr std::string_view kHiddenMarker = "\xE2\x91\xA3password hidden\xE2\x91\xA3";

/// The text's stored form; "" for "". Texts above 65514 bytes (whose stored form
/// would exceed what Decrypt reads): kTooLong.
Result<std::string> Encrypt(std::string_view text);
/// The text of a stored form; "" for "". Base64 errors as such, more than 65535 bytes
/// kTooLong, every other failure kNotEncrypted (or the key file's error).
Result<std::string> Decrypt(std::string_view stored);

/// Standard Base64 with padding; decoding is strict ("illegal base64 data at input byte N").
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

/// The key file Encrypt and Decrypt use, for the current environment.
std::string KeyFilePath();

/// A secret in its stored form (empty: no secret), kept in the registry as REG_SZ.
struct PasswordEncrypted {
  std::string text;

  /// The deciphered text, or the stored text itself when it does not decipher (a
  /// value stored in the clear passes through).
  std::string Decrypt() const;
  bool operator==(const PasswordEncrypted&) const = default;
};

/// A secret as exchanged with a page: a stored form, or the marker.
struct WebPasswordEncryptedHidden {
  std::string text;

  /// "" for no secret, the marker otherwise.
  std::string MarshalText() const;
  /// JSON string of MarshalText.
  std::string MarshalJSON() const;
  /// The marker stays the marker; any other text is enciphered on arrival.
  Error UnmarshalText(std::string_view text);
  /// A JSON string, then as UnmarshalText.
  Error UnmarshalJSON(std::string_view json);
  bool operator==(const WebPasswordEncryptedHidden&) const = default;
};

}  // namespace mirlot::crypto
