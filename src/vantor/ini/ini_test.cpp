/*
 * Writes each input as qd.ini in a per-process temporary folder, loads it and compares a one-line
 * dump of the graph. It also checks that the root carries no value, how repeated names are looked
 * up, and that failed loads give a null graph with an error text.
 */
#include "vantor/ini/ini.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qarn/testing.h"

namespace vantor::ini {
namespace {

using qarn::testing::Dump;

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps concurrent runs from sharing files.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("ini_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  qarn::Result<qarn::Graph> load(const std::string& text) {
    std::string path = (dir_ / "qd.ini").string();
    // Binary mode writes CR LF and every other byte exactly as given.
    std::ofstream(path, std::ios::binary) << text;
    return Load(path);
  }

  std::filesystem::path dir_;
};

// In "first content line decides", the raw section r takes "k = v" as Qarn text, which the dump
// shows as k(=(v)). In the key section s, "plain" has no " = " and is dropped.
TEST_F(IniTest, Rules) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  } cases[] = {
      {.name = "root keys and a section",
       .in = "browser = true\n[server]\nport = 8080\ntimeout = \"30\"\n",
       .want = "browser(true) server(port(8080) timeout(30))"},
      {"CR LF line ends", "a = 1\r\n[s]\r\nb = 2\r\n", "a(1) s(b(2))"},
      {"inline comment", "[s]\nx = 5 # a note\n", "s(x(5))"},
      {"no blanks around = is ignored", "[s]\ny = 6\nx=5\n", "s(y(6))"},
      {"two ' = ' ignored", "[s]\nx = 1 = 2\ny = 3\n", "s(y(3))"},
      {"key kept as written", "[s]\n  k  = v\n", "s(\"  k \"(v))"},
      {"value keeps inner blanks", "k =  a b \n", "k(\" a b \")"},
      {"one quote removed at each end", "a = \"\"x\"\"\nb = \"\nc = x\"\n",
       "a(\"\\\"x\\\"\") b(\"\") c(x)"},
      {"empty value", "k = \n", "k(\"\")"},
      {"comment lines", "# c\n; c\n\n[s]\n# y = 2\n;z = 3\nw = 4\n", "s(w(4))"},
      {"hash without blank is no comment line", "#k = 1\n", "#k(1)"},
      {"inline comment needs blanks", "k = a#b\nl = a #b\n", "k(a#b) l(\"a #b\")"},
      {"raw section", "[risk]\nparameters\n  k 10\n", "risk(parameters(k(10)))"},
      {"raw section with several nodes", "[r]\na 1\nb\n  c\n[s]\nx = y\n",
       "r(a(1) b(c)) s(x(y))"},
      {"raw section lines lose inline comments", "[r]\na 1 # note\nb 2\n", "r(a(1) b(2))"},
      {"first content line decides", "[s]\nk = v\nplain\n[r]\nplain\nk = v\n",
       "s(k(v)) r(plain k(=(v)))"},
      {"raw section at the end of the file", "[r]\nx", "r(x)"},
      {"raw lines before the first section are keys", "plain\nk = v\n", "k(v)"},
      {"section name trimmed, inner blank kept", "[ risk ]\nk = v\n", "\"risk \"(k(v))"},
      {"section line keeps its comment", "[risk] # text\nk = v\n", "\"risk] # text\"(k(v))"},
      {"section without closing bracket", "[risk\nk = v\n", "risk(k(v))"},
      {"empty section name", "[  \nk = v\n", "\"\"(k(v))"},
      {"repeated keys and sections", "[s]\nk = 1\nk = 2\n[s]\nk = 3\n", "s(k(1) k(2)) s(k(3))"},
      {"empty section", "[a]\n[b]\nk = v\n", "a b(k(v))"},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load(c.in);
    ASSERT_TRUE(r.ok()) << r.errorText();
    // Every case, the empty file included, yields a root without a value.
    EXPECT_TRUE(r.value.This().isNone());
    EXPECT_EQ(Dump(r.value), c.want);
  }
}

TEST_F(IniTest, Lookups) {
  auto r = load("browser = true\n[server]\nport = 8080\n[server]\nport = 9090\n");
  ASSERT_TRUE(r.ok());
  // Node reaches the first server section, whose port is 8080; the second section is kept but not
  // reached this way.
  EXPECT_EQ(r.value.Node("server").Node("port").String(), "8080");  // the first one
  EXPECT_TRUE(r.value.Node("browser").Bool());
}

TEST_F(IniTest, Errors) {
  auto missing = Load((dir_ / "missing.ini").string());
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(missing.value.isNull());
  EXPECT_NE(missing.errorText().find("No such file or directory"), std::string::npos);

  // A directory given as the path must fail in opening or reading rather than give an empty graph.
  auto dir = Load(dir_.string());
  EXPECT_FALSE(dir.ok());
  EXPECT_TRUE(dir.value.isNull());

  // One over-long line fails the whole load, even though the lines before it are valid.
  auto longLine = load("a = 1\n[s]\nk = " + std::string(70000, 'x') + "\n");
  EXPECT_FALSE(longLine.ok());
  EXPECT_TRUE(longLine.value.isNull());
  EXPECT_EQ(longLine.errorText(), "line longer than 65536 bytes");
}

}  // namespace
}  // namespace vantor::ini
