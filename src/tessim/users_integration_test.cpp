// User sources against real components: htpasswd files written by the htpasswd tool, and an
// LDAP directory served by a slapd of the test's own on a free loopback port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "qarn/logging.h"
#include "qarn/text.h"
#include "tessim/users.h"
#include "testing/wait.h"

extern char** environ;

namespace tessim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a fresh directory under the test temp folder, named with the process id so test processes
// running side by side never share it. Anything left from an earlier run with the same pid is
// removed first.
fs::path tempDir(const std::string& name) {
  fs::path dir = fs::path(::testing::TempDir()) / (name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Runs a program found through PATH with the test's environment, waits for it and returns its exit
// status. It returns -1 when the spawn fails or the child did not exit normally, for example when
// a signal killed it. argv points into args, so args must outlive the call.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects every logged line for as long as it lives, so a test can search the log for a password
// afterwards. The mutex is there because request threads may log at the same time. The destructor
// resets the sink, so the lambda's this never outlives the object.
class LogCapture {
 public:
  LogCapture() {
    qarn::logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { qarn::logging::SetSink({}); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Writes one user per hash form with the real htpasswd tool: -B for bcrypt, -m for apr1, -s for
// SHA and -p for plain. It then checks that each form's prefix is in the file. Finally it checks
// that the htaccess source accepts each right password and refuses a wrong one. The plain entry
// must be refused even with its own password, because plain text never matches in a password file.
TEST(HtpasswdTool, FormsWrittenByTheTool) {
  fs::path dir = tempDir("htpasswd_tool");
  std::string file = (dir / "htpasswd").string();
  // -c creates the file, so it comes first; the later calls add to it. -b takes the password from
  // the argument list.
  ASSERT_EQ(run({"htpasswd", "-c", "-b", "-B", file, "bcrypt", "pw one"}), 0);
  ASSERT_EQ(run({"htpasswd", "-b", "-m", file, "apr1", "pw two"}), 0);
  ASSERT_EQ(run({"htpasswd", "-b", "-s", file, "sha", "pw three"}), 0);
  ASSERT_EQ(run({"htpasswd", "-b", "-p", file, "plain", "pw four"}), 0);
  std::string text;
  ASSERT_TRUE(qarn::ReadFile(file, &text));
  for (const char* form : {"bcrypt:$2y$", "apr1:$apr1$", "sha:{SHA}", "plain:pw four"}) {
    EXPECT_NE(text.find(form), std::string::npos) << form << " in " << text;
  }

  UserSourceSettings settings;
  settings.htpasswdFile = file;
  auto source = NewUserSource("htaccess", settings);
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {.user = "bcrypt", .password = "pw one", .ok = true},    {"bcrypt", "pw two", false}, {"apr1", "pw two", true},
      {"apr1", "pw one", false},     {"sha", "pw three", true},   {"sha", "pw", false},
      {"plain", "pw four", false},   {"nobody", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.password);
    EXPECT_EQ(!source->Check(c.user, c.password).has_value(), c.ok);
  }
  fs::remove_all(dir);
}

// Binds port 0 on loopback so the kernel picks a free port, reads that port back and closes the
// socket. The port is free only at that moment, so another process may take it before slapd binds
// it. start allows for this by retrying.
uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Returns true once a TCP connection to the loopback port succeeds. start treats this as the sign
// that slapd is serving.
bool accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

constexpr char kBase[] = "dc=qd,dc=test";
// Must equal the userPassword of cn=service in kEntries. The tests also search the captured log
// for it, to check that it is never logged.
constexpr char kServicePassword[] = "svc-Secret-7";

// Entries whose uid holds filter characters, and names that an unescaped filter would turn
// into other entries ("ali*", "*)(uid=alice", "al\69ce" all select alice).
constexpr char kEntries[] = R"(dn: dc=qd,dc=test
objectClass: dcObject
objectClass: organization
dc: qd
o: qd

dn: ou=people,dc=qd,dc=test
objectClass: organizationalUnit
ou: people

dn: ou=other,dc=qd,dc=test
objectClass: organizationalUnit
ou: other

dn: cn=service,dc=qd,dc=test
objectClass: person
cn: service
sn: service
userPassword: svc-Secret-7

dn: uid=alice,ou=people,dc=qd,dc=test
objectClass: organizationalPerson
objectClass: uidObject
uid: alice
cn: Alice
sn: A
userPassword: alice-pw

dn: uid=star*,ou=people,dc=qd,dc=test
objectClass: organizationalPerson
objectClass: uidObject
uid: star*
cn: Star
sn: S
userPassword: star-pw

dn: uid=starling,ou=people,dc=qd,dc=test
objectClass: organizationalPerson
objectClass: uidObject
uid: starling
cn: Starling
sn: S
userPassword: star-pw

dn: uid=par(en),ou=people,dc=qd,dc=test
objectClass: organizationalPerson
objectClass: uidObject
uid: par(en)
cn: Paren
sn: P
userPassword: paren-pw

dn: uid=back\5cslash,ou=people,dc=qd,dc=test
objectClass: organizationalPerson
objectClass: uidObject
uid: back\slash
cn: Back
sn: B
userPassword: back-pw

dn: uid=twin,ou=people,dc=qd,dc=test
objectClass: organizationalPerson
objectClass: uidObject
uid: twin
cn: Twin
sn: T
userPassword: twin-pw

dn: uid=twin,ou=other,dc=qd,dc=test
objectClass: organizationalPerson
objectClass: uidObject
uid: twin
cn: Twin
sn: T
userPassword: twin-pw

dn: cn=nouid,ou=people,dc=qd,dc=test
objectClass: person
cn: nouid
sn: N
userPassword: nouid-pw
)";

// A slapd of its own: configuration and database in a temp folder, loopback, stopped by pid.
class LdapTest : public ::testing::Test {
 protected:
  // Writes a configuration with the core schema and one mdb database for kBase. It loads kEntries
  // offline with slapadd before any server runs. It then starts slapd, with up to five tries,
  // because a picked port can be lost to another process. dir_ is a heap pointer so it can be made
  // here and deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    setenv("LDAPNOINIT", "1", 1);  // no client settings from the machine
    dir_ = new fs::path(tempDir("slapd"));
    fs::create_directories(*dir_ / "db");
    std::ofstream(*dir_ / "slapd.conf")
        << "include /etc/ldap/schema/core.schema\n"
        << "pidfile " << (*dir_ / "slapd.pid").string() << "\n"
        << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
        << "database mdb\nmaxsize 10485760\n"
        << "suffix \"" << kBase << "\"\n"
        << "directory " << (*dir_ / "db").string() << "\n";
    std::ofstream(*dir_ / "entries.ldif") << kEntries;
    std::string conf = (*dir_ / "slapd.conf").string();
    // slapadd writes the database files directly, so it has to finish before slapd opens them.
    ASSERT_EQ(run({"/usr/sbin/slapadd", "-q", "-f", conf, "-l", (*dir_ / "entries.ldif").string()}),
              0);
    // pid_ stays 0 until a start succeeds, and that ends the loop early.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(conf);
    ASSERT_GT(pid_, 0) << "slapd did not start";
  }

  // Spawns slapd listening only on the chosen loopback URL. With -d, slapd stays in the
  // foreground, so the spawned pid is the server itself. Its output is appended to slapd.out.
  // start polls every 20 ms until the port accepts and only then sets pid_. If slapd exits or the
  // patience runs out, pid_ stays unset so the caller tries again with a new port.
  static void start(const std::string& conf) {
    port_ = freePort();
    std::string url = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
    std::vector<std::string> args = {"/usr/sbin/slapd", "-f", conf, "-h", url, "-d", "0"};
    std::vector<char*> argv;
    // a.data() gives the non-const char* that argv needs; args stays alive until posix_spawn
    // returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (*dir_ / "slapd.out").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Duplicates descriptor 1 onto 2, so stderr lands in slapd.out as well.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    for (auto deadline = std::chrono::steady_clock::now() + testing_wait::kPatience;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) return;  // exited: the port was taken
      if (accepts(port_)) {
        pid_ = pid;
        return;
      }
    }
    // The server neither exited nor served in time, so it is killed and reaped. This keeps a stray
    // server from holding the database while the next try starts.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  // Sends SIGTERM so slapd can close its database, then polls every 10 ms for up to 10 seconds
  // before killing it. The folder is removed only after the server is gone, because the server
  // holds files in it.
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      pid_ = 0;
    }
    fs::remove_all(*dir_);
    delete dir_;
  }

  // Builds the configuration graph in the shape the ldap source reads: an ldap node with server,
  // the service account DN under kBase, its password and the base DN.
  static qarn::Graph config(const std::string& server, const std::string& password) {
    qarn::Graph root = qarn::Graph::New("_");
    qarn::Graph ldap = root.Add("ldap");
    ldap.Add("server").Add(server);
    ldap.Add("user").Add(std::string("cn=service,") + kBase);
    ldap.Add("password").Add(password);
    ldap.Add("basedn").Add(kBase);
    return root;
  }

  // Returns an ldap source for the running slapd. Passing another password lets a test provoke a
  // service bind failure.
  std::unique_ptr<UserSource> source(const std::string& password = kServicePassword) {
    UserSourceSettings settings;
    settings.config = config("127.0.0.1:" + std::to_string(port_), password);
    return NewUserSource("ldap", settings);
  }

  static fs::path* dir_;
  static pid_t pid_;
  static uint16_t port_;
};

