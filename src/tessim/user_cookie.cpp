/*
 * Seals a user name with its issue time and lifetime into an AES-256-GCM cookie value, opens such
 * values again, and keeps a time of last revocation per user. Encode and Open work on raw bytes
 * and convert through base64url and unbase64url; the cookie helpers at the end add the expiry and
 * revocation checks on top of Open. The server's codec lives in serverCodec under keyMu:
 * LoadUserCookieKey replaces it, and UserCookie makes one with a random key if none was loaded.
 * The revocations are one object for the whole process, and its Load decides whether Revoke also
 * writes a file.
 */
#include "tessim/user_cookie.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "qarn/format.h"
#include "qarn/logging.h"

namespace tessim {

namespace {

// A raw value is version byte, nonce, ciphertext, tag; kTimeBytes is the 8-byte issue time plus
// the 4-byte lifetime at the front of the plaintext, so the shortest raw value Open accepts is 1 +
// 12 + 12 + 16 = 41 bytes.
constexpr size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;
constexpr unsigned char kVersion = 2;
constexpr size_t kTimeBytes = 12;  // issue time and lifetime
constexpr size_t kMaxValue = 4096;

std::mutex keyMu;
// Read and replaced only under keyMu; callers hold a shared_ptr, so a codec stays alive for
// requests already using it when a new key is installed.
std::shared_ptr<const UserCookieCodec> serverCodec;

std::string base64url(const std::string& raw) {
  // Four characters per started three-byte group plus the NUL that EVP_EncodeBlock writes: 44 raw
  // bytes need 15 groups, so 60 characters and the NUL.
  std::string out((raw.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  // n excludes the NUL; the padding is then stripped and two characters are swapped, so 44 bytes
  // end as 59 characters.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> unbase64url(std::string_view text) {
  std::string in(text);
  for (char& c : in) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return std::nullopt;
    }
  }
  // A length of 4k+1 cannot come from whole bytes: 5 characters give pad 3 and are refused, while
  // 59 characters get one '=' to make 60.
  size_t pad = (4 - in.size() % 4) % 4;
  if (pad == 3) return std::nullopt;
  in.append(pad, '=');
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock returns three bytes per four characters and counts padding as zero bytes, so
  // the pad is taken off: 60 characters with one '=' give 45 - 1 = 44 bytes.
  out.resize(static_cast<size_t>(n) - pad);
  // One text per value: the unused low bits of the last character must be zero.
  if (base64url(out) != text) return std::nullopt;
  return out;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return {};
  return out;
}

struct Cipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Cipher() { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM fetched once: named by EVP_aes_256_gcm(), every init fetches it again from
// the provider under the library's store lock, on each request of every handler thread.
const EVP_CIPHER* gcm() {
  static EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return fetched ? fetched : EVP_aes_256_gcm();
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

qarn::Error fileError(std::string_view op, const std::string& path) {
  return qarn::Error{std::string(op) + " " + path + ": " + std::strerror(errno)};
}

// Reads up to 33 bytes so that a longer file is caught: 31 and 33 bytes both fail the size check.
// missing is set only when open fails with ENOENT, which tells the caller to create the file.
std::optional<qarn::Error> readKey(const std::string& path, std::string* key, bool* missing) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  *missing = fd < 0 && errno == ENOENT;
  if (fd < 0) return fileError("open", path);
  char buf[kKeyBytes + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = fileError("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != kKeyBytes) {
    return qarn::Error{"cookie key file " + path + " must hold exactly 32 bytes"};
  }
  key->assign(buf, kKeyBytes);
  return std::nullopt;
}

// Writes a new key to a private temporary file and links it into place, so that a crash
// never leaves a short key file and two processes starting at once agree on one key.
std::optional<qarn::Error> makeKey(const std::string& path) {
  std::string key = randomBytes(kKeyBytes);
  if (key.empty()) return qarn::Error{"no secure random bytes for the cookie key"};
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fileError("create", tmp);
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  auto err = ok ? std::optional<qarn::Error>() : fileError("write", tmp);
  if (::close(fd) != 0 && !err) err = fileError("close", tmp);
  // EEXIST means another process linked its key first; that is not an error, and the caller's
  // second read picks up that key. The temporary name is removed in every case.
  if (!err && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) err = fileError("link", path);
  ::unlink(tmp.c_str());
  return err;
}

void putBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t getBigEndian(std::string_view in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return v;
}

// The last revocation of each user, and the file that keeps them.
class Revocations {
 public:
  // Parses into a local map and swaps it in under mu_ only at the end, so lookups never see a
  // half-read file. Lines without a blank, with a bad number or with a bad escape are skipped, and
  // a user named on several lines keeps the largest time.
  std::optional<qarn::Error> Load(const std::string& path) {
    std::map<std::string, int64_t, std::less<>> read;
    std::ifstream in(path);
    if (!in && errno != ENOENT) return fileError("open", path);
    std::string line;
    while (std::getline(in, line)) {
      size_t blank = line.find(' ');
      int64_t at = 0;
      std::string user;
      if (blank == std::string::npos || !qarn::ParseInt64(line.substr(0, blank), &at) ||
          !unescape(line.substr(blank + 1), &user)) {
        continue;
      }
      read[user] = std::max(read[user], at);
    }
    std::lock_guard lock(mu_);
    path_ = path;
    notBefore_ = std::move(read);
    return std::nullopt;
  }

  // 0 for a user never revoked, so every later issue time passes the check issued <= NotBefore.
  int64_t NotBefore(std::string_view user) const {
    std::lock_guard lock(mu_);
    auto it = notBefore_.find(user);
    return it == notBefore_.end() ? 0 : it->second;
  }

  void Revoke(std::string_view user) {
    std::lock_guard lock(mu_);
    int64_t now = NowMicros();
    auto it = notBefore_.find(user);
    if (it == notBefore_.end()) it = notBefore_.emplace(std::string(user), 0).first;
    // Strictly above the previous time even when the clock has not moved or went back: a previous
    // 1000 and a clock still at 1000 give 1001, so a cookie issued at 1000 is refused.
    it->second = std::max(now, it->second + 1);
    // Values issued before a full lifetime ago have expired anyway.
    int64_t old = now - (kUserCookieLifetime + 3600) * 1000000;
    // With the 86400-second lifetime the cutoff is 90000 seconds before now; the entry just set is
    // at least now, so it stays.
    std::erase_if(notBefore_, [&](const auto& e) { return e.second < old; });
    // With no path loaded the revocation lives in memory only.
    if (!path_.empty()) save();
  }

 private:
  static std::string escape(std::string_view user) { return qarn::PercentEscape(user, "%"); }
  // Each '%' and the two characters after it become one byte through PercentByte; one bad sequence
  // makes Load skip the whole line. Appends to out, so Load passes an empty string.
  static bool unescape(std::string_view in, std::string* out) {
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '%') {
        out->push_back(in[i]);
        continue;
      }
      int b = qarn::PercentByte(in, i);
      if (b < 0) return false;
      out->push_back(static_cast<char>(b));
      i += 2;
    }
    return true;
  }

