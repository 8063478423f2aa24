// Inline replacements of visible text: images, links, bold, emphasis, form fields and the
// icons of "-implements" and "-tests" links. Each step replaces every non-overlapping match
// from the left; a step whose literal part is absent from the text is skipped.
#include <re2/re2.h>

#include "vantor/document/internal.h"

namespace vantor::document::internal {

namespace {

struct Step {
  RE2 re;
  std::string_view needle;  // present in every match
  std::string_view rewrite;
};

RE2::Options options() {
  // Bytes, not characters: every pattern starts and ends with an ASCII byte and its other
  // parts are ASCII classes or negations, so matches are the same on valid UTF-8, and a
  // stray invalid byte is matched like any other character.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const Step* steps() {
  static const Step kSteps[] = {
      {RE2(R"(!\[([^\]]+)\]\( *([^ ]+) *([^\)]*)\))", options()), "![", R"(<img style="\3" src="\2">)"},
      {RE2(R"(!\[\]\( *([^ ]+) *(.*)\))", options()), "![](", R"(<img style="\2" src="\1">)"},
      {RE2(R"(\[([^\]]+)\]\(([^\)]+)\))", options()), "](", R"(<a href="\2">\1</a>)"},
      {RE2(R"(\[\]\(([^\)]+)\))", options()), "[](", R"(<a href="\1">\1</a>)"},
      {RE2(R"(\*\*([^\*]+)\*\*)", options()), "**", R"(<b>\1</b>)"},
      {RE2(R"(\*([^\*]+)\*)", options()), "*", R"(<em>\1</em>)"},
  };
  return kSteps;
}

struct Plain {
  std::string_view from, to;
};
constexpr Plain kPlain[] = {
    {"___?", "<input class='form-control' type='text'/>"},
    {"_ok_?", "<input class='btn btn-primary' type='submit' value='Submit'>"},
    {">-implements</a>",
     "><img class='icon' src='/static/icons/bl/arrow-right.svg'><img class='icon' "
     "src='/static/icons/bl/implements.svg'></a>"},
    {">-tests</a>",
     "><img class='icon' src='/static/icons/bl/arrow-left.svg'><img class='icon' "
     "src='/static/icons/bl/tests.svg'></a>"},
};

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(s.size() + to.size());
  size_t last = 0;
  for (; at != std::string::npos; at = s.find(from, last)) {
    out.append(s, last, at - last);
    out.append(to);
    last = at + from.size();
  }
  out.append(s, last, std::string::npos);
  s.swap(out);
}

// Whether any step can match: every pattern needs "](" or "*", every plain step "_?" or
// ">-".
bool mayChange(std::string_view t) {
  return t.find("](") != std::string_view::npos || t.find('*') != std::string_view::npos ||
         t.find("_?") != std::string_view::npos || t.find(">-") != std::string_view::npos;
}

}  // namespace

void inLine(std::string_view text, std::string& out) {
  if (!mayChange(text)) {
    out.append(text);
    return;
  }
  std::string s(text);
  const Step* st = steps();
  for (size_t i = 0; i < 6; ++i) {
    if (s.find(st[i].needle) != std::string::npos) RE2::GlobalReplace(&s, st[i].re, st[i].rewrite);
  }
  for (const Plain& p : kPlain) replaceAll(s, p.from, p.to);
  out.append(s);
}

}  // namespace vantor::document::internal
