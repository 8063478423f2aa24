// The password file of the method "htaccess" and its hash forms.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "qarn/logging.h"
#include "qarn/text.h"
#include "tessim/internal/sources.h"
#include "tessim/users.h"

namespace tessim {

namespace {

struct FreeMdCtx {
  // Lets unique_ptr free the MD5 context on every return path of apr1Crypt.
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Base64 of the SHA-1 digest, the form that follows "{SHA}"; empty when hashing fails. A 20-byte
// digest gives 28 characters. The buffer also holds the NUL that EVP_EncodeBlock writes.
std::string sha1Base64(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(password.data(), password.size(), digest, &n, EVP_sha1(), nullptr)) return {};
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int len = EVP_EncodeBlock(out, digest, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

// "$apr1$" MD5-crypt (the "$1$" scheme with its own magic) of the password with the salt of
// setting, which begins with the magic; empty when MD5 fails.
std::string apr1Crypt(std::string_view password, std::string_view setting) {
  constexpr std::string_view magic = "$apr1$";
  // setting must begin with the magic. The salt is at most 8 characters and ends at the next '$':
  // "$apr1$xy$..." gives "xy", and "$apr1$abcdefghij$..." gives "abcdefgh".
  std::string_view salt = setting.substr(magic.size());
  salt = salt.substr(0, std::min(salt.find('$'), size_t{8}));

  std::unique_ptr<EVP_MD_CTX, FreeMdCtx> ctx(EVP_MD_CTX_new());
  if (!ctx) return {};
  unsigned char fin[16];
  bool ok = true;
  // ok turns false at the first failed step. Every later step is then skipped and the function
  // returns empty.
  auto begin = [&] { ok = ok && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr); };
  auto add = [&](const void* p, size_t n) { ok = ok && EVP_DigestUpdate(ctx.get(), p, n); };
  auto addText = [&](std::string_view s) { add(s.data(), s.size()); };
  auto end = [&] { ok = ok && EVP_DigestFinal_ex(ctx.get(), fin, nullptr); };

  begin();  // alternate sum: password, salt, password
  addText(password);
  addText(salt);
  addText(password);
  end();
  unsigned char alt[16];
  std::memcpy(alt, fin, 16);

  begin();
  addText(password);
  addText(magic);
  addText(salt);
  // Adds alt in 16-byte pieces until the password's length is covered. A 20-character password
  // adds 16 bytes, then 4.
  for (size_t i = password.size(); i > 0; i -= std::min(i, size_t{16})) {
    add(alt, std::min(i, size_t{16}));
  }
  // Walks the bits of the password's length from the lowest: a set bit adds a zero byte, a clear
  // bit adds the password's first character. Length 5 (binary 101) adds zero, first character,
  // zero.
  for (size_t i = password.size(); i > 0; i >>= 1) {
    if (i & 1) {
      add("\0", 1);
    } else {
      add(password.data(), 1);
    }
  }
  end();

  // Each of the 1000 rounds hashes the previous digest again, with the password and salt mixed in
  // by the round's parity and by whether it divides by 3 or 7.
  for (int round = 0; round < 1000; ++round) {
    unsigned char prev[16];
    std::memcpy(prev, fin, 16);
    begin();
    if (round & 1) {
      addText(password);
    } else {
      add(prev, 16);
    }
    if (round % 3) addText(salt);
    if (round % 7) addText(password);
    if (round & 1) {
      add(prev, 16);
    } else {
      addText(password);
    }
    end();
  }
  if (!ok) return {};

  static const char kItoa64[] =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out(magic);
  out += salt;
  out += '$';
  auto to64 = [&](unsigned v, int n) {
    for (; n > 0; --n, v >>= 6) out += kItoa64[v & 0x3f];
  };
  // The 16 digest bytes are regrouped into triples, each written as 6-bit digits, lowest first.
  // Five groups of 4 characters plus 2 give 22 characters.
  to64((fin[0] << 16) | (fin[6] << 8) | fin[12], 4);
  to64((fin[1] << 16) | (fin[7] << 8) | fin[13], 4);
  to64((fin[2] << 16) | (fin[8] << 8) | fin[14], 4);
  to64((fin[3] << 16) | (fin[9] << 8) | fin[15], 4);
  to64((fin[4] << 16) | (fin[10] << 8) | fin[5], 4);
  to64(fin[11], 2);
  // Wipes the intermediate digests from the stack before returning.
  OPENSSL_cleanse(fin, sizeof fin);
  OPENSSL_cleanse(alt, sizeof alt);
  return out;
}

std::string_view dropLeadingBlanks(std::string_view s) {
  size_t i = s.find_first_not_of(" \t");
  return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

// The stored hash of the user in the file; an error when the file cannot be read or parsed.
qarn::Result<std::optional<std::string>> lookUp(const std::string& path, std::string_view user) {
  std::string data;
  if (!qarn::ReadFile(path, &data)) return qarn::Error{"htpasswd: cannot read " + path};
  std::optional<std::string> found;
  std::string_view rest = data;
  for (int line = 1; !rest.empty(); ++line) {
    size_t nl = rest.find('\n');
    std::string_view text = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (text.starts_with('#') || dropLeadingBlanks(text).empty()) continue;
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      return qarn::Error{qarn::Sprintf("htpasswd: %s line %d: no \":\"", path, line)};
    }
    // The first entry of a name counts, as for the web server that writes such files.
    if (!found && dropLeadingBlanks(text.substr(0, colon)) == user) {
      found = std::string(dropLeadingBlanks(text.substr(colon + 1)));
    }
  }
  QLOG("htpasswd loaded");
  return found;
}

class HtpasswdSource final : public UserSource {
 public:
  explicit HtpasswdSource(std::string path) : path_(std::move(path)) {}

  // Reads the file on every check, so edits to it apply to the next login.
  std::optional<qarn::Error> Check(std::string_view user, std::string_view password) override {
    auto stored = lookUp(path_, user);
    if (!stored.ok()) return stored.error;
    if (!stored.value) {
      internal::checkAgainstNothing(password);
      return qarn::Error{"htpasswd: no user " + std::string(user)};
    }
    if (!HtpasswdMatches(*stored.value, password)) {
      return qarn::Error{"htpasswd: wrong password for user " + std::string(user)};
    }
    return std::nullopt;
  }

 private:
  std::string path_;
};

}  // namespace

// Chooses the check by the stored hash's prefix. bcrypt and "$1$" go to internal::cryptMatches.
// "$apr1$" is recomputed with the stored hash as its setting, and the whole string is compared.
// Any other form, plain text included, never matches.
bool HtpasswdMatches(std::string_view stored, std::string_view password) {
  if (stored.starts_with("{SHA}")) {
    std::string want = sha1Base64(password);
    // substr(5) drops the "{SHA}" prefix before the comparison.
    return !want.empty() && internal::equalInConstantTime(want, stored.substr(5));
  }
  if (internal::isBcrypt(stored) || stored.starts_with("$1$")) {
    return internal::cryptMatches(stored, password);
  }
  if (stored.starts_with("$apr1$")) {
    std::string hash = apr1Crypt(password, stored);
    return !hash.empty() && internal::equalInConstantTime(hash, stored);
  }
  return false;
}

namespace internal {

std::unique_ptr<UserSource> newHtpasswdSource(std::string path) {
  return std::make_unique<HtpasswdSource>(std::move(path));
}

}  // namespace internal

}  // namespace tessim
