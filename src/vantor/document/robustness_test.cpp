// Random bytes and random dialect fragments through every operation: nothing may crash,
// hang or fail a sanitizer. Seeds are fixed so a failure repeats.
#include <gtest/gtest.h>

#include <random>

#include "vantor/document/document.h"

namespace vantor::document {
namespace {

// Runs one text through every public operation and discards the results, so the test fails only on
// a crash, a hang or a sanitizer report. A second document from the same text feeds
// CompareStructure. Each structure node yields a Part path made of its own text, or x when that is
// empty, plus a dot and its first child's text; that part is then rendered and cut again.
void everything(std::string_view text) {
  Document d = New(text);
  (void)Html(d);
  (void)HtmlWithLinks(d, "/b");
  (void)HtmlNoHeader(d);
  (void)Para1(d);
  qarn::Graph data = Data(d);
  qarn::Graph structure = Structure(d);
  Document ref = New(text);
  (void)CompareStructure(d, ref);
  for (const qarn::Graph& k : structure.Out()) {
    std::string path = k.This().textView().empty() ? "x" : std::string(k.This().textView());
    if (!k.Out().empty()) path += "." + std::string(k.Out()[0].This().textView());
    Document s = Part(d, path);
    (void)Html(s);
    (void)HtmlNoHeader(s);
    (void)Part(s, path);
  }
}

TEST(Robustness, RandomBytes) {
  std::mt19937 rng(20261215);
  for (int i = 0; i < 1500; ++i) {
    // Lengths run up to 199 bytes, and each byte can take any of the 256 values.
    std::string text(rng() % 200, '\0');
    for (char& c : text) c = static_cast<char>(rng() % 256);
    everything(text);
  }
}

TEST(Robustness, RandomFragments) {
  static const char* kFragments[] = {
      "# ", "## ", "#! ", "##! ", "#", "!", "{#k}", "{!t}", "{#", "}", "- ", "+ ", "  ", "\t", "\n",
      "\r\n", "\r", "\n\n", ".nh", ".bp", ".var ", ".csv ", ".csv hv", ".x", "hv", "| ", "|| ", "|---|",
      ":---", "|", "```", "`", "{", "> ", "[", "]", "(", ")", "![", "](", "*", "**", "___?", "_ok_?",
      ">-tests</a>", "\"", ",", "_", "a", "Title", "Über", "x = 1", "db.FT(R.id)", "[x] ", "[/]",
      "" /* a zero byte */, "\xC3", "\xA9", "é",
  };
  constexpr size_t kCount = sizeof(kFragments) / sizeof(kFragments[0]);
  std::mt19937 rng(42);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
      const char* f = kFragments[rng() % kCount];
      // The empty entry is written as one zero byte, which a C string cannot hold inside itself.
      text += *f ? std::string(f) : std::string(1, '\0');
    }
    everything(text);
  }
}

// Sizes and depths well past normal text: indentation cycling from 0 to 499 blanks, a run of
// 100000 #, header levels 1 to 12 so that some exceed 10, a 1 MiB line, and 20000 bracket openers.
TEST(Robustness, LargeAndDeepInput) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {.name = "deep list indentation", .text = [] {
         std::string t;
         for (int i = 0; i < 20000; ++i) t += std::string(static_cast<size_t>(i % 500), ' ') + "- x\n";
         return t;
       }()},
      {"long run of #", std::string(100000, '#') + " title\n"},
      {"many headers of every level", [] {
         std::string t = ".nh\n";
         for (int i = 0; i < 5000; ++i) t += std::string(static_cast<size_t>(1 + i % 12), '#') + " h\n";
         return t;
       }()},
      {"one long paragraph line", std::string(1 << 20, 'a')},
      {"many brackets", [] {
         std::string t;
         for (int i = 0; i < 20000; ++i) t += "![[](*";
         return t;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    everything(c.text);
  }
}

}  // namespace
}  // namespace vantor::document
