// Crash safety: a process that saves in a loop is killed with SIGKILL at chosen moments;
// after each kill the file is sound and holds every save the process acknowledged, byte
// for byte. The child is this test program run again with the disabled test below.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>

#include "qarn/logging.h"
#include "qarn/text.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/testing.h"

extern char** environ;

namespace divore2 {
namespace {

using qarn::Graph;

constexpr const char* kFileVariable = "QD_CRASH_FILE";

std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char ch : s) {
    out.push_back(kHex[ch >> 4]);
    out.push_back(kHex[ch & 15]);
  }
  return out;
}

void acknowledge(const Graph& saved) {
  std::string line = "ack " + saved.Node("uid").String() + " " + hex(saved.Text()) + "\n";
  ASSERT_EQ(write(STDOUT_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// The child: saves nodes (every third with a link) and, between them, posts of the add form
// (an object "form ..." and its link below the root) until it is killed, and writes
// "ack <uid> <hex of the stored text>" after each save that returned success.
TEST(CrashChild, DISABLED_SavesUntilKilled) {
  const char* file = getenv(kFileVariable);
  if (!file) GTEST_SKIP() << "run by CrashTest";
  qarn::logging::SetEnabled(false);
  auto db = Open(file);
  ASSERT_TRUE(db.ok()) << db.errorText();
  const std::string pid = std::to_string(getpid());
  for (int n = 0;; ++n) {
    std::string title = pid + " " + std::to_string(n);
    if (n % 2 == 1) {
      Graph post = qarn::FromString("obj\n y m\nobj1\n y ∋\n in 1\n out $obj.id\n");
      post.Node("obj").Add("x1").Add("form " + title);
      post.Node("obj").Add("doc").Add(std::string(static_cast<size_t>(n % 5) * 400, 'f'));
      Graph saved = db.value->FormAdds(post, "crash");
      ASSERT_EQ(saved.Node("ok").String(), "true") << saved.Text();
      acknowledge(post.Node("obj"));
      acknowledge(post.Node("obj1"));
      continue;
    }
    Graph r = testing::Record({{"x1", title.c_str()}, {"y", "m"}, {"in", "1"}});
    r.Add("doc").Add(std::string(static_cast<size_t>(n % 7) * 300, 'd'));
    if (n % 3 == 0) r.Add("_rel_y").Add("∋");
    auto e = db.value->Add(r);
    ASSERT_TRUE(e.ok()) << e.errorText();
    acknowledge(r);
  }
}

class CrashTest : public testing::StoreTest {
 protected:
  // Starts the child with its stdout on a pipe; gives its pid and the pipe's read end.
  pid_t Start(int* out) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CrashChild.DISABLED_SavesUntilKilled";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    std::string variable = std::string(kFileVariable) + "=" + file_;
    std::vector<char*> env{variable.data()};
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    *out = fds[0];
    return pid;
  }
};

TEST_F(CrashTest, AcknowledgedSavesSurviveSigkill) {
  EXPECT_TRUE(db_->Close().ok());
  db_.reset();
  std::mt19937 rng(20261215);
  std::map<std::string, std::string> acked;  // uid, stored text in hex
  std::string pending;                      // bytes of an unfinished line
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int out = -1;
    pid_t pid = Start(&out);
    ASSERT_GT(pid, 0);
    // Kill after a chosen number of acknowledgements, then a chosen number of
    // microseconds: in the middle of a save, or between two.
    const size_t goal = acked.size() + 1 + rng() % 40;
    const useconds_t pause = rng() % 2000;
    // Reads what the child wrote; false at the end of its output.
    auto take = [&] {
      char buf[65536];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.rfind("ack ", 0) != 0) continue;
        size_t blank = line.find(' ', 4);
        acked[line.substr(4, blank - 4)] = line.substr(blank + 1);
      }
      return true;
    };
    while (acked.size() < goal && take()) {
    }
    usleep(pause);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    // What the child wrote before it died was acknowledged too.
    while (take()) {
    }
    close(out);
    pending.clear();

    EXPECT_EQ(Text("pragma integrity_check"), "ok");
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(c,
                                 "select log.data, current.uid from log left join current on "
                                 "current.uid = log.uid where log.uid = ?1",
                                 -1, &s, nullptr),
              SQLITE_OK);
    int missing = 0;
    for (const auto& [uid, text] : acked) {
      sqlite3_bind_text(s, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) != SQLITE_ROW) {
        ++missing;
      } else {
        std::string data(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                         static_cast<size_t>(sqlite3_column_bytes(s, 0)));
        EXPECT_EQ(hex(data), text) << uid;
        EXPECT_EQ(sqlite3_column_type(s, 1), SQLITE_TEXT) << uid << " is not live";
      }
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_close(c);
    EXPECT_EQ(missing, 0);
    // A post's object never stays without its link, wherever the kill came.
    EXPECT_EQ(Count("select count(*) from current where x1 like 'form %' and id not in "
                    "(select out from current where y = '∋')"),
              0);
  }
  EXPECT_GT(acked.size(), 20u);
  // No link was left without its node.
  auto again = Open(file_);
  ASSERT_TRUE(again.ok()) << again.errorText();
  db_ = again.value;
  EXPECT_EQ(Count("select count(*) from current where y = '∋' and out not in (select id from current)"),
            0);
}

}  // namespace
}  // namespace divore2
