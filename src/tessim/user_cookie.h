// The cookie "userid": the logged-in user's name between requests, also beyond the end of a
// session. Only this server can make or read it.
//
// Cookie value: URL-safe Base64 without padding of
//   byte  0        format version, 2
//   bytes 1..12    random nonce
//   bytes 13..n-17 encrypted with AES-256-GCM: the issue time (8 bytes, microseconds since
//                  1970, big-endian), the lifetime (4 bytes, seconds, big-endian), the user
//                  name
//   bytes n-16..   the GCM tag
// with the cookie name "userid" as additional authenticated data. Values of version 1 (the
// name alone, valid for ever) are no longer read: their holders log in again.
//
// A value counts until its lifetime has passed, and only when it was issued after the
// user's last revocation: logout, a password change and deleting the user revoke every
// value issued before. Revocations are kept in the file "cookie.revoked" of the home
// directory, one line "<microseconds> <user, percent-escaped>" per user, rewritten whole
// (through a temporary file) at each revocation; lines older than any lifetime are dropped.
//
// Key: 32 bytes in the key file "cookie.key" of the home directory, made with mode 0600 from
// secure random bytes at the first start; never built in. Until a key file is loaded, a random
// key made at first use serves (such cookies do not survive a restart).
//
// Thread safety: the codec is immutable; the server's key is installed at start-up.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qarn/value.h"
#include "tessim/http.h"

namespace tessim {

inline constexpr std::string_view kUserCookieName = "userid";
inline constexpr std::string_view kUserCookieKeyFile = "cookie.key";
inline constexpr std::string_view kUserCookieRevocationFile = "cookie.revoked";
// How long a login lasts without a new one.
inline constexpr int64_t kUserCookieLifetime = 24 * 3600;

// What a value holds.
struct UserToken {
  std::string user;
  int64_t issued = 0;    // microseconds since 1970
  int64_t lifetime = 0;  // seconds
};

// Microseconds since 1970 now.
int64_t NowMicros();

class UserCookieCodec {
 public:
  // key: 32 bytes.
  explicit UserCookieCodec(std::string key);
  // The cookie value for a user name, issued now for kUserCookieLifetime; empty when
  // encryption fails.
  std::string Encode(std::string_view user) const;
  std::string Encode(std::string_view user, int64_t issued, int64_t lifetime) const;
  // The token of an authentic value, whatever its time; none when the value was changed or
  // made under another key.
  std::optional<UserToken> Open(std::string_view value) const;
  // The user name of an authentic value whose lifetime has not passed.
  std::optional<std::string> Decode(std::string_view value) const;

 private:
  std::string key_;
};

// Reads the key file, making it when missing, and installs its key as the server's.
std::optional<qarn::Error> LoadUserCookieKey(const std::string& path);
// The codec with the server's key.
std::shared_ptr<const UserCookieCodec> UserCookie();
// Reads the revocations of the file, and keeps writing them there; a missing file is none.
std::optional<qarn::Error> LoadUserCookieRevocations(const std::string& path);
// Values issued for the user until now no longer count.
void RevokeUserCookies(std::string_view user);
// The user name of the request's "userid" cookie; empty when missing, not authentic,
// expired or revoked.
std::string UserCookieValue(const HttpRequest& request);
// No logged-in user: the empty name or "nobody", the user of a visitor without a login.
inline bool noUser(std::string_view user) { return user.empty() || user == "nobody"; }
// Sets "userid" for the browser session: path "/", HttpOnly, SameSite=Lax, Secure in secure
// mode; issued after the user's last revocation.
void SetUserCookie(HttpResponse& reply, std::string_view user, bool secure = false);
// Sends "userid" empty and expired.
void DeleteUserCookie(HttpResponse& reply, bool secure = false);

}  // namespace tessim
