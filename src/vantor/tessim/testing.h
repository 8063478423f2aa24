// Helpers of the server tests: files, free ports, and a home folder as the programs expect it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "qarn/logging.h"
#include "tessim/testing.h"
#include "testing/wait.h"
#include "vantor/tessim/tessim.h"
#include "vantor/divore2/db.h"

namespace vantor::tessim::testing {

inline void write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A port of 127.0.0.1 that was free a moment ago.
inline uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listener that keeps a port busy on every interface.
class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The server configuration and pages of the tests: a login page, an index page that shows
// the user and the root's children, and what only visitors with a user may see.
inline void writeApp(const std::string& app) {
  write(app + "/.conf/config.qarn", "templates\nallowed\n  /login\n  /static\n  /favicon.ico\n");
  write(app + "/.conf/context.qarn", "title \"QD test\"\n");
  write(app + "/login.htm",
        "<form method=\"post\" action=\"/login\"><input name=\"User\">"
        "<input type=\"password\" name=\"Password\"><input type=\"hidden\" name=\"redirect\" "
        "value=\"/\"><button name=\"Login\" value=\"1\">Login</button></form>");
  write(app + "/index.htm",
        "user=$user title=$title children="
        "$for(n,db.Query(\"select coalesce(nullif(out,''),id) as id from current where [in] = ?\","
        "\"1\"))<b>$n[0].x1</b>$end");
  write(app + "/static/app.css", "body{}");
  write(app + "/file/note.txt", "uploaded note");
}

// A home folder with the test app (writeApp) below it, its folders (paths_) given to the
// server, every log line collected, and the assembled server started on a thread of its own.
// The working directory stays as it is: servers of other homes may run beside this one.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qarn::logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += std::string(line) + "\n";
    });
    paths_ = PathsBelow(home_.path());
    app_ = paths_.app;
    writeApp(app_);
  }
  void TearDown() override {
    stop();
    qarn::logging::SetSink({});
  }
  std::string log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  // NewTessim over the fixture's folders.
  NewTessimResult newTessim(const std::string& host, int port, bool embedded, const CompiledIn& files = {}) {
    return NewTessim(host, port, embedded, files, paths_);
  }
  // NewTessim and StartTessim on a thread of their own (with the fixture's folders unless
  // the options name an app); true once the server listens.
  bool start(StartOptions o, const std::string& host = "127.0.0.1") {
    if (o.paths.app.empty()) o.paths = paths_;
    NewTessimResult made = NewTessim(host + ":" + std::to_string(freePort()), 80, o.embedded, o.files, o.paths);
    if (!made.server) return false;
    server_ = made.server;
    o.address = made.address;
    serving_ = std::thread([this, o] { (void)StartTessim(*server_, o); });
    return testing_wait::Until([this] { return server_->Port() != 0; });
  }
  void stop() {
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }
  ::tessim::testing::Client client() { return ::tessim::testing::Client(server_->Port()); }

  ::tessim::testing::TempDir home_;
  Paths paths_;
  std::string app_;
  std::shared_ptr<::tessim::Server> server_;
  std::thread serving_;
  std::mutex logMu_;
  std::string log_;
};

// A store made by the store's own creation, renamed to path, with the admin's password.
inline bool makeStore(const std::string& path, const std::string& password) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  std::string scratch = dir + "/new";
  divore2::CreateDb(scratch, password);
  std::error_code ec;
  std::filesystem::rename(scratch + "/empty.db", path, ec);
  std::filesystem::remove_all(scratch, ec);
  return !ec;
}

}  // namespace vantor::tessim::testing
