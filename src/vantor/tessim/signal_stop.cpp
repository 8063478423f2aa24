/*
 * Turns SIGTERM and SIGINT into an orderly server stop through a pipe. The handler only writes the
 * signal number to the pipe; a watcher thread reads it, runs server_.Shutdown() on another thread
 * and waits up to the grace time for the destructor to set served_, else closes the store and ends
 * the process with status 0. The destructor restores the old handlers, wakes the watcher with a
 * zero byte and joins both threads.
 */
#include "vantor/tessim/signal_stop.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qarn/logging.h"
#include "tessim/server.h"
#include "vantor/divore2/db.h"

namespace vantor::tessim {

namespace {

// The write end of the pipe of the living SignalStop: a handler may only write.
std::atomic<int> signalPipe{-1};

void onStopSignal(int sig) {
  // errno is saved and restored so the interrupted code never sees a value changed by write.
  int saved = errno;
  int fd = signalPipe.load();
  unsigned char b = static_cast<unsigned char>(sig);
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

}  // namespace

void CloseStore(divore2::Db& db) {
  if (divore2::Status s = db.Checkpoint(); !s.ok()) QLOG("Closing the store:", s.errorText());
  (void)db.Close();
}

SignalStop::SignalStop(::tessim::Server& server, std::shared_ptr<divore2::Db> db, std::chrono::milliseconds grace)
    : server_(server), db_(std::move(db)), grace_(grace) {
  // Without a pipe no handler is installed, so the signals keep their earlier actions.
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    QLOG("SIGTERM and SIGINT end the server at once: no pipe:", std::strerror(errno));
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  signalPipe = pipe_[1];
  struct sigaction a {};
  a.sa_handler = onStopSignal;
  sigemptyset(&a.sa_mask);
  a.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &a, &oldTerm_);
  ::sigaction(SIGINT, &a, &oldInt_);
  watcher_ = std::thread([this] { watch(); });
}

SignalStop::~SignalStop() {
  if (pipe_[0] < 0) return;
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  ::sigaction(SIGINT, &oldInt_, nullptr);
  signalPipe = -1;
  {
    std::lock_guard lock(mu_);
    served_ = true;
  }
  cv_.notify_all();
  unsigned char none = 0;  // wakes a watcher that still waits for a signal
  (void)!::write(pipe_[1], &none, 1);
  watcher_.join();
  if (shutdown_.joinable()) shutdown_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void SignalStop::watch() {
  unsigned char sig = 0;
  ssize_t n;
  do {
    n = ::read(pipe_[0], &sig, 1);
  } while (n < 0 && errno == EINTR);
  // A zero byte comes only from the destructor, since signal numbers are never 0.
  if (n != 1 || sig == 0) return;  // served to the end without a signal

  QLOG(sig == SIGINT ? "SIGINT:" : "SIGTERM:", "stopping; running requests may finish");
  shutdown_ = std::thread([this] { server_.Shutdown(); });
  std::unique_lock lock(mu_);
  // Returns when the destructor sets served_ in time, leaving the store to StartTessim's own
  // close.
  if (cv_.wait_for(lock, grace_, [this] { return served_; })) return;
  QLOG("Requests still running after", static_cast<int64_t>(grace_.count() / 1000), "s: stopping without them");
  if (db_) CloseStore(*db_);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vantor::tessim
