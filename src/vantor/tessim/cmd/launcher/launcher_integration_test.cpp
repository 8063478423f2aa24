// The launcher's server task with real servers on loopback, and the program's window driven
// under a virtual X server (Xvfb) with xdotool.
#include "vantor/tessim/cmd/launcher/launcher.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "qarn/testing.h"
#include "testing/paths.h"
#include "testing/wait.h"
#include "tessim/testing.h"
#include "tessim/user_cookie.h"
#include "vantor/tessim/testing.h"
#include "vantor/tessim/testing_program.h"

namespace vantor::launcher {
namespace {

using ::tessim::testing::Client;
using vantor::tessim::testing::freePort;
using vantor::tessim::testing::Program;
using vantor::tessim::testing::read;
using vantor::tessim::testing::write;

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// Whether the port comes to answer a request for the login page.
bool answers(int port) {
  std::optional<::tessim::testing::Reply> r;
  testing_wait::Until([&] {
    Client c(static_cast<uint16_t>(port));
    if (!c.connected()) return false;
    c.Send("GET /login HTTP/1.1\r\nHost: test\r\n\r\n");
    r = c.Read(testing_wait::kPatience);
    return true;
  });
  return r && r->status == 200;
}

bool refuses(int port) { return !Client(static_cast<uint16_t>(port)).connected(); }

// Whether the port comes to refuse connections (its server has ended).
bool comesToRefuse(int port) {
  return testing_wait::Until([port] { return refuses(port); });
}

// A home folder with two databases and its "app". The tests never change the working
// directory: the launcher gives its servers the home's folders.
class ServerTask : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.port = freePort();
    config_.adminPassword = "pw";
    std::filesystem::create_directories(home_.file("app"));
    Launcher maker(home_.path(), config_);
    maker.createdb();
    maker.createdb();
    ASSERT_EQ(maker.dbList().size(), 2u);
    cwd_ = std::filesystem::current_path();
  }
  void TearDown() override { EXPECT_EQ(std::filesystem::current_path(), cwd_); }

  qarn::testing::TempDir home_{"launcher"};
  Config config_;
  std::filesystem::path cwd_;
};

TEST_F(ServerTask, StartServesStopEndsAndStartServesAgain) {
  Launcher l(home_.path(), config_);
  l.onStart();
  ASSERT_FALSE(l.stopped());
  int port = portOf(l.address());
  EXPECT_TRUE(answers(port));
  l.onStop();
  EXPECT_TRUE(l.stopped());
  EXPECT_EQ(l.address(), "");
  l.onStart();  // waits for the first server's end
  ASSERT_FALSE(l.stopped());
  EXPECT_TRUE(answers(portOf(l.address())));
  l.exit();
  EXPECT_TRUE(l.stopped());
}

TEST_F(ServerTask, StopRightAfterStartReachesThatServer) {
  Launcher l(home_.path(), config_);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    l.onStart();
    std::string address = l.address();
    ASSERT_FALSE(address.empty());
    l.onStop();
    l.exit();  // returns only once the task of that start has ended
    EXPECT_TRUE(refuses(portOf(address)));
  }
}

TEST_F(ServerTask, ChangingTheDatabaseLeavesOneServer) {
  Launcher l(home_.path(), config_);
  l.onStart();
  int first = portOf(l.address());
  ASSERT_TRUE(answers(first));
  l.dbchange(1);
  ASSERT_EQ(l.selectedDb(), 1);
  ASSERT_FALSE(l.stopped());
  int second = portOf(l.address());
  EXPECT_TRUE(answers(second));
  if (second != first) EXPECT_TRUE(refuses(first));
  l.exit();
  EXPECT_TRUE(refuses(second));
}

TEST_F(ServerTask, ChoosingADatabaseWhileNoneRunsStartsTheServer) {
  Launcher l(home_.path(), config_);
  l.dbchange(1);
  ASSERT_FALSE(l.stopped());
  EXPECT_TRUE(answers(portOf(l.address())));
}

TEST_F(ServerTask, ServerThatCannotStartLeavesStartEnabled) {
  Launcher l(home_.path(), config_);
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  l.setChanged([&] {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  // A page tree that is gone: the server cannot serve it.
  std::filesystem::remove_all(home_.file("app"));
  l.onStart();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, testing_wait::kPatience, [&] { return ended; }));
  EXPECT_TRUE(l.stopped());
  EXPECT_EQ(l.address(), "");
}

