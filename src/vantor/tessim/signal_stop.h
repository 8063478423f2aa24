// The orderly stop of a program's server on SIGTERM or SIGINT: the server stops accepting and
// lets its running requests finish; when they have not finished within the grace time, the
// store writes its log into its file and closes, and the process ends with status 0 without
// them. (When they finish in time, the server's Serve returns and its caller closes the store.)
//
// One at a time per process: it owns the two signals' handlers while it lives.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace divore2 {
class Db;
}
namespace tessim {
class Server;
}

namespace vantor::tessim {

// Writes the store's log into its file and closes it; failures are logged.
void CloseStore(divore2::Db& db);

class SignalStop {
 public:
  SignalStop(::tessim::Server& server, std::shared_ptr<divore2::Db> db, std::chrono::milliseconds grace);
  // Once Serve has returned; gives the signals their earlier handlers back.
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

 private:
  void watch();

  ::tessim::Server& server_;
  std::shared_ptr<divore2::Db> db_;
  std::chrono::milliseconds grace_;
  int pipe_[2] = {-1, -1};
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
  std::mutex mu_;
  std::condition_variable cv_;
  bool served_ = false;
  std::thread shutdown_;
  std::thread watcher_;
};

}  // namespace vantor::tessim
