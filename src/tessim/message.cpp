/*
 * Provides the HTTP message helpers: query decoding into FormValues, case-insensitive header
 * lookup and exact cookie lookup on requests, and response building that checks header and cookie
 * names and blanks out control bytes in values. Redirect and Error set status, headers and body
 * together through SetHeader, and SetCookieHeader renders a Cookie into a Set-Cookie value. The
 * rest are lookups: status reason phrases, content types by file extension, and conversion between
 * Unix seconds and HTTP dates in GMT.
 */
#include <strings.h>
#include <cstdio>
#include <time.h>

#include "qarn/format.h"
#include "qarn/logging.h"
#include "tessim/http.h"

namespace tessim {

namespace {

// Decodes a query component; false on a bad escape.
bool unescapeQuery(std::string_view in, std::string* out) {
  // "+" becomes a space and "%XY" becomes one byte; a "+" produced by "%2B" stays "+" because each
  // input byte is handled only once.
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      int b = qarn::PercentByte(in, i);
      if (b < 0) return false;
      c = static_cast<char>(b);
      // Skips the two bytes after '%' that the escape used, so "%41%2f" yields "A/".
      i += 2;
    }
    out->push_back(c);
  }
  return true;
}

bool sameName(std::string_view a, std::string_view b) {
  // The length check comes first, so strncasecmp never reads past the shorter view; the comparison
  // ignores ASCII case only.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isTokenChar(unsigned char c) {
  // Rejects controls, space, DEL and every byte above 0x7e, then the separator characters, so
  // names such as "Bad Name" or "" fail isToken.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string headerValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    // CR, LF and NUL become spaces, so a value can never end its header line or start a new one;
    // "1\r\nInjected" becomes "1  Injected".
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}


}  // namespace

void FormValues::Add(std::string_view name, std::string value) {
  // count_ counts every value added, duplicates included, and is what ParseQuery compares with its
  // cap.
  ++count_;
  // index_ maps each name to its slot in fields_, so fields keep first-seen order and a repeated
  // name appends to its existing values.
  if (auto it = index_.find(name); it != index_.end()) {
    fields_[it->second].second.push_back(std::move(value));
    return;
  }
  index_.emplace(std::string(name), fields_.size());
  fields_.emplace_back(std::string(name), std::vector<std::string>{std::move(value)});
}

std::string FormValues::Get(std::string_view name) const {
  const std::vector<std::string>* v = Values(name);
  // Returns the first value for the name, or an empty string when the name is missing.
  return v && !v->empty() ? (*v)[0] : std::string();
}

const std::vector<std::string>* FormValues::Values(std::string_view name) const {
  auto it = index_.find(name);
  // The pointer points into fields_ and stays valid only until a later Add grows that vector.
  return it == index_.end() ? nullptr : &fields_[it->second].second;
}

int ParseQuery(std::string_view query, FormValues& into, size_t maxValues, bool* tooMany) {
  int bad = 0;
  std::string name, value;
  size_t pos = 0;
  if (tooMany) *tooMany = false;
  // Using pos <= size lets the pair after the last "&" be read; pos = amp + 1 then passes the end
  // and stops the loop.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    // Empty pairs from "&&" or a trailing "&" are skipped and not counted.
    if (pair.empty()) continue;
    // The cap counts values already in into and is checked before each new pair, so exactly
    // maxValues pairs never set tooMany.
    if (into.Count() >= maxValues) {
      if (tooMany) *tooMany = true;
      break;
    }
    size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    // A pair without "=" gets an empty value; only the first "=" splits, so "n%61me=v=w" yields
    // name "name" and value "v=w".
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!unescapeQuery(rawName, &name) || !unescapeQuery(rawValue, &value)) {
      // A pair with a bad escape in its name or value is counted and dropped, so it is not charged
      // against the cap.
      ++bad;
      continue;
    }
    into.Add(name, value);
  }
  return bad;
}

std::string HttpRequest::Header(std::string_view name) const {
  for (auto& [n, v] : headers) {
    // When a header repeats, the first match wins, compared ignoring case.
    if (sameName(n, name)) return v;
  }
  return {};
}

std::optional<std::string> HttpRequest::FirstCookie(std::string_view name) const {
  for (auto& [n, v] : cookies) {
    // Cookie names match exactly, case included, and the first of several duplicates is returned.
    if (n == name) return v;
  }
  return std::nullopt;
}

void HttpResponse::SetHeader(std::string_view name, std::string_view value) {
  // Removes every header with this name, in any case, before adding the new one, so SetHeader
  // leaves at most one.
  DelHeader(name);
  AddHeader(name, value);
}

void HttpResponse::AddHeader(std::string_view name, std::string_view value) {
  // Names must be tokens; values are kept on one line by headerValue.
  if (!isToken(name)) {
    QLOG("http: header with an invalid name dropped");
    return;
  }
  headers_.emplace_back(std::string(name), headerValue(value));
}

