/*
 * Tests the `Strings` methods by calling them through the method table, as templates do, comparing
 * each result and the exact trace lines. It also checks CSV cell defusing and quoting, and the
 * parameter and result kinds that the table records for the methods. `call` installs a log sink
 * only for the length of one call and removes it afterward, so trace lines from one case never
 * reach another.
 */
#include "vantor/strings/strings.h"

#include <gtest/gtest.h>

#include "qarn/logging.h"
#include "vantor/strings/text.h"

namespace vantor::strings {
namespace {

// Calls a method by name as templates do, collecting the trace lines.
struct Traced {
  qarn::Value result;
  std::vector<std::string> trace;
};

Traced call(std::string_view name, std::vector<qarn::Value> args) {
  // One static instance is reused, since `Strings` has no state.
  static Strings strings;
  Traced out;
  const qarn::Method* m = strings.methods().find(name);
  EXPECT_NE(m, nullptr) << name;
  if (!m) return out;
  // The lambda captures `out` by reference, so the sink must be cleared before `call` returns.
  qarn::logging::SetSink([&](std::string_view line) {
    // drop the time, file and line prefix
    size_t a = line.find(' '), b = line.find(' ', a + 1);
    // The message starts after the second space.
    std::string_view msg = line.substr(b + 1);
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    out.trace.emplace_back(msg);
  });
  // Arguments go through `CallMethod`, so the test sees the same conversions that templates get.
  auto r = qarn::CallMethod(strings, *m, args);
  qarn::logging::SetSink({});
  EXPECT_TRUE(r.ok()) << r.errorText();
  out.result = r.value;
  return out;
}

qarn::Value I(int64_t x) { return qarn::Value(x); }

TEST(Strings, Methods) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<qarn::Value> args;
    qarn::Value want;
    std::vector<std::string> trace;
  } cases[] = {
      {.name = "prefix", .method = "HasPrefix", .args = {"/info/start", "/info"}, .want = true,
       .trace = {}},
      {"not a prefix", "HasPrefix", {"/in", "/info"}, false, {}},
      {"empty prefix", "HasPrefix", {"x", ""}, true, {}},
      {"suffix", "HasSuffix", {"a.md", ".md"}, true, {"Strings.HasSuffix a.md .md"}},
      {"not a suffix", "HasSuffix", {"a.md", ".html"}, false, {"Strings.HasSuffix a.md .html"}},
      {"negative end", "Substring", {"abcdef", I(1), I(-1)}, "bcde",
       {"Strings.Substring abcdef 1 -1", "Strings.Substring abcdef 1 5 6"}},
      {"inside", "Substring", {"abcdef", I(0), I(3)}, "abc",
       {"Strings.Substring abcdef 0 3", "Strings.Substring abcdef 0 3 6"}},
      {"numbers as text", "Substring", {"abcdef", "2", "4"}, "cd",
       {"Strings.Substring abcdef 2 4", "Strings.Substring abcdef 2 4 6"}},
      {"end past the text", "Substring", {"abc", I(1), I(10)}, "bc",
       {"Strings.Substring abc 1 10", "Strings.Substring abc 1 10 3"}},
      {"start after end", "Substring", {"abc", I(2), I(1)}, "",
       {"Strings.Substring abc 2 1", "Strings.Substring abc 2 1 3"}},
      {"negative start", "Substring", {"abc", I(-4), I(-10)}, "",
       {"Strings.Substring abc -4 -10", "Strings.Substring abc -4 -7 3"}},
      {"formula defused", "DefusedCell", {"=HYPERLINK(\"http://evil.example/\",\"click\")"},
       "'=HYPERLINK(\"http://evil.example/\",\"click\")", {}},
      {"plain cell", "DefusedCell", {"Pump = 2"}, "Pump = 2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Traced t = call(c.method, c.args);
    // Values are compared with `SameValue` and printed as text on failure.
    EXPECT_TRUE(qarn::SameValue(t.result, c.want)) << qarn::_string(t.result);
    EXPECT_EQ(t.trace, c.trace);
  }
}

// A spreadsheet reads a cell that begins with one of these as a formula (TAB and CR as the
// start of one after it drops them): each is kept as text by a leading "'".
TEST(Strings, CsvCellsStartNoFormula) {
  struct {
    std::string in, cell, field;
  } cases[] = {
      {"=1+1", "'=1+1", "'=1+1"},
      {"+1", "'+1", "'+1"},
      {"-2+3", "'-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1", "'\t=1"},
      {"\r=1", "'\r=1", "\"'\r=1\""},
      {"=A1,\"x\"", "'=A1,\"x\"", "\"'=A1,\"\"x\"\"\""},
      {"a,b", "a,b", "\"a,b\""},
      {"say \"=1\"", "say \"=1\"", "\"say \"\"=1\"\"\""},
      {" =1", " =1", " =1"},
      {"", "", ""},
      {"'=1", "'=1", "'=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DefusedCell(c.in), c.cell);
    std::string field;
    AppendCsvField(field, c.in);
    EXPECT_EQ(field, c.field);
  }
}

TEST(Strings, Kinds) {
  Strings s;
  const qarn::Method* sub = s.methods().find("Substring");
  ASSERT_NE(sub, nullptr);
  // Kinds are taken from the C++ signature of `Substring`: text, then two int64.
  EXPECT_EQ(sub->params, (std::vector<qarn::Kind>{qarn::Kind::Text, qarn::Kind::Int64,
                                                  qarn::Kind::Int64}));
  EXPECT_EQ(sub->results, std::vector<qarn::Kind>{qarn::Kind::Text});
  EXPECT_EQ(s.methods().find("HasPrefix")->results, std::vector<qarn::Kind>{qarn::Kind::Bool});
  EXPECT_FALSE(sub->notFromDocuments);
}

}  // namespace
}  // namespace vantor::strings
