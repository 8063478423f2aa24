/*
 * Implements the remote-function client. A request graph is turned into a binary record, written
 * to a TCP connection, and answered by a reply record that must be read back before a deadline.
 * Call holds the client's lock, dials only when no connection is open, and runs one exchange in
 * the configured framing; on failure it closes the connection and tries again, up to kAttempts
 * times. The helpers below poll the socket before each non-blocking recv or send, so every read
 * and write of an exchange ends at one shared deadline instead of blocking. SocketReader passes
 * that deadline-bound reading to the streaming parser used by protocol 1.
 */
#include "qarn/qarnrf/qarnrf.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "qarn/binary.h"
#include "qarn/logging.h"

namespace qarn::qarnrf {

namespace {

using Clock = std::chrono::steady_clock;

// Each failed attempt closes the connection, so the next attempt dials afresh.
constexpr int kAttempts = 3;
constexpr auto kProtocol1Timeout = std::chrono::seconds(10);
// The size of the stack buffer filled by each recv while a protocol 2 body is read.
constexpr size_t kBodyRead = 10000;

const Error kTimeout{"i/o timeout"};
const Error kClosed{"connection closed"};

// This must run right after the failing system call, before anything else can overwrite errno.
Error errnoError(const char* op) { return Error{std::string(op) + ": " + std::strerror(errno)}; }

// Waits until the socket is ready for events or the deadline passes.
std::optional<Error> wait(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The remaining time is rounded up, so 0.4 ms left becomes a 1 ms poll instead of an early
    // timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return kTimeout;
    pollfd p{fd, events, 0};
    // The wait is capped at 2^30 ms so it fits poll's int argument. When n is 0 the loop works out
    // the time left again.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (n > 0) return std::nullopt;
    // An interrupted poll is retried with the time that remains.
    if (n < 0 && errno != EINTR) return errnoError("poll");
  }
}

// Up to n bytes; 0 when the peer closed the connection.
Result<size_t> readSome(int fd, char* buf, size_t n, Clock::time_point deadline) {
  for (;;) {
    if (auto err = wait(fd, POLLIN, deadline)) return *err;
    // With MSG_DONTWAIT, a readiness report that finds no data gives EAGAIN and loops back to wait
    // instead of blocking past the deadline.
    ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errnoError("read");
  }
}

// Up to exactly n bytes: fewer when the connection ends, fails or times out first.
size_t readFull(int fd, char* buf, size_t n, Clock::time_point deadline) {
  size_t done = 0;
  while (done < n) {
    auto r = readSome(fd, buf + done, n - done, deadline);
    // A read error, a timeout and a closed peer all end the loop alike; the caller sees only the
    // short count.
    if (!r.ok() || r.value == 0) break;
    done += r.value;
  }
  return done;
}

// All of data unless writing fails first; the count written.
std::pair<size_t, std::optional<Error>> writeAll(int fd, std::string_view data,
                                                 Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    if (auto err = wait(fd, POLLOUT, deadline)) return {done, err};
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE. A
    // partial send only advances done.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return {done, errnoError("write")};
    }
  }
  return {done, std::nullopt};
}

// Every Read shares the deadline fixed at construction, so a reply that trickles in still stops
// when the exchange's time is up.
class SocketReader : public ByteReader {
 public:
  SocketReader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  Result<size_t> Read(char* buf, size_t n) override { return readSome(fd_, buf, n, deadline_); }

 private:
  int fd_;
  Clock::time_point deadline_;
};

std::string errorText(const std::optional<Error>& e) { return e ? e->text : std::string(); }

}  // namespace

Client::Client(std::string host, int protocol, int timeoutSeconds)
    : host_(std::move(host)), protocol_(protocol), timeout_(timeoutSeconds) {}

// conn_ of -1 means that no connection is open.
Client::~Client() { close(); }

void Client::close() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
}

std::optional<Error> Client::Dial() {
  std::lock_guard lock(mu_);
  // Dial takes the lock that the private dial expects its caller to hold.
  return dial();
}

std::optional<Error> Client::dial() {
  close();
  // The host is split at the last colon, so IPv6 addresses keep their inner colons. For example,
  // [::1]:80 gives the name ::1 once the brackets are stripped, and the port 80.
  size_t colon = host_.rfind(':');
  if (colon == std::string::npos) return Error{"address " + host_ + ": missing port"};
  std::string name = host_.substr(0, colon), port = host_.substr(colon + 1);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty name, as in ":80", passes null to getaddrinfo.
  if (int rc = ::getaddrinfo(name.empty() ? nullptr : name.c_str(), port.c_str(), &hints, &found))
    return Error{"lookup " + host_ + ": " + gai_strerror(rc)};
  // The addresses are tried in order, and last keeps the latest failure, so the error returned
  // describes the last address tried.
  Error last{"connect " + host_ + ": no address"};
  for (addrinfo* a = found; a; a = a->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor out of any program started by exec.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errnoError("socket");
      continue;
    }
    int rc;
    // The socket is not set to non-blocking here, so connect waits until it succeeds or fails. It
    // is retried when a signal interrupts it.
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      conn_ = fd;
      break;
    }
    last = Error{"connect " + host_ + ": " + std::strerror(errno)};
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (conn_ < 0) return last;
  return std::nullopt;
}

