#include "tessim/origin.h"

#include "qarn/logging.h"

namespace tessim {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool ChangesState(const HttpRequest& request) {
  const std::string& m = request.method;
  return !(m == "GET" || m == "HEAD" || m == "OPTIONS") || !request.files.empty();
}

std::optional<std::string> OriginOf(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  for (unsigned char c : authority) {
    // User info could make "http://ours@theirs" read as ours.
    if (c <= 0x20 || c == 0x7f || c == '@' || c == '\\') return std::nullopt;
  }
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty() || host == "[]") return std::nullopt;
  std::string out = scheme + "://" + lower(host);
  if (!port.empty() || authority.back() == ':') {
    if (!digits(port)) return std::nullopt;
    int n = std::stoi(std::string(port));
    if (n > 65535) return std::nullopt;
    if (n != (scheme == "https" ? 443 : 80)) out += ":" + std::to_string(n);
  }
  return out;
}

std::optional<std::string> OwnOrigin(const HttpRequest& request) {
  std::string host = request.Header("Host");
  if (host.empty() || host.find_first_of("/?#") != std::string::npos) return std::nullopt;
  return OriginOf((request.tls ? "https://" : "http://") + host);
}

bool SameOrigin(const HttpRequest& request) {
  std::optional<std::string> own = OwnOrigin(request);
  if (!own) return false;
  const std::string* origin = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (name.size() == 6 && lower(name) == "origin") {
      origin = &value;
      break;
    }
  }
  if (origin) {
    // An origin has no path; one that is present and not ours refuses, whatever the Referer says.
    size_t scheme = origin->find("://");
    if (scheme == std::string::npos || origin->find_first_of("/?#", scheme + 3) != std::string::npos) return false;
    return OriginOf(*origin) == own;
  }
  std::string referer = request.Header("Referer");
  return !referer.empty() && OriginOf(referer) == own;
}

Handler SameOriginOnly(Handler next) {
  return [next = std::move(next)](HttpRequest& request, HttpResponse& reply) {
    if (ChangesState(request) && !SameOrigin(request)) {
      std::string from = request.Header("Origin");
      if (from.empty()) from = request.Header("Referer");
      QLOG("refused a request from another origin:", qarn::logging::LogValue(request.method),
           qarn::logging::LogValue(request.path), from.empty() ? std::string("(none)") : qarn::logging::LogValue(from));
      return reply.Error(403, "Forbidden: the request does not come from this site's own pages");
    }
    next(request, reply);
  };
}

}  // namespace tessim
