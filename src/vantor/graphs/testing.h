// Test helpers of the chart writers: golden files and an XML well-formedness check.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <expat.h>
#include <gtest/gtest.h>

#include "testing/paths.h"

namespace vantor::graphs::testing {

// Empty when text is a well-formed XML document, else expat's message with its line.
inline std::string XMLError(const std::string& text) {
  XML_Parser p = XML_ParserCreate("UTF-8");
  std::string error;
  if (XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_ERROR) {
    error = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(p));
  }
  XML_ParserFree(p);
  return error;
}

// Character data inside the document's <text> elements, references resolved.
inline std::string XMLText(const std::string& text) {
  struct State {
    int inText = 0;
    std::string data;
  } state;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &state);
  XML_SetElementHandler(
      p,
      [](void* d, const XML_Char* name, const XML_Char**) {
        if (std::string_view(name) == "text") ++static_cast<State*>(d)->inText;
      },
      [](void* d, const XML_Char* name) {
        if (std::string_view(name) == "text") --static_cast<State*>(d)->inText;
      });
  XML_SetCharacterDataHandler(p, [](void* d, const XML_Char* s, int len) {
    auto* st = static_cast<State*>(d);
    if (st->inText) st->data.append(s, static_cast<size_t>(len));
  });
  XML_Parse(p, text.data(), static_cast<int>(text.size()), 1);
  XML_ParserFree(p);
  return state.data;
}

// Compares text with testdata/<name> beside the package (`dir` below the source tree);
// QD_UPDATE_GOLDEN=1 rewrites it. XML is also checked for well-formedness.
inline void ExpectGolden(const std::string& name, const std::string& text,
                         const std::string& dir = "src/vantor/graphs") {
  std::string path = testing_paths::Source(dir + "/testdata/" + name);
  if (std::getenv("QD_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << "golden file " << name;
  if (text.starts_with("<")) {
    EXPECT_EQ(XMLError(text), "") << name;
  }
}

}  // namespace vantor::graphs::testing
