// The cookie record and the two views of an HTTP exchange that the session manager needs;
// the web server's request and reply implement them, so this package needs no HTTP code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace session {

struct Cookie {
  std::string name{};
  std::string value{};
  std::string path{};
  std::string domain{};
  // Seconds. 0: no Max-Age (ends with the browser session); negative: expire now (Max-Age=0).
  int64_t maxAge = 0;
  bool httpOnly = false;
  bool secure = false;
  std::string sameSite{};  // "Lax", "Strict", "None", or empty for none
};

// The cookies a request carries.
class CookieReader {
 public:
  virtual ~CookieReader() = default;
  // The value of the first cookie of that name, in the order the client sent them.
  virtual std::optional<std::string> FirstCookie(std::string_view name) const = 0;
};

// A reply that can set cookies.
class CookieWriter {
 public:
  virtual ~CookieWriter() = default;
  virtual void SetCookie(const Cookie& cookie) = 0;
};

}  // namespace session