  // Under mu_. A failure is logged: the revocation holds in memory until the next restart.
  void save() {
    std::string text;
    for (const auto& [user, at] : notBefore_) text += std::to_string(at) + " " + escape(user) + "\n";
    std::string tmp = path_ + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    // rename replaces the old file in one step, so a later Load sees either the old or the new
    // list.
    if (ok && ::rename(tmp.c_str(), path_.c_str()) != 0) ok = false;
    if (!ok) {
      QLOG("user cookie revocations not saved:", path_ + ":", std::strerror(errno));
      if (fd >= 0) ::unlink(tmp.c_str());
    }
  }

  mutable std::mutex mu_;
  std::string path_;
  std::map<std::string, int64_t, std::less<>> notBefore_;
};

Revocations& revocations() {
  static Revocations r;
  return r;
}

}  // namespace

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

UserCookieCodec::UserCookieCodec(std::string key) : key_(std::move(key)) {}

std::string UserCookieCodec::Encode(std::string_view user) const {
  return Encode(user, NowMicros(), kUserCookieLifetime);
}

std::string UserCookieCodec::Encode(std::string_view name, int64_t issued, int64_t lifetime) const {
  // The key must be 32 bytes and the lifetime must fit the 4-byte field, 0 to 4294967295 seconds;
  // otherwise, as when random bytes fail, the result is empty.
  if (key_.size() != kKeyBytes || lifetime < 0 || lifetime > UINT32_MAX) return {};
  std::string nonce = randomBytes(kNonceBytes);
  if (nonce.empty()) return {};
  // Issue time, lifetime, then the name: "ann" gives 15 bytes and a raw value of 1 + 12 + 15 + 16
  // = 44 bytes.
  std::string plain;
  putBigEndian(plain, static_cast<uint64_t>(issued), 8);
  putBigEndian(plain, static_cast<uint64_t>(lifetime), 4);
  plain.append(name);
  std::string_view user = plain;
  std::string out(1 + kNonceBytes + user.size() + kTagBytes, '\0');
  out[0] = static_cast<char>(kVersion);
  out.replace(1, kNonceBytes, nonce);
  auto* cipherText = reinterpret_cast<unsigned char*>(out.data() + 1 + kNonceBytes);
  Cipher c;
  int n = 0, fin = 0;
  // The cookie name goes in as additional authenticated data, so a value opens only under that
  // name. GCM gives exactly as many ciphertext bytes as plaintext and the final call writes none,
  // so the tag lands right after the ciphertext.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, gcm(), nullptr, bytes(key_), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &n, bytes(kUserCookieName), static_cast<int>(kUserCookieName.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, cipherText, &n, bytes(user), static_cast<int>(user.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, cipherText + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          cipherText + user.size()) != 1) {
    return {};
  }
  return base64url(out);
}

