/*
 * Holds text formatting helpers: a printf-like formatter over Value lists, double-quoting with
 * escapes, XML entity escaping, percent encoding and decoding, hex dumps and trimming.
 * SprintfValues walks the format once. For each "%" directive it reads flags, width and precision,
 * takes the next argument, turns it into text by verb, then hands it to pad. Quote, Hex, hexOf and
 * the UTF-8 helpers do the per-verb conversions. The two hex digit tables are shared by hexOf and
 * AppendHexByte.
 */
#include "qarn/format.h"

#include <cstdio>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <utf8proc.h>

namespace qarn {

namespace {

// Returns -1 for any byte that is not a hex digit in either case. PercentByte treats -1 as "no
// escape here".
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// utf8proc_encode_char returns the byte count it wrote. When that is not positive, a fixed
// three-byte replacement sequence is appended instead of nothing.
void appendUtf8(char32_t c, std::string& out) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  if (n <= 0) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

// Pads s to width with blanks, or with zeros placed after any sign. For example "-5" at width 4
// with zero gives "-005": sign 1, fill 2. A text already as wide as width or wider is appended
// unchanged.
void pad(std::string& out, const std::string& s, int width, bool left, bool zero) {
  int fill = width - static_cast<int>(s.size());
  if (fill <= 0) {
    out += s;
    return;
  }
  if (left) {
    out += s;
    out.append(static_cast<size_t>(fill), ' ');
  } else if (zero) {
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    out.append(s, 0, sign);
    out.append(static_cast<size_t>(fill), '0');
    out.append(s, sign);
  } else {
    out.append(static_cast<size_t>(fill), ' ');
    out += s;
  }
}

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Integers become the hex digits of their magnitude with a leading "-" when negative, so -255
// gives "-ff". A Uint64 is never negative here, since its bits are read as unsigned. Any other
// value is hex-dumped from its text, so "AB" gives "4142".
std::string hexOf(const Value& v) {
  std::string s;
  if (v.isInteger()) {
    int64_t x = v.integer();
    bool neg = x < 0 && v.kind() != Kind::Uint64;
    // Negating in uint64_t keeps INT64_MIN from overflowing.
    uint64_t u = neg ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
    // The do-while writes at least one digit, so 0 gives "0".
    do {
      s.insert(s.begin(), kLowerHex[u & 15]);
      u >>= 4;
    } while (u);
    if (neg) s.insert(s.begin(), '-');
    return s;
  }
  return Hex(_string(v));
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are handled one at a time. Named escapes come first, then other control bytes
    // and 0x7F as "\xNN".
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // An invalid UTF-8 sequence has only its first byte escaped. Scanning resumes at the next
    // byte, so the following bytes are judged on their own.
    if (n <= 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    // Valid multibyte characters are copied as they are, not escaped.
    out.append(s.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  out.push_back('"');
  return out;
}

namespace {

// An empty view means the byte needs no entity. nextToEscape and AppendEscapedXML rely on that.
std::string_view xmlEntity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    default: return {};
  }
}

// The first byte from p on that needs an entity, or end. Most printed values have none:
// sixteen bytes are looked at in one step where the machine can.
const char* nextToEscape(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\'');
  for (; end - p >= 16; p += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(b, amp), _mm_cmpeq_epi8(b, lt)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, gt), _mm_cmpeq_epi8(b, quot)),
                     _mm_cmpeq_epi8(b, apos)));
    // Bit k of the mask is set when byte k matched, so the lowest set bit marks the first reserved
    // byte of the block.
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  // Checks the tail shorter than sixteen bytes, or every byte when SSE2 is absent.
  for (; p != end; ++p)
    if (!xmlEntity(*p).empty()) return p;
  return end;
}

}  // namespace

void AppendEscapedXML(std::string& out, std::string_view s) {
  // Runs of bytes that need no entity are appended whole: a byte at a time cost a render
  // a sixth of its time.
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* hit = nextToEscape(p, end);
    out.append(p, static_cast<size_t>(hit - p));
    // Stops after appending the last run, which may be empty.
    if (hit == end) return;
    out.append(xmlEntity(*hit));
    p = hit + 1;
  }
}

