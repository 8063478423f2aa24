// The application in a real browser: Debian's Chromium driven by playwright-core
// (testdata/browser_driver.js), one browser for every case, against qdserver serving the
// compiled-in trees in a home of its own. Each case checks that its pages met no console
// error, no failed request and no missing file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "qarn/text.h"
#include "vantor/divore2/db.h"
#include "vantor/zarvoqd1/testing.h"

extern char** environ;

namespace vantor::zarvoqd1 {
namespace {

using nlohmann::json;
using testing::Site;

// The node process of the driver, talked to a line at a time; stopped by its pid.
class Browser {
 public:
  explicit Browser(const std::string& logFile) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string node = "node", script = QD_SOURCE_DIR "/src/vantor/zarvoqd1/testdata/browser_driver.js";
    char* argv[] = {node.data(), script.data(), nullptr};
    std::vector<std::string> env = {"QD_NODE_MODULES=" QD_SOURCE_DIR "/node_modules",
                                    std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
                                    std::string("HOME=") + (getenv("HOME") ? getenv("HOME") : "/tmp")};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    hello_ = readLine(std::chrono::seconds(60));
  }
  ~Browser() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The first line: {"ready": true, "version": ...} once the browser runs.
  const json& hello() const { return hello_; }

  json Run(const std::string& scenario, const std::string& base, json args = json::object()) {
    std::string line = json{{"scenario", scenario}, {"base", base}, {"args", std::move(args)}}.dump() + "\n";
    for (std::string_view rest = line; !rest.empty();) {
      ssize_t n = ::write(to_, rest.data(), rest.size());
      if (n <= 0) return json{{"ok", false}, {"error", "the driver is gone"}};
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return readLine(std::chrono::seconds(120));
  }

 private:
  json readLine(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t eol;
    while ((eol = buffer_.find('\n')) == std::string::npos) {
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()).count());
      pollfd p{from_, POLLIN, 0};
      if (ms <= 0 || ::poll(&p, 1, ms) <= 0) return json{{"ok", false}, {"error", "no answer from the driver"}};
      char buf[65536];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return json{{"ok", false}, {"error", "the driver ended"}};
      buffer_.append(buf, static_cast<size_t>(n));
    }
    std::string line = buffer_.substr(0, eol);
    buffer_.erase(0, eol + 1);
    json answer = json::parse(line, nullptr, false);
    return answer.is_discarded() ? json{{"ok", false}, {"error", "not JSON: " + line}} : answer;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  json hello_;
};

class InBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Site(true);
    // An item that a visitor's operations must leave alone.
    auto db = divore2::Open(site_->home() + "/data/qd.db");
    if (db.ok()) {
      qarn::Graph item = qarn::FromString("x1 Pump\ny m\nin 1");
      if (!db.value->Add(item)) pump_ = item.Node("id").String();
      db.value->Close();
    }
    browser_ = new Browser(site_->home() + "/browser.log");
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete site_;
  }

  void SetUp() override {
    ASSERT_TRUE(site_->serving()) << site_->log();
    ASSERT_TRUE(browser_->hello().value("ready", false))
        << browser_->hello().dump() << vantor::tessim::testing::read(site_->home() + "/browser.log");
  }

  // Runs the scenario; it must end without an error, and its pages without a problem.
  json run(const std::string& scenario, json args = json::object()) {
    json answer = browser_->Run(scenario, site_->url(""), std::move(args));
    EXPECT_TRUE(answer.value("ok", false)) << answer.value("error", "") << "\n" << site_->log();
    EXPECT_EQ(answer.value("problems", json::array()), json::array()) << scenario;
    return answer.value("values", json::object());
  }

  static Site* site_;
  static Browser* browser_;
  static std::string pump_;
};

Site* InBrowser::site_ = nullptr;
Browser* InBrowser::browser_ = nullptr;
std::string InBrowser::pump_;

TEST_F(InBrowser, AVisitorIsSentToTheLoginAndNoOperationRuns) {
  ASSERT_FALSE(pump_.empty());
  std::string del = "/item/" + pump_ + "?f=del&delId=" + pump_;
  struct Case {
    std::string path;
    std::string landed;
  } cases[] = {
      {del, "/login?redirect=/item/" + pump_},
      {"/?f=del&delId=" + pump_, "/login?redirect=/"},
      {"/trash?f=move&srcId=" + pump_ + "&destId=3&rel=-", "/login?redirect=/trash"},
      {"/login?f=del&delId=" + pump_, "/login?f=del&delId=" + pump_},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    json v = run("visitorSentToLogin", {{"path", k.path}});
    EXPECT_EQ(v.value("url", ""), k.landed);
    EXPECT_EQ(v.value("form", 0), 1);
  }
  auto db = divore2::Open(site_->home() + "/data/qd.db");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.value->GetId(pump_).Node("x1").String(), "Pump");
  EXPECT_EQ(db.value->RelatedDown("3", "-", "", "").Len(), 0);
  db.value->Close();
}

TEST_F(InBrowser, LogInAndLogOut) {
  json v = run("loginAndLogout", {{"path", "/login"}, {"user", "admin"}, {"password", testing::kAdminPassword}});
  EXPECT_EQ(v.value("landed", ""), "/");
  EXPECT_NE(v.value("cookiesIn", "").find("userid"), std::string::npos);
  EXPECT_EQ(v.value("cookiesOut", "x"), "");
  EXPECT_EQ(v.value("afterLogout", ""), "/login");
}

TEST_F(InBrowser, AWrongPasswordKeepsTheVisitorOut) {
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {{"admin", "wrong"}, {"admin", ""}, {"nosuch", "secret"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.user) + "/" + k.password);
    json v = run("wrongPassword", {{"user", k.user}, {"password", k.password}});
    EXPECT_TRUE(v.value("url", "").starts_with("/login")) << v.dump();
    EXPECT_EQ(v.value("cookies", "x"), "");
  }
}

}  // namespace
}  // namespace vantor::zarvoqd1
