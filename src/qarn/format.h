// Sprintf: formatted texts with the verbs the system's messages use.
//   %v %s  default text form        %d  decimal integer      %f %.Nf  fixed float
//   %q     double-quoted, escaped    %c  character of a code   %x  hexadecimal
//   %t     boolean                   %g  shortest float        %%  a percent sign
// Width and the flags "-" and "0" are honoured. A verb without argument writes
// "%!v(MISSING)"; arguments beyond the verbs are ignored.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/graph.h"

namespace qarn {

std::string SprintfValues(std::string_view format, const std::vector<Value>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfValues(format, std::vector<Value>{Value(args)...});
}

// A text in double quotes with backslash escapes, as %q writes it.
std::string Quote(std::string_view s);

// The text with the XML (and HTML) reserved characters & < > " ' written as entities, safe
// in element content and in attribute values of either quote.
std::string EscapeXML(std::string_view s);
void AppendEscapedXML(std::string& out, std::string_view s);

// The byte of the escape "%XX" starting at s[i], or -1 when no two hex digits follow.
int PercentByte(std::string_view s, size_t i);
// The text with its "%XX" escapes decoded (and "+" as a blank with `plusAsBlank`, as query
// parameters write it); a "%" without two hex digits after it stays as it is.
std::string PercentDecode(std::string_view s, bool plusAsBlank = false);
// The text with "%XX" (upper-case digits) for every byte of `reserved`, every control
// byte, the blank and every byte from 0x7f up.
std::string PercentEscape(std::string_view s, std::string_view reserved);

// Two hex digits of one byte.
void AppendHexByte(std::string& out, unsigned char byte, bool upper = false);
// Two lower-case hex digits per byte.
std::string Hex(std::string_view bytes);

// The bytes that Trim drops by default: the ASCII white space.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// The text without the given bytes at either end.
std::string_view Trim(std::string_view s, std::string_view bytes = kAsciiSpace);

}  // namespace qarn
