/*
 * Exposes byte-wise prefix, suffix and substring tests, plus spreadsheet-cell defusing, as methods
 * callable by name through a `qarn` method table. `HasSuffix` and `Substring` write trace lines
 * through `QLOG`.
 */
#include "vantor/strings/strings.h"

#include <algorithm>

#include "qarn/logging.h"
#include "vantor/strings/text.h"

namespace vantor::strings {

const qarn::MethodTable& Strings::methods() const {
  // Built once on first call and shared by every instance.
  static const qarn::MethodTable t{{
      qarn::Bind<&Strings::HasPrefix>("HasPrefix"),
      qarn::Bind<&Strings::HasSuffix>("HasSuffix"),
      qarn::Bind<&Strings::Substring>("Substring"),
      qarn::Bind<&Strings::DefusedCell>("DefusedCell"),
  }};
  return t;
}

bool Strings::HasPrefix(const std::string& a, const std::string& b) const {
  return a.starts_with(b);
}

bool Strings::HasSuffix(const std::string& a, const std::string& b) const {
  QLOG("Strings.HasSuffix", a, b);
  return a.ends_with(b);
}

std::string Strings::Substring(const std::string& s, int64_t a, int64_t b) const {
  QLOG("Strings.Substring", s, a, b);
  auto len = static_cast<int64_t>(s.size());
  if (b < 0) b += len;
  // Logged after a negative end is shifted but before clamping. For "abcdef", 1, -1: len is 6 and
  // b becomes 5, so the result is substr(1, 4) = "bcde".
  QLOG("Strings.Substring", s, a, b, len);
  a = std::clamp<int64_t>(a, 0, len);
  b = std::clamp<int64_t>(b, 0, len);
  // This also covers a string that clamps to empty on both ends.
  if (a >= b) return {};
  return s.substr(static_cast<size_t>(a), static_cast<size_t>(b - a));
}

std::string Strings::DefusedCell(const std::string& s) const { return strings::DefusedCell(s); }

}  // namespace vantor::strings
