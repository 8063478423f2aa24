// Running programs: arguments as they stand, exit status and standard error, time limit,
// output bound, environment.
#include "vantor/svn/command.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vantor::svn {
namespace {

using namespace std::chrono_literals;

// printf reuses its "[%s]" format for every argument, so each one appears bracketed exactly as
// passed; shell characters stay literal because no shell reads them.
TEST(Run, ArgumentsReachTheProgramAsTheyStand) {
  std::vector<std::string> args = {"a b", "$HOME", "; ls", "`id`", "-n", "", "\"q\"", "*"};
  Output o = svn::Run("printf", [&] {
    std::vector<std::string> a{"[%s]"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }(), {});
  // The message after << is built only when the assertion fails, and then error holds a value.
  ASSERT_FALSE(o.error) << o.error->text;
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "[a b][$HOME][; ls][`id`][-n][][\"q\"][*]");
}

// /dev/null exists but cannot be executed, yes writes until the 4096-byte bound stops it, and the
// last shell kills itself with signal 9. Standard error is kept even when the run fails.
TEST(Run, Failures) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    Limits limits;
    int status;
    const char* error;  // the beginning of the error text
    const char* err;    // standard error
  } cases[] = {
      {.name = "exit status", .program = "sh", .args = {"-c", "echo part; echo oops >&2; echo more >&2; exit 3"}, .limits = {}, .status = 3,
       .error = "sh: exit status 3", .err = "oops\nmore\n"},
      {"not installed", "no-such-program-qd", {}, {}, -1,
       "cannot start no-such-program-qd: No such file or directory", ""},
      {"not a program", "/dev/null", {}, {}, -1, "cannot start /dev/null: Permission denied", ""},
      {"hangs", "sleep", {"30"}, {200ms, 1024}, -1, "sleep: no answer within 200 ms", ""},
      {"writes too much", "yes", {}, {20s, 4096}, -1, "yes: output over 4096 bytes", ""},
      // A child that keeps the pipe open after its parent ended is waited for no longer.
      {"leaves a child", "sh", {"-c", "sleep 30 & echo started"}, {300ms, 1024}, -1,
       "sh: no answer within 300 ms", ""},
      {"killed", "sh", {"-c", "kill -9 $$"}, {}, -1, "sh: ended by signal 9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output o = svn::Run(c.program, c.args, c.limits);
    // ASSERT ends the whole test at the first case without an error.
    ASSERT_TRUE(o.error.has_value());
    EXPECT_TRUE(o.error->text.starts_with(c.error)) << o.error->text;
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(Run, OutputWithinTheBoundAndStandardErrorCut) {
  // Output exactly at the bound is no error, because only bytes beyond it count; the 100000 bytes
  // of standard error are cut to kMaxStderr.
  Output o = svn::Run("sh", {"-c", "head -c 4096 /dev/zero; head -c 100000 /dev/zero >&2"}, {20s, 4096});
  ASSERT_FALSE(o.error) << o.error->text;
  EXPECT_EQ(o.out.size(), 4096u);
  EXPECT_EQ(o.err.size(), kMaxStderr);
}

// A variable set just before the call must not reach the child.
TEST(Run, EnvironmentIsUtf8LocaleAndSearchPathOnly) {
  ::setenv("QD_TEST_SECRET", "do-not-pass", 1);
  Output o = svn::Run("env", {}, {});
  ::unsetenv("QD_TEST_SECRET");
  ASSERT_FALSE(o.error);
  EXPECT_NE(o.out.find("LC_ALL=C.UTF-8\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("PATH="), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("QD_TEST_SECRET"), std::string::npos) << o.out;
}

TEST(Run, CountsStartedProcesses) {
  int64_t before = ProcessesStarted();
  svn::Run("true", {}, {});
  svn::Run("no-such-program-qd", {}, {});
  svn::Run("false", {}, {});
  // There are three calls but two starts: a program that cannot be found is not counted.
  EXPECT_EQ(ProcessesStarted() - before, 2);
}

}  // namespace
}  // namespace vantor::svn
