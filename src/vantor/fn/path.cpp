/*
 * Turns a raw URL path into the canonical form the resolver walks, and finds the extension of a
 * name. NormalizePath decodes every escape first and splits on "/" only afterwards, so an escaped
 * slash or dot is judged like a literal one: "/a%2F..%2Fb" is refused as a ".." segment.
 */
#include "vantor/fn/path.h"

#include "qarn/format.h"

namespace vantor::fn {

qarn::Result<std::string> NormalizePath(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      int b = qarn::PercentByte(raw, i);
      if (b < 0) return qarn::Error{"invalid escape in path"};
      c = static_cast<char>(b);
      // The two characters after "%" belong to the escape and are skipped.
      i += 2;
    }
    if (c == '\0') return qarn::Error{"invalid NUL byte in path"};
    decoded.push_back(c);
  }

  std::string out;
  out.reserve(decoded.size() + 1);
  size_t pos = 0;
  while (pos <= decoded.size()) {
    size_t slash = decoded.find('/', pos);
    if (slash == std::string::npos) slash = decoded.size();
    std::string_view seg(decoded.data() + pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return qarn::Error{"\"..\" not allowed in paths"};
    out.push_back('/');
    out.append(seg);
  }
  // A trailing "/" or "." segment keeps one slash at the end: "/a/./b/." yields segments a and b,
  // then "/a/b/".
  bool trailing = !decoded.empty() && (decoded.back() == '/' ||
                                       decoded.ends_with("/.") || decoded == ".");
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

std::string_view Extension(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  size_t sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return {};
  return path.substr(dot);
}

}  // namespace vantor::fn
