/*
 * Tests FlagSet against one fixed set of four flags: switches bu and log, string H and integer t.
 * The Flags struct is built anew for each case, so no value carries over between cases. One test
 * checks the values and leftover arguments after parsing, one checks the exact error texts, and
 * one compares the complete usage listing.
 */
#include "vantor/tessim/flags.h"

#include <gtest/gtest.h>

namespace vantor::tessim {
namespace {

// Members initialise in declaration order, so set exists before the flags are added. That order is
// also the order Usage lists them in.
struct Flags {
  FlagSet set{"qdserver"};
  bool* bu = set.Bool("bu", false, "make DB backups");
  bool* log = set.Bool("log", true, "turn logging ON/off");
  std::string* host = set.String("H", ":80", "set host:port");
  int64_t* t = set.Int("t", 10, "set http(s) timeout (seconds)");
};

// Each case gives the arguments and the expected values of all four flags, plus the leftover
// arguments. The first case, with no arguments, confirms that the defaults stand.
TEST(FlagSet, Parses) {
  struct Case {
    std::vector<std::string> args;
    bool bu, log;
    const char* host;
    int64_t t;
    std::vector<std::string> rest;
  } cases[] = {
      {.args = {}, .bu = false, .log = true, .host = ":80", .t = 10, .rest = {}},
      {{"-bu"}, true, true, ":80", 10, {}},
      {{"--bu", "-log=false"}, true, false, ":80", 10, {}},
      {{"-log=0", "-bu=T"}, true, false, ":80", 10, {}},
      {{"-H", "127.0.0.1:8080", "-t=0"}, false, true, "127.0.0.1:8080", 0, {}},
      {{"-H=", "-t", "-5"}, false, true, "", -5, {}},
      {{"-bu", "false"}, true, true, ":80", 10, {"false"}},  // a switch takes no next argument
      {{"-t", "3", "rest", "-bu"}, false, true, ":80", 3, {"rest", "-bu"}},
      {{"--", "-bu"}, false, true, ":80", 10, {"-bu"}},
      {{"-", "-bu"}, false, true, ":80", 10, {"-", "-bu"}},
  };
  // The trace joins the arguments with spaces, so a failing case names its own argument list.
  for (const Case& c : cases) {
    std::string trace;
    for (auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    Flags f;
    auto err = f.set.Parse(c.args);
    // This must be an ASSERT: it stops the case before the error text is used or the values are
    // read after a failed parse.
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(*f.bu, c.bu);
    EXPECT_EQ(*f.log, c.log);
    EXPECT_EQ(*f.host, c.host);
    EXPECT_EQ(*f.t, c.t);
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

// Each case expects Parse to fail with exactly this text. The failing argument comes first in
// every case, so the trace can show it.
TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {.args = {"-nosuch"}, .error = "flag provided but not defined: -nosuch"},
      {{"-H"}, "flag needs an argument: -H"},
      {{"-t", "ten"}, "invalid value \"ten\" for flag -t: parse error"},
      {{"-t=1.5"}, "invalid value \"1.5\" for flag -t: parse error"},
      {{"-bu=yes"}, "invalid value \"yes\" for flag -bu: parse error"},
      {{"---bu"}, "bad flag syntax: ---bu"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, "help requested"},
      {{"-help"}, "help requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Flags f;
    auto err = f.set.Parse(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, c.error);
  }
}

// The expected text also checks that the false default of bu is omitted and that the string
// default is shown quoted.
TEST(FlagSet, UsageListsEveryFlagInOrderWithItsDefault) {
  Flags f;
  EXPECT_EQ(f.set.Usage(),
            "Usage of qdserver:\n"
            "  -bu\n    \tmake DB backups\n"
            "  -log\n    \tturn logging ON/off (default true)\n"
            "  -H string\n    \tset host:port (default \":80\")\n"
            "  -t int\n    \tset http(s) timeout (seconds) (default 10)\n");
}

}  // namespace
}  // namespace vantor::tessim
