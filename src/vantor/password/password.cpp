/*
 * Hashes passwords with bcrypt: HashPassword builds a "$2b$" setting of cost 10 from 16 bytes of
 * RAND_bytes and hashes with crypt_rn. PasswordMatches rehashes the given password with the stored
 * hash as the setting and compares the two with CRYPTO_memcmp. Stored texts that are not bcrypt
 * are compared directly.
 */
#include "vantor/password/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <memory>

namespace vantor::password {

namespace {

constexpr unsigned long kCost = 10;

// Checks only the four-byte prefix "$2?$" with a known variant letter, and that more follows it.
bool isBcrypt(std::string_view s) {
  return s.size() > 4 && s[0] == '$' && s[1] == '2' && s[3] == '$' &&
         (s[2] == 'a' || s[2] == 'b' || s[2] == 'x' || s[2] == 'y');
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Equal texts, in time that depends only on the lengths.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// crypt_rn of the phrase with the setting; empty on failure (the failure tokens start "*").
std::string cryptText(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') return "";
  return out;
}

}  // namespace

std::string HashPassword(std::string_view password) {
  // Passwords holding a NUL are refused, because c_str would end them there and only a prefix
  // would be hashed.
  if (hasNul(password)) return "";
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return "";
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kCost, reinterpret_cast<const char*>(salt), sizeof salt, setting,
                        sizeof setting))
    return "";
  return cryptText(std::string(password), setting);
}

bool PasswordMatches(std::string_view stored, std::string_view given) {
  if (!isBcrypt(stored)) return sameText(stored, given);
  if (hasNul(given)) return false;
  // The stored hash carries its own variant, cost and salt, so hashing with it reproduces the
  // stored text exactly when the password is the same.
  std::string h = cryptText(std::string(given), std::string(stored));
  return !h.empty() && sameText(h, stored);
}

}  // namespace vantor::password