int PercentByte(std::string_view s, size_t i) {
  // Both digit bytes s[i+1] and s[i+2] must exist. For "%4" at i = 0, 2 >= 2 holds, so the result
  // is -1.
  if (i + 2 >= s.size()) return -1;
  int hi = hexDigit(s[i + 1]);
  // The second digit is only read when the first was valid.
  int lo = hi >= 0 ? hexDigit(s[i + 2]) : -1;
  return lo < 0 ? -1 : hi * 16 + lo;
}

std::string PercentDecode(std::string_view s, bool plusAsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int b = s[i] == '%' ? PercentByte(s, i) : -1;
    if (b >= 0) {
      out.push_back(static_cast<char>(b));
      // Skips the two digits; the loop's ++i skips the "%". So "%20" yields one blank and reading
      // continues after the "0".
      i += 2;
    } else {
      out.push_back(plusAsBlank && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

std::string PercentEscape(std::string_view s, std::string_view reserved) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // The blank falls under c <= 0x20. Every byte of a multibyte UTF-8 character is at least 0x80,
    // so "ü" becomes "%C3%BC".
    if (c <= 0x20 || c >= 0x7f || reserved.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('%');
      AppendHexByte(out, c, true);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void AppendHexByte(std::string& out, unsigned char byte, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  // High nibble first: 0xab gives "ab".
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 15]);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char c : bytes) AppendHexByte(out, c);
  return out;
}

std::string_view Trim(std::string_view s, std::string_view bytes) {
  size_t b = s.find_first_not_of(bytes);
  // Returns an empty view when every byte is one of those to drop, including for empty s.
  if (b == std::string_view::npos) return {};
  // The result is a view into s itself, from the first kept byte through the last kept one.
  return s.substr(b, s.find_last_not_of(bytes) - b + 1);
}

std::string EscapeXML(std::string_view s) {
  std::string out;
  AppendEscapedXML(out, s);
  return out;
}

std::string SprintfValues(std::string_view format, const std::vector<Value>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A "%" as the last byte writes "%!(NOVERB)" and ends the output.
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, zero = false;
    // Flags may come in any order and may repeat. "+" is read but sets nothing.
    for (; i < format.size() && (format[i] == '-' || format[i] == '0' || format[i] == '+'); ++i) {
      if (format[i] == '-') left = true;
      if (format[i] == '0') zero = true;
    }
    int width = 0;
    // A leading "0" has already been taken as a flag, so "%05d" means zero padding at width 5.
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
      width = width * 10 + (format[i] - '0');
    int precision = -1;
    if (i < format.size() && format[i] == '.') {
      precision = 0;
      for (++i; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
        precision = precision * 10 + (format[i] - '0');
    }
    // A directive cut off by the end of the format writes nothing.
    if (i >= format.size()) break;
    char verb = format[i];
    // "%%" takes no argument, whatever flags or width came before it.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // A verb with no argument left writes e.g. "%!d(MISSING)" and still consumes no argument.
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Value& a = args[next++];
    std::string s;
    switch (verb) {
      case 'd':
        // A Uint64 is printed from its unsigned value, so values above INT64_MAX do not come out
        // negative.
        if (a.kind() == Kind::Uint64) {
          s = std::to_string(*a.get<uint64_t>());
        } else if (a.isInteger()) {
          s = std::to_string(a.integer());
        } else {
          s = "%!d(" + _string(a) + ")";
        }
        break;
      case 'f':
      case 'F': {
        auto [f, ok] = _float64f(a);
        // Without a precision, six decimals are used: 1.5 gives "1.500000".
        s = ok ? FormatFixed(f, precision < 0 ? 6 : precision) : "%!f(" + _string(a) + ")";
        break;
      }
      case 'g': {
        auto [f, ok] = _float64f(a);
        s = ok ? FormatFloat(f) : "%!g(" + _string(a) + ")";
        break;
      }
      case 'q': s = Quote(_string(a)); break;
      // The argument's integer is taken as a code point; 0x20AC yields three UTF-8 bytes.
      case 'c': appendUtf8(static_cast<char32_t>(a.integer()), s); break;
      case 'x': s = hexOf(a); break;
      case 't':
      case 's':
      case 'v':
      default:
        s = _string(a);
        // Only %s applies the precision, as a maximum byte count.
        if (precision >= 0 && verb == 's' && s.size() > static_cast<size_t>(precision))
          s.resize(static_cast<size_t>(precision));
        break;
    }
    // Zero padding is dropped when "-" is also given, so left alignment always pads with blanks.
    pad(out, s, width, left, zero && !left);
  }
  return out;
}

}  // namespace qarn
