/*
 * Keeps the web server's access rules. Rights is a bit set whose bit i is written as letter i of
 * kLetters, and Sanitized adds the rights each bit implies. Auth holds one account and the
 * unlogged rights behind a mutex, with the password stored only as a salted PBKDF2-HMAC-SHA256
 * hash. VisitorRights chooses a visitor's rights from that state.
 */
#include "processor/access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace mirlot::torvin {

namespace {
constexpr const char* kLetters = "SAxvwsp-";
constexpr int kIterations = 20000;

// 20000 iterations yield 32 bytes. On failure the result is empty, and Check never matches an
// empty result.
std::vector<unsigned char> Hash(const std::string& password, const std::vector<unsigned char>& salt) {
  std::vector<unsigned char> out(32);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), kIterations, EVP_sha256(), static_cast<int>(out.size()),
                        out.data()) != 1)
    out.clear();
  return out;
}
}  // namespace

Rights Rights::Parse(const std::string& text) {
  uint8_t bits = 0;
  for (int i = 0; i < 8; ++i)
    if (text.find(kLetters[i]) != std::string::npos) bits |= uint8_t(1u << i);
  return Rights(bits).Sanitized();
}

Rights Rights::Sanitized() const {
  uint8_t b = bits_;
  // Inactive overrides everything else. For example, "s" gives Save, then Write, then Load and
  // View, so Text is "xvws".
  if (b & Inactive) return Rights(Inactive);
  if (b & Setup) b |= Admin;
  if (b & Admin) b |= Load | View | Write | Save | Password;
  if (b & Save) b |= Write;
  if (b & Write) b |= Load | View;
  return Rights(b);
}

std::string Rights::Text() const {
  std::string s;
  for (int i = 0; i < 8; ++i)
    if (bits_ & (1u << i)) s += kLetters[i];
  return s;
}

void Auth::SetAccount(const std::string& user, const std::string& password, bool is_admin) {
  std::vector<unsigned char> salt(16);
  // A fresh 16-byte salt on each call means the same password does not give the same stored hash
  // twice.
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  auto hash = Hash(password, salt);
  std::lock_guard g(mutex_);
  configured_ = true;
  user_ = user;
  salt_ = std::move(salt);
  hash_ = std::move(hash);
  is_admin_ = is_admin;
}

void Auth::ClearAccount() {
  std::lock_guard g(mutex_);
  configured_ = true;
  user_.clear();
  salt_.clear();
  hash_.clear();
  is_admin_ = false;
}

void Auth::SetUnlogged(Rights r) {
  std::lock_guard g(mutex_);
  configured_ = true;
  unlogged_ = r.Sanitized();
}

bool Auth::Check(const std::string& user, const std::string& password) const {
  std::vector<unsigned char> salt, hash;
  {
    // The salt and hash are copied under the lock and the hash is computed outside it, so the slow
    // derivation does not block other callers.
    std::lock_guard g(mutex_);
    if (user_.empty() || hash_.empty() || user != user_) return false;
    salt = salt_;
    hash = hash_;
  }
  const auto got = Hash(password, salt);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0;
}

Rights Auth::VisitorRights(bool logged_in) const {
  std::lock_guard g(mutex_);
  // Until any of the three setters has run, visitors have every right. ClearAccount also counts as
  // set up.
  if (!configured_) return Rights::All();
  // A logged-in non-admin gets Save and the Write, Load and View it implies.
  if (logged_in && !user_.empty()) return is_admin_ ? Rights::All() : Rights(Rights::Save).Sanitized();
  return unlogged_;
}

}  // namespace mirlot::torvin