std::optional<UserToken> UserCookieCodec::Open(std::string_view value) const {
  // Key and length are checked before any decoding; the version byte is not encrypted and must
  // equal 2.
  if (key_.size() != kKeyBytes || value.size() > kMaxValue) return std::nullopt;
  auto raw = unbase64url(value);
  if (!raw || raw->size() < 1 + kNonceBytes + kTimeBytes + kTagBytes ||
      static_cast<unsigned char>((*raw)[0]) != kVersion) {
    return std::nullopt;
  }
  std::string_view nonce = std::string_view(*raw).substr(1, kNonceBytes);
  // len covers the time fields and the name, at least 12 bytes by the size check above.
  size_t len = raw->size() - 1 - kNonceBytes - kTagBytes;
  std::string_view cipherText = std::string_view(*raw).substr(1 + kNonceBytes, len);
  // Copied into a mutable string because the control call that sets the tag takes a non-const
  // pointer.
  std::string tag = raw->substr(1 + kNonceBytes + len);
  std::string user(len, '\0');
  Cipher c;
  int n = 0, fin = 0;
  // Mirrors Encode with the same additional data; the tag is set before the final call, which
  // fails when the nonce, ciphertext, tag, name or key differ.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, gcm(), nullptr, bytes(key_), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &n, bytes(kUserCookieName), static_cast<int>(kUserCookieName.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(user.data()), &n, bytes(cipherText),
                        static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(user.data()) + n, &fin) != 1) {
    return std::nullopt;
  }
  UserToken t;
  t.issued = static_cast<int64_t>(getBigEndian(user, 8));
  t.lifetime = static_cast<int64_t>(getBigEndian(std::string_view(user).substr(8), 4));
  t.user = user.substr(kTimeBytes);
  return t;
}

std::optional<std::string> UserCookieCodec::Decode(std::string_view value) const {
  std::optional<UserToken> t = Open(value);
  // Issue time is in microseconds and lifetime in seconds: issued at T with 3600 seconds it
  // expires at T + 3600000000. A lifetime of 0 is expired at once.
  if (!t || NowMicros() >= t->issued + t->lifetime * 1000000) return std::nullopt;
  return std::move(t->user);
}

std::optional<qarn::Error> LoadUserCookieRevocations(const std::string& path) {
  return revocations().Load(path);
}

void RevokeUserCookies(std::string_view user) { revocations().Revoke(user); }

std::optional<qarn::Error> LoadUserCookieKey(const std::string& path) {
  std::string key;
  bool missing = false;
  // A missing file is made and then read again, so when another process linked first its key is
  // used. Any error returns before the lock and leaves the installed codec unchanged.
  auto err = readKey(path, &key, &missing);
  if (missing) {
    if (auto made = makeKey(path)) return made;
    err = readKey(path, &key, &missing);
  }
  if (err) return err;
  std::lock_guard lock(keyMu);
  serverCodec = std::make_shared<UserCookieCodec>(std::move(key));
  return std::nullopt;
}

std::shared_ptr<const UserCookieCodec> UserCookie() {
  std::lock_guard lock(keyMu);
  // If random bytes fail here the key is empty, and that codec encodes to empty strings and opens
  // nothing.
  if (!serverCodec) serverCodec = std::make_shared<UserCookieCodec>(randomBytes(kKeyBytes));
  return serverCodec;
}

std::string UserCookieValue(const HttpRequest& request) {
  std::optional<std::string> value = request.FirstCookie(kUserCookieName);
  if (!value) return {};
  std::optional<UserToken> t = UserCookie()->Open(*value);
  if (!t || NowMicros() >= t->issued + t->lifetime * 1000000) return {};
  // A value issued at or before the user's last revocation is refused.
  if (t->issued <= revocations().NotBefore(t->user)) return {};
  return std::move(t->user);
}

void SetUserCookie(HttpResponse& reply, std::string_view user, bool secure) {
  // At least one microsecond after the last revocation, so a login right after a logout counts
  // even when the clock still reads the revocation's microsecond.
  int64_t issued = std::max(NowMicros(), revocations().NotBefore(user) + 1);
  reply.SetCookie(Cookie{std::string(kUserCookieName), UserCookie()->Encode(user, issued, kUserCookieLifetime), "/",
                         "", 0, true, secure, "Lax"});
}

void DeleteUserCookie(HttpResponse& reply, bool secure) {
  reply.SetCookie(Cookie{std::string(kUserCookieName), "", "/", "", -1, true, secure, "Lax"});
}

}  // namespace tessim
