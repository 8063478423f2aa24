/*
 * Builds a qarn graph from XML with expat's callback parser. FromXML registers Reader's static
 * handlers, which reach one Reader through the parser's user data. The Reader keeps a stack of
 * open element nodes with the root at the bottom. It buffers character data until an element start
 * or end, a comment, an instruction or a CDATA edge flushes it as a trimmed leaf under the
 * innermost open node. Input goes in parts of at most 2^30 bytes; the first error ends reading,
 * and a last flush keeps text read up to it.
 */
#include "vantor/gxml/gxml.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "vantor/normalize/normalize.h"
#include "vantor/strings/text.h"

namespace vantor::gxml {

using qarn::Graph;
using qarn::Value;

namespace {

// The local part of a qualified name: after a prefix and ":", when both are present.
std::string_view localName(std::string_view name) {
  size_t colon = name.find(':');
  // A leading or trailing colon keeps the whole name: ":a" and "a:" come back unchanged.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return name;
  return name.substr(colon + 1);
}

std::string elementName(std::string_view name) {
  std::string out = normalize::StripMarks(localName(name));
  // Only element names are cleaned like this; attribute names in start keep marks and '-', taking
  // just the local part.
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

struct Reader {
  XML_Parser parser;
  std::vector<Graph> stack;
  std::string text;  // character data of the current run

  void flush() {
    std::string_view t = strings::TrimSpace(text);
    if (!t.empty()) stack.back().Add(Value(t));
    text.clear();
  }

  static Reader& of(void* data) { return *static_cast<Reader*>(data); }

  static void start(void* data, const XML_Char* name, const XML_Char** atts) {
    Reader& r = of(data);
    r.flush();
    // The root is on the stack too, so at most kMaxDepth elements nest. Stopping without resume
    // makes XML_Parse fail, which ends the read loop.
    if (r.stack.size() > static_cast<size_t>(qarn::kMaxDepth)) {
      XML_StopParser(r.parser, XML_FALSE);
      return;
    }
    // Pending text was flushed first, so it lands before this element in the parent's children,
    // keeping document order.
    Graph n = r.stack.back().Add(Value(elementName(name)));
    for (const XML_Char** a = atts; a[0]; a += 2) {
      std::string attr = "@";
      attr += localName(a[0]);
      n.Add(Value(std::move(attr))).Add(Value(std::string_view(a[1])));
    }
    r.stack.push_back(n);
  }

  static void end(void* data, const XML_Char*) {
    Reader& r = of(data);
    r.flush();
    // The root at the bottom is never popped, so stack.back() always has a node to add to, even
    // after an unmatched end.
    if (r.stack.size() > 1) r.stack.pop_back();
  }

  static void chars(void* data, const XML_Char* s, int len) {
    of(data).text.append(s, static_cast<size_t>(len));
  }

  // Comments, processing instructions and CDATA bounds end a run of character data.
  static void boundary(void* data) { of(data).flush(); }
  static void comment(void* data, const XML_Char*) { boundary(data); }
  static void instruction(void* data, const XML_Char*, const XML_Char*) { boundary(data); }
};

}  // namespace

Graph FromXML(std::string_view bytes) {
  Graph root = Graph::New();
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) return root;
  Reader r{p, {root}, {}};
  XML_SetUserData(p, &r);
  XML_SetElementHandler(p, Reader::start, Reader::end);
  XML_SetCharacterDataHandler(p, Reader::chars);
  XML_SetCommentHandler(p, Reader::comment);
  XML_SetProcessingInstructionHandler(p, Reader::instruction);
  XML_SetCdataSectionHandler(p, Reader::boundary, Reader::boundary);
  // XML_Parse takes an int length: feed very large inputs in parts.
  constexpr size_t kPart = 1 << 30;
  // A do-while makes at least one call, so even empty input reaches XML_Parse with the final flag
  // set.
  do {
    size_t n = std::min(bytes.size(), kPart);
    bool last = n == bytes.size();
    if (XML_Parse(p, bytes.data(), static_cast<int>(n), last) != XML_STATUS_OK) break;
    bytes.remove_prefix(n);
  } while (!bytes.empty());
  r.flush();
  XML_ParserFree(p);
  return root;
}

}  // namespace vantor::gxml
