// The cookie "userid": the logged-in user's name between requests, also beyond the end of a
// session. Only this server can make or read it.
//
// Cookie value: URL-safe Base64 without padding of
//   byte  0        format version, 1
//   bytes 1..12    random nonce
//   bytes 13..n-17 the user name, encrypted with AES-256-GCM
//   bytes n-16..   the GCM tag
// with the cookie name "userid" as additional authenticated data.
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

class UserCookieCodec {
 public:
  // key: 32 bytes.
  explicit UserCookieCodec(std::string key);
  // The cookie value for a user name; empty when encryption fails.
  std::string Encode(std::string_view user) const;
  // The user name; none when the value was changed or made under another key.
  std::optional<std::string> Decode(std::string_view value) const;

 private:
  std::string key_;
};

// Reads the key file, making it when missing, and installs its key as the server's.
std::optional<qarn::Error> LoadUserCookieKey(const std::string& path);
// The codec with the server's key.
std::shared_ptr<const UserCookieCodec> UserCookie();
// The user name of the request's "userid" cookie; empty when missing or not authentic.
std::string UserCookieValue(const HttpRequest& request);
// Sets "userid" for the browser session: path "/", HttpOnly, SameSite=Lax, Secure in secure mode.
void SetUserCookie(HttpResponse& reply, std::string_view user, bool secure = false);
// Sends "userid" empty and expired.
void DeleteUserCookie(HttpResponse& reply, bool secure = false);

}  // namespace tessim