// Two launchers over two homes in one process serve at once, each from its own folders.
TEST_F(ServerTask, LaunchersOfTwoHomesKeepToTheirOwnFolders) {
  qarn::testing::TempDir other{"launcher-other"};
  std::filesystem::create_directories(other.file("app"));
  Config config = config_;
  config.port = freePort();
  Launcher(other.path(), config).createdb();
  write(home_.file("app/file/note.txt"), "first home");
  write(other.file("app/file/note.txt"), "second home");
  Launcher first(home_.path(), config_), second(other.path(), config);
  first.onStart();
  second.onStart();
  ASSERT_FALSE(first.stopped() || second.stopped());
  const std::string admin = "Cookie: userid=" + ::tessim::UserCookie()->Encode("admin") + "\r\n";
  struct Case {
    const Launcher* launcher;
    std::string note;
    std::string uploads;  // its server's upload folder, made at the start
  } cases[] = {
      {.launcher = &first, .note = "first home", .uploads = home_.file("app/.tmp")},
      {&second, "second home", other.file("app/.tmp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    int port = portOf(c.launcher->address());
    ASSERT_TRUE(answers(port));
    auto r = Client(static_cast<uint16_t>(port)).Request("GET", "/file/note.txt", admin);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.note);
    EXPECT_TRUE(std::filesystem::is_directory(c.uploads));
  }
  first.exit();
  second.exit();
}

TEST_F(ServerTask, DestroyingTheLauncherEndsItsServer) {
  int port = 0;
  {
    Launcher l(home_.path(), config_);
    l.onStart();
    port = portOf(l.address());
    ASSERT_TRUE(answers(port));
  }
  EXPECT_TRUE(refuses(port));
}

const std::string kLauncher = testing_paths::Binary("src/vantor/tessim/cmd/launcher/window/launcher");

// The program under a virtual X server of its own.
class Window : public ::testing::Test {
 protected:

  void SetUp() override {
    std::filesystem::create_directories(home_.file("xvfb"));
    xvfb_ = std::make_unique<Program>(home_.file("xvfb"),
                                      std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                                               "800x600x24", "-nolisten", "tcp"},
                                      std::vector<std::string>{}, "Xvfb");
    // The display number, once the server is ready; nothing when it cannot start.
    testing_wait::Until([this] {
      std::string out = read(home_.file("xvfb/stdout.txt"));
      if (out.ends_with("\n")) display_ = ":" + out.substr(0, out.size() - 1);
      return !display_.empty() || xvfb_->wait(std::chrono::seconds(0)) != -1;
    });
    if (display_.empty()) GTEST_SKIP() << "Xvfb cannot start here: " << read(home_.file("xvfb/stderr.txt"));
    port_ = freePort();
    write(home_.file("qd.ini"), "[server]\nport = " + std::to_string(port_) + "\n");
    std::filesystem::create_directories(home_.file("data"));
    std::filesystem::create_directories(home_.file("app"));
  }

  std::vector<std::string> env() const { return {"DISPLAY=" + display_}; }

  // Runs a tool of the X server to its end; gives its standard output.
  std::string tool(const std::string& program, std::vector<std::string> args) {
    std::filesystem::create_directories(home_.file("tool"));
    Program p(home_.file("tool"), std::move(args), env(), program);
    EXPECT_EQ(p.wait(), 0) << program << ": " << p.log();
    return p.out();
  }

  // The window takes the events in order, each on a frame that knows the layout the
  // earlier ones made: a check after a click waits for what the click does.
  void click(int x, int y) { tool("xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }

  // Whether the screen at x, y shows something other than the empty (black) screen.
  bool drawnAt(int x, int y) {
    std::string pixel = tool("import", {"-window", "root", "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                                        "txt:-"});
    return pixel.find("0,0: (") != std::string::npos && pixel.find("0,0: (0,0,0)") == std::string::npos;
  }

  // Whether a file comes to exist.
  bool appears(const std::string& path) {
    return testing_wait::Until([&] { return std::filesystem::exists(path); });
  }

  double cpuSeconds(pid_t pid) {
    std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  qarn::testing::TempDir home_{"launcher-window"};
  std::unique_ptr<Program> xvfb_;
  std::string display_;
  int port_ = 0;
};

// Places in the 600 by 350 window at the top left of the screen (the default font and style).
constexpr int kMenuFile[] = {120, 10};
constexpr int kCreateItem[] = {150, 30};
constexpr int kStart[] = {50, 84};
constexpr int kStop[] = {150, 84};
constexpr int kExit[] = {20, 10};

TEST_F(Window, StartStopCreateAndExit) {
  // Under the leak checker the X and OpenGL libraries' own allocations at exit would fail the
  // run; the launcher's code is leak-checked by the in-process tests above.
  std::vector<std::string> launcherEnv = env();
  launcherEnv.push_back("ASAN_OPTIONS=detect_leaks=0");
  Program launcher(home_.path(), {}, launcherEnv, kLauncher);
  // Clicks count once the window has drawn its buttons.
  ASSERT_TRUE(testing_wait::Until([&] {
    Program search(home_.file("."), {"search", "--onlyvisible", "--name", "Zarvo QD Launcher"}, env(), "xdotool");
    search.wait();
    return !search.out().empty() && drawnAt(kStart[0], kStart[1]);
  })) << launcher.log();
  tool("import", {"-window", "root", home_.file("start.png")});
  EXPECT_GT(std::filesystem::file_size(home_.file("start.png")), 0u);

  // No database yet: Start is disabled; create one, then Start serves it. The window takes
  // the click on Start before the creation, so a start would have made its server (and
  // logged its address) by the time the file is there.
  click(kStart[0], kStart[1]);
  click(kMenuFile[0], kMenuFile[1]);
  click(kCreateItem[0], kCreateItem[1]);
  ASSERT_TRUE(appears(home_.file("data/empty.db"))) << launcher.log();
  EXPECT_EQ(launcher.log().find("Host:"), std::string::npos) << launcher.log();
  EXPECT_EQ(launcher.log().find("No database to serve"), std::string::npos) << launcher.log();
  EXPECT_TRUE(refuses(port_));
  click(kStart[0], kStart[1]);
  EXPECT_TRUE(answers(port_)) << launcher.log();

  double before = cpuSeconds(launcher.pid());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  double idle = cpuSeconds(launcher.pid()) - before;
  std::printf("idle processor time over 5 s: %.3f s\n", idle);
  EXPECT_LT(idle, 0.5);

  click(kStop[0], kStop[1]);
  EXPECT_TRUE(comesToRefuse(port_)) << launcher.log();
  click(kMenuFile[0], kMenuFile[1]);
  click(kCreateItem[0], kCreateItem[1]);
  EXPECT_TRUE(appears(home_.file("data/empty-2.db"))) << launcher.log();
  tool("import", {"-window", "root", home_.file("created.png")});

  click(kStart[0], kStart[1]);
  EXPECT_TRUE(answers(port_)) << launcher.log();
  click(kExit[0], kExit[1]);
  EXPECT_EQ(launcher.wait(), 0) << launcher.log();
  EXPECT_TRUE(refuses(port_));
  EXPECT_NE(launcher.log().find("Shutting down server"), std::string::npos) << launcher.log();
}

TEST(Program, EndsWithoutSettingsFile) {
  qarn::testing::TempDir home;
  Program launcher(home.path(), {}, {}, kLauncher);
  EXPECT_EQ(launcher.wait(), 1);
  EXPECT_NE(launcher.log().find("Fail to read file: "), std::string::npos) << launcher.log();
}

// A home without its app folder: no server could keep uploads there, so the program ends at
// once instead of at every Start (and never falls back to another folder).
TEST(Program, EndsWithoutAppFolder) {
  qarn::testing::TempDir home;
  write(home.file("qd.ini"), "[server]\nport = " + std::to_string(freePort()) + "\n");
  Program launcher(home.path(), {}, {}, kLauncher);
  EXPECT_EQ(launcher.wait(), 1);
  EXPECT_NE(launcher.log().find("cannot read the page tree " + home.file("app") + ": No such file or directory"),
            std::string::npos)
      << launcher.log();
}

}  // namespace
}  // namespace vantor::launcher