Result<Graph> Client::Call(const Graph& request) {
  // A null request would send nothing and wait for an answer that never comes.
  if (request.isNull()) return Error{"Empty request"};
  // A request the peer would read back differently is not sent.
  Result<std::string> record = request.CheckedBinary();
  if (!record.ok()) return *record.error;
  std::lock_guard lock(mu_);
  Result<Graph> r;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A connection left by an earlier call is reused; dialling happens only when none is open. A
    // failed dial ends the call at once, with no further attempts.
    if (conn_ < 0 && dial()) return Error{"Cannot establish a connection to " + host_};
    r = protocol_ == 1 ? exchange1(record.value) : exchange2(record.value);
    if (r.ok()) return r;
    // Also after the last attempt: a late reply must not answer the next call.
    close();
  }
  // r holds the last attempt's error, and the reply is the null graph.
  return Result<Graph>(Graph(), *r.error);
}

Result<Graph> Client::exchange2(const std::string& record) {
  // One deadline of Timeout seconds covers writing the header and the body and reading the whole
  // reply.
  auto deadline = Clock::now() + std::chrono::seconds(timeout_);

  auto len = static_cast<uint32_t>(record.size());
  // The length is big-endian: a record of 5000 bytes (0x1388) gives the header bytes 00 00 13 88.
  char header[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                    static_cast<char>(len >> 8), static_cast<char>(len)};
  auto [sentHeader, headerErr] = writeAll(conn_, std::string_view(header, 4), deadline);
  if (headerErr || sentHeader < 4) {
    QLOG("qarnrf.Client, error writing LEN header", sentHeader, errorText(headerErr));
    return Error{"error writing LEN header"};
  }
  auto [sent, bodyErr] = writeAll(conn_, record, deadline);
  if (bodyErr) {
    QLOG("qarnrf.Client, error writing body,", bodyErr->text);
    return Error{"error writing body"};
  }
  if (sent < record.size()) {
    QLOG("qarnrf.Client, error writing body, LEN is", sent, "should be", record.size());
    return Error{"error writing body"};
  }

  // The length may arrive in more than one piece, like any bytes of a stream.
  unsigned char got[4];
  if (readFull(conn_, reinterpret_cast<char*>(got), 4, deadline) < 4) {
    QLOG("error reading incomming message LEN");
    return Error{"error in message header"};
  }
  uint32_t want = (uint32_t{got[0]} << 24) | (uint32_t{got[1]} << 16) |
                  (uint32_t{got[2]} << 8) | uint32_t{got[3]};
  std::string body;
  // The reservation is capped at 1 MiB, so a huge length from the peer does not allocate before
  // any bytes arrive; body grows past the cap as data comes.
  body.reserve(std::min<size_t>(want, 1 << 20));
  size_t count = 0;
  while (count < want) {
    char buf[kBodyRead];
    auto r = readSome(conn_, buf, sizeof buf, deadline);
    // A peer that closes before want bytes have arrived is reported as kClosed.
    if (!r.ok() || r.value == 0) {
      Error err = r.ok() ? kClosed : *r.error;
      QLOG("Error reading body", count, want, err.text);
      return err;
    }
    body.append(buf, r.value);
    count += r.value;
  }
  Graph reply = FromBinary(body);
  // A reply without children counts as a failure, which Call then retries.
  if (reply.Len() < 1) return Error{"Empty response"};
  return reply;
}

Result<Graph> Client::exchange1(const std::string& record) {
  // Protocol 1 ignores the configured timeout and always uses a fixed 10 s deadline.
  auto deadline = Clock::now() + kProtocol1Timeout;
  auto [sent, err] = writeAll(conn_, record, deadline);
  if (err) {
    close();
    QLOG("callv1", err->text);
    return *err;
  }
  if (sent < record.size()) {
    close();
    QLOG("callv1");
    return Error{"could not write all bytes"};
  }
  // The parser pulls bytes through the buffer on demand, so the reply ends at the record's own end
  // byte rather than after a length.
  SocketReader socket(conn_, deadline);
  BufferedReader in(socket);
  binParser p(in);
  Graph reply = p.parse();
  // This check runs before the one for an unfinished record, so a peer that closes without sending
  // anything gives Empty response, not connection closed.
  if (reply.Len() < 1) return Error{"Empty response"};
  // A record cut off by the deadline or a closed connection is not an answer.
  if (!p.ended()) return in.error() ? *in.error() : kClosed;
  return reply;
}

// The callable holds a shared_ptr to the client, so the client lives as long as the bound function
// does. All calls through it serialize on the client's lock.
CallablePtr BindCall(std::string name, std::shared_ptr<Client> client) {
  return BindFunction(std::move(name),
                      [client = std::move(client)](Graph request) -> Result<Graph> {
                        return client->Call(request);
                      });
}

}  // namespace qarn::qarnrf