// Static members start zeroed, so pid_ 0 means no server was started and TearDownTestSuite skips
// the kill.
fs::path* LdapTest::dir_;
pid_t LdapTest::pid_;
uint16_t LdapTest::port_;

// Checks each way an ordinary login can end. The directory compares uid without regard to case, so
// ALICE binds as alice. An empty password is refused with its own message. A name with no entry,
// an entry without a uid and a uid present in two subtrees are each refused with the number of
// entries found.
TEST_F(LdapTest, Logins) {
  LogCapture log;
  auto ldap = source();
  struct Case {
    std::string user;
    std::string password;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {.user = "alice", .password = "alice-pw", .error = nullptr},
      {"ALICE", "alice-pw", nullptr},  // uid matches without regard to case
      {"alice", "wrong", "ldap: user bind: Invalid credentials"},
      {"alice", "", "ldap: empty password for user alice"},
      {"nobody", "alice-pw", "ldap: 0 entries for user \"nobody\""},
      {"nouid", "nouid-pw", "ldap: 0 entries for user \"nouid\""},
      {"twin", "twin-pw", "ldap: 2 entries for user \"twin\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.password);
    auto err = ldap->Check(c.user, c.password);
    if (c.error) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->text, c.error);
    } else {
      EXPECT_EQ(err, std::nullopt) << err->text;
    }
  }
  // The service password must not appear anywhere in what was logged during these logins.
  EXPECT_EQ(log.text().find(kServicePassword), std::string::npos);
}