void HttpResponse::DelHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return sameName(h.first, name); });
}

std::string HttpResponse::Header(std::string_view name) const {
  for (auto& [n, v] : headers_) {
    if (sameName(n, name)) return v;
  }
  return {};
}

void HttpResponse::SetCookie(const Cookie& cookie) {
  // Only the name is checked here; the value and attributes are filtered when SetCookieHeader
  // renders them.
  if (!isToken(cookie.name)) {
    QLOG("http: cookie with an invalid name dropped");
    return;
  }
  cookies_.push_back(cookie);
}

std::string ScriptPolicy(std::string_view nonce) {
  // With nonce "abc" the result is "script-src 'self' 'nonce-abc' 'report-sample'; object-src
  // 'none'; base-uri 'none'; frame-ancestors 'self'"; an empty nonce leaves out the nonce source.
  std::string p = "script-src 'self'";
  if (!nonce.empty()) {
    p += " 'nonce-";
    p += nonce;
    p += "'";
  }
  p += " 'report-sample'; object-src 'none'; base-uri 'none'; frame-ancestors 'self'";
  return p;
}

void HttpResponse::Redirect(std::string_view url, int code) {
  // The URL is escaped before it goes into Location and the HTML body; the tests show spaces, CR,
  // LF, quotes and angle brackets coming out as percent escapes, for example "/a b" as "/a%20b".
  std::string location = qarn::PercentEscape(url, "\"<>\\^`{|}");
  status = code;
  SetHeader("Location", location);
  SetHeader("Content-Type", "text/html; charset=utf-8");
  // The link text is the reason phrase, "Found" for 302, and the href is XML-escaped as well.
  body = "<a href=\"" + qarn::EscapeXML(location) + "\">" + std::string(StatusText(code)) + "</a>.\n";
}

void HttpResponse::Error(int code, std::string_view text) {
  status = code;
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  // nosniff keeps browsers to the declared plain-text type for the error text.
  SetHeader("X-Content-Type-Options", "nosniff");
  body.assign(text);
  body.push_back('\n');
}

std::string SetCookieHeader(const Cookie& c) {
  // Drops, rather than escapes, any byte outside the allowed set: cookie values keep only 0x21 to
  // 0x7e minus '"', ',', ';' and '\', while attributes keep printable ASCII except ';'.
  auto octets = [](std::string_view v, bool attribute) {
    std::string out;
    for (unsigned char ch : v) {
      bool ok = attribute ? (ch >= 0x20 && ch < 0x7f && ch != ';')
                          : (ch == 0x21 || (ch >= 0x23 && ch <= 0x2b) || (ch >= 0x2d && ch <= 0x3a) ||
                             (ch >= 0x3c && ch <= 0x5b) || (ch >= 0x5d && ch <= 0x7e));
      if (ok) out.push_back(static_cast<char>(ch));
    }
    return out;
  };
  // The name goes out as given; SetCookie stores only names that pass isToken.
  std::string out = c.name + "=" + octets(c.value, false);
  if (!c.path.empty()) out += "; Path=" + octets(c.path, true);
  if (!c.domain.empty()) out += "; Domain=" + octets(c.domain, true);
  // A positive maxAge is written as is, a negative one as Max-Age=0 so the browser deletes the
  // cookie, and zero adds no Max-Age, which gives a session cookie.
  if (c.maxAge > 0) out += "; Max-Age=" + std::to_string(c.maxAge);
  if (c.maxAge < 0) out += "; Max-Age=0";
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (!c.sameSite.empty()) out += "; SameSite=" + octets(c.sameSite, true);
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    // Codes not listed, such as 299, give an empty phrase.
    default: return "";
  }
}

std::string HttpDate(int64_t unixSeconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  // A time gmtime_r cannot convert gives an empty string.
  if (!::gmtime_r(&t, &tm)) return {};
  char buf[64];
  // Unix seconds 0 format as "Thu, 01 Jan 1970 00:00:00 GMT".
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  // A negative snprintf result yields an empty string instead of an invalid length.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // Copied so that strptime gets a NUL-terminated string.
  std::string s(text);
  struct tm tm {};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must match the format; any trailing bytes make parsing fail.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the parsed fields as UTC, mirroring the GMT output of HttpDate.
  return static_cast<int64_t>(::timegm(&tm));
}

std::string_view ContentTypeByExtension(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  // Extensions include the dot and match ignoring case, so ".HTM" finds text/html and "css" finds
  // nothing; unknown extensions give an empty view.
  for (auto& [e, type] : kTypes) {
    if (sameName(e, ext)) return type;
  }
  return {};
}

}  // namespace tessim