// A name holding filter characters must log in only as the entry whose uid is exactly that text.
// Wildcards, added clauses, pre-escaped hex, an embedded NUL and a whole filter must each find no
// entry. None of them may reach alice or the entries named star*.
TEST_F(LdapTest, FilterCharactersMatchOnlyThemselves) {
  auto ldap = source();
  struct Case {
    std::string user;
    std::string password;
    bool ok;
  } cases[] = {
      {.user = "star*", .password = "star-pw", .ok = true},
      {"par(en)", "paren-pw", true},
      {"back\\slash", "back-pw", true},
      {"*", "alice-pw", false},
      {"ali*", "alice-pw", false},
      {"sta*", "star-pw", false},
      {"*)(uid=alice", "alice-pw", false},
      {"alice)(uid=*", "alice-pw", false},
      {"al\\69ce", "alice-pw", false},
      {"par\\28en\\29", "paren-pw", false},
      {std::string("alice\0", 6), "alice-pw", false},
      {std::string("alice\0)(uid=*", 13), "alice-pw", false},
      {"(uid=alice)", "alice-pw", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto err = ldap->Check(c.user, c.password);
    EXPECT_EQ(!err.has_value(), c.ok) << (err ? err->text : "");
  }
}

// A wrong service password, an empty one, and a fresh port where nothing listens each fail at the
// service bind with their own message. The wrong service password must not be logged either.
TEST_F(LdapTest, ServiceAccountAndServerFailures) {
  LogCapture log;
  struct Case {
    std::string server;
    std::string password;
    const char* error;
  } cases[] = {
      {.server = "127.0.0.1:" + std::to_string(port_), .password = "wrong-service-pw",
       .error = "ldap: service bind: Invalid credentials"},
      {"127.0.0.1:" + std::to_string(port_), "", "ldap: service bind: empty password"},
      {"127.0.0.1:" + std::to_string(freePort()), kServicePassword,
       "ldap: service bind: Can't contact LDAP server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + c.password);
    UserSourceSettings settings;
    settings.config = config(c.server, c.password);
    auto err = NewUserSource("ldap", settings)->Check("alice", "alice-pw");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text, c.error);
  }
  EXPECT_EQ(log.text().find("wrong-service-pw"), std::string::npos);
}

// Eight threads share one source, and the even-numbered ones give the right password. The test
// passes only if every thread gets the result its password calls for, so concurrent checks must
// not mix up each other's binds.
TEST_F(LdapTest, ConcurrentLogins) {
  auto ldap = source();
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      bool right = i % 2 == 0;
      // !Check(...) is true when the login was accepted. The counter rises only when that outcome
      // matches what this thread expected.
      if (!ldap->Check("alice", right ? "alice-pw" : "bad") == right) accepted++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 8);
}

}  // namespace
}  // namespace tessim
