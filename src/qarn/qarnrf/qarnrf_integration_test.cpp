/*
 * Runs the remote-function client against a real loopback server in the same process. Peer listens
 * on a port picked by the system and serves one connection at a time on its own thread. It decodes
 * each request in the chosen framing and lets a handler for each test answer, pause or close the
 * connection, while it counts connections and requests for the assertions. The tests cover
 * connection reuse, replies split over several reads, failures with their retries and log lines, a
 * port with no listener, a peer slower than the deadline, and calls from several threads through
 * BindCall. LogLines replaces the logging sink for the life of a test, so a test can check which
 * failure was logged.
 */
#include "qarn/qarnrf/qarnrf.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "qarn/binary.h"
#include "qarn/logging.h"
#include "qarn/testing.h"
#include "qarn/text.h"
#include "testing/wait.h"

namespace qarn::qarnrf {
namespace {

using namespace std::chrono_literals;
using testing::Dump;

// Prefixes the protocol 2 length header: a 9-byte record is sent as 00 00 00 09 followed by its
// bytes.
std::string frame(std::string_view record) {
  auto n = static_cast<uint32_t>(record.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  out += record;
  return out;
}

// Blocking, unlike the client's reader: the peer thread waits in recv. A closed client gives a
// count of 0, and a failed recv gives read failed.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override {
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got < 0) return Error{"read failed"};
    return static_cast<size_t>(got);
  }

 private:
  int fd_;
};

// A peer on 127.0.0.1 that serves one connection at a time: it reads each request in the
// protocol's framing and lets the handler answer.
class Peer {
 public:
  struct Conn {
    Peer& peer;
    int fd;
    // Send results are ignored, since a handler may write to a client that has already given up,
    // as in the slow-peer test. MSG_NOSIGNAL keeps such a write from raising SIGPIPE.
    void send(std::string_view bytes) const {
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Sleeps, or returns early when the peer stops.
    void pause(std::chrono::milliseconds d) const {
      std::unique_lock lock(peer.mu_);
      // Waiting on the peer's condition variable lets the destructor cut a long pause short, so
      // teardown does not sit out a 1100 ms pause.
      peer.cv_.wait_for(lock, d, [&] { return peer.stop_.load(); });
    }
  };
  // Answers one request; false closes the connection.
  using Handler = std::function<bool(const Conn&, const Graph& request)>;

  Peer(int protocol, Handler handler) : protocol_(protocol), handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR is set before bind. The port stays 0 in the address, so the system picks a free
    // one, which getsockname reads back below.
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, once listen_ and port_ are set, because run uses them.
    thread_ = std::thread([this] { run(); });
  }

  ~Peer() {
    {
      std::lock_guard lock(mu_);
      // stop_ is set under mu_ before notify_all. A pause that has just checked its predicate
      // therefore cannot miss the wake-up.
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(listen_);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  // Polls in 20 ms slices, so stop_ is seen within that time. false means that the peer is
  // stopping.
  bool wait(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Each connection is served to its end before the next accept, so a client that reconnects waits
  // in the backlog until the previous connection is closed.
  void run() {
    while (wait(listen_)) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    FdReader socket(fd);
    BufferedReader in(socket);
    Conn conn{*this, fd};
    // Each round reads one request. A failed read or an unfinished protocol 1 record returns, and
    // run then closes the connection.
    while (wait(fd)) {
      Graph request;
      if (protocol_ == 1) {
        binParser p(in);
        request = p.parse();
        if (!p.ended()) return;
      } else {
        char len[4];
        for (char& c : len) {
          int b = in.ReadByte();
          if (b < 0) return;
          c = static_cast<char>(b);
        }
        // The four header bytes are read as unsigned and put together big-endian, the same way the
        // client builds them.
        uint32_t n = (uint32_t{static_cast<uint8_t>(len[0])} << 24) |
                     (uint32_t{static_cast<uint8_t>(len[1])} << 16) |
                     (uint32_t{static_cast<uint8_t>(len[2])} << 8) | static_cast<uint8_t>(len[3]);
        std::string body;
        for (uint32_t i = 0; i < n; ++i) {
          int b = in.ReadByte();
          if (b < 0) return;
          body.push_back(static_cast<char>(b));
        }
        request = FromBinary(body);
      }
      ++requests_;
      // Requests are counted before the handler runs, so a request whose handler then closes the
      // connection still counts.
      if (!handler_(conn, request)) return;
    }
  }

  int protocol_;
  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // These are atomics because the test thread reads them while the peer thread updates them.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
};

// The request the call-by-name mechanism builds: the function's name with its arguments.
Graph request(const char* text) {
  // The parsed nodes go below a new root, so the record sent holds them as the root's children.
  Graph g = Graph::New();
  g.AddNodes(FromString(text));
  return g;
}

// Answers with the request itself.
bool echo(const Peer::Conn& c, const Graph& req, int protocol) {
  // Protocol 1 sends the bare record, while protocol 2 adds the length header.
  c.send(protocol == 1 ? req.Binary() : frame(req.Binary()));
  return true;
}

// Collects the log lines while it lives.
struct LogLines {
  LogLines() {
    // Lines may come from the client's or the peer's thread, hence the lock around lines.
    logging::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  // An empty sink is set back when the collector ends.
  ~LogLines() { logging::SetSink({}); }
  bool has(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Client, ReusesTheConnectionAndAnswers) {
  for (int protocol : {1, 2}) {
    SCOPED_TRACE(protocol);
    Peer peer(protocol, [protocol](const Peer::Conn& c, const Graph& req) {
      return echo(c, req, protocol);
    });
    Client client(peer.host(), protocol);
    for (int i = 0; i < 3; ++i) {
      auto r = client.Call(request("lookup\n  id 42\n  name x"));
      ASSERT_TRUE(r.ok()) << r.errorText();
      EXPECT_EQ(Dump(r.value), "lookup(id(42) name(x))");
    }
    // Three calls made one connection: the client keeps the socket open between calls.
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(peer.requests(), 3);
  }
}

TEST(Client, ShortReadsAndChunkedValues) {
  std::string record = FromString("reply\n  " + std::string(4987, 'v')).Binary();
  // The record is exactly 5000 bytes, less than one of the client's 10000-byte reads. Only the
  // handlers' splits force the client to read it in pieces.
  ASSERT_EQ(frame(record).size() - 4, 5000u);
  struct Case {
    const char* name;
    int protocol;
    Peer::Handler handler;
    std::string want;
  } cases[] = {
      {.name = "length of 5000 in two reads", .protocol = 2,
       .handler = [&](const Peer::Conn& c, const Graph&) {
         std::string f = frame(record);
         // The first 2504 bytes are the 4-byte header and half of the body. The pause lets the
         // client meet a short read before the rest arrives.
         c.send(f.substr(0, 2504));
         c.pause(50ms);
         c.send(f.substr(2504));
         return true;
       },
       .want = "reply(" + std::string(4987, 'v') + ")"},
      {"length header in two pieces", 2,
       [&](const Peer::Conn& c, const Graph&) {
         std::string f = frame(FromString("ok").Binary());
         // Only half of the length header arrives first, so the client must gather the four bytes
         // across reads.
         c.send(f.substr(0, 2));
         c.pause(50ms);
         c.send(f.substr(2));
         return true;
       },
       "ok"},
      {"protocol 1 byte by byte", 1,
       [&](const Peer::Conn& c, const Graph&) {
         // One send per byte, so the parser must ask for more input at every step of the record.
         for (char b : FromString("a\n  b").Binary()) c.send(std::string_view(&b, 1));
         return true;
       },
       "a(b)"},
      {"chunked value", 2,
       [&](const Peer::Conn& c, const Graph&) {
         // A hand-built record that is expected to read back as the one value pqr, held as bytes,
         // as checked after the call.
         std::string rec{0x01, 0x47, 0x00, 0x01, 0x01, 0x02, 'p', 'q', 0x00, 0x01, 'r',
                         static_cast<char>(0xFF), 0x00};
         c.send(frame(rec));
         return true;
       },
       "pqr"},
      {"chunked value, protocol 1", 1,
       [&](const Peer::Conn& c, const Graph&) {
         std::string rec{0x01, 0x47, 0x00, 0x01, 0x01, 0x01, 'z', static_cast<char>(0xFF), 0x00};
         c.send(rec);
         return true;
       },
       "z"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.protocol, c.handler);
    Client client(peer.host(), c.protocol);
    auto r = client.Call(request("f"));
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(Dump(r.value), c.want);
    if (std::string_view(c.name).starts_with("chunked")) {
      EXPECT_TRUE(r.value.GetAt(0).This().isBytes());
    }
  }
}

TEST(Client, FailuresAndRetries) {
  struct Case {
    const char* name;
    int protocol;
    Peer::Handler handler;
    const char* error;     // nullptr: the call succeeds
    int connections;       // connections the call made
    const char* logLine;   // a line the failure logs
  } cases[] = {
      {.name = "peer closes after each reply", .protocol = 2,
       .handler = [](const Peer::Conn& c, const Graph& req) {
         // The peer closes after it answers, so the second call finds a dead connection, fails
         // once, and dials again. That makes two connections and no error.
         echo(c, req, 2);
         return false;
       },
       .error = nullptr, .connections = 2, .logLine = nullptr},
      {"reply without children", 2,
       [](const Peer::Conn& c, const Graph&) {
         // This record reads back without children, so every attempt fails, and each of the three
         // runs on a new connection.
         c.send(frame(std::string("\x01\x47\x00\x00", 4)));
         return true;
       },
       "Empty response", 3, nullptr},
      {"reply without children, protocol 1", 1,
       [](const Peer::Conn& c, const Graph&) {
         c.send(std::string("\x01\x47\x00\x00", 4));
         return true;
       },
       "Empty response", 3, nullptr},
      {"peer closes mid-frame", 2,
       [](const Peer::Conn& c, const Graph&) {
         // Only 9 bytes of the frame reach the client, the 4-byte header and 5 bytes of body,
         // before the peer closes.
         c.send(frame(FromString("a b c d e").Binary()).substr(0, 9));
         return false;
       },
       "connection closed", 3, "Error reading body"},
      {"peer closes before the length", 2,
       [](const Peer::Conn& c, const Graph&) {
         // Two of the four header bytes, then the connection closes.
         c.send(std::string("\x00\x00", 2));
         return false;
       },
       "error in message header", 3, "error reading incomming message LEN"},
      {"peer closes mid-record, protocol 1", 1,
       [](const Peer::Conn& c, const Graph&) {
         // The first 7 bytes of a record, with no end byte, then the connection closes.
         c.send(FromString("a b c").Binary().substr(0, 7));
         return false;
       },
       "connection closed", 3, nullptr},
      {"peer closes without a reply, protocol 1", 1, [](const Peer::Conn&, const Graph&) {
         // Closing without a reply leaves the parser with no children, which Call reports as Empty
         // response.
         return false;
       },
       "Empty response", 3, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    Peer peer(c.protocol, c.handler);
    Client client(peer.host(), c.protocol);
    auto r = client.Call(request("f"));
    if (c.error) {
      EXPECT_FALSE(r.ok());
      EXPECT_TRUE(r.value.isNull());
      EXPECT_EQ(r.errorText(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.errorText();
      EXPECT_EQ(Dump(r.value), "f");
      // the first call connected once; the second finds the connection closed
      r = client.Call(request("f"));
      EXPECT_TRUE(r.ok()) << r.errorText();
    }
    // The peer counts connections on its own thread, so the test waits for the count before
    // comparing it.
    testing_wait::Until([&] { return peer.connections() >= c.connections; });
    EXPECT_EQ(peer.connections(), c.connections);
    if (c.logLine) {
      EXPECT_TRUE(log.has(c.logLine)) << c.logLine;
    }
  }
}

TEST(Client, NotListening) {
  // A port that was just free: bind, read it, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  for (int protocol : {1, 2}) {
    Client client(host, protocol);
    auto start = std::chrono::steady_clock::now();
    auto r = client.Call(request("f"));
    // The refusal comes fast, and a failed dial ends Call without retries, so the call takes well
    // under a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(r.value.isNull());
    EXPECT_EQ(r.errorText(), "Cannot establish a connection to " + host);
    // Dial called directly gives the connection error as a value.
    EXPECT_TRUE(client.Dial().has_value());
  }
  // Without a colon, dial fails before any lookup, and Call reports that as a failure to connect.
  Client bad("no-port", 2);
  EXPECT_EQ(bad.Call(request("f")).errorText(), "Cannot establish a connection to no-port");
  EXPECT_EQ(bad.Call(Graph()).errorText(), "Empty request");
  // A request the binary form cannot hold is refused before any connection.
  Graph zero = request("f");
  // A zero byte inside a value is refused by CheckedBinary, so Call returns that error without
  // dialling.
  zero.Add(std::string("a\0b", 3));
  EXPECT_EQ(bad.Call(zero).errorText(), "value cannot be written in binary form: zero byte");
}

// Each attempt waits Timeout (1 s) for the reply's length, then connects anew; a late
// reply is never taken as the answer of the next call.
TEST(Client, SlowPeerHitsTheDeadline) {
  std::atomic<int> calls{0}, late{0};
  Peer peer(2, [&](const Peer::Conn& c, const Graph& req) {
    // Each of the first three requests, one per attempt, is answered after 1100 ms, past the
    // client's 1 s deadline. Later requests are echoed.
    if (calls++ < 3) {
      c.pause(1100ms);
      c.send(frame(FromString("late").Binary()));
      ++late;
      return true;
    }
    return echo(c, req, 2);
  });
  LogLines log;
  Client client(peer.host(), 2, 1);
  auto start = std::chrono::steady_clock::now();
  auto r = client.Call(request("f"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.errorText(), "error in message header");
  EXPECT_TRUE(r.value.isNull());
  // Three attempts of about 1 s each.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, testing_wait::kPatience);  // it ends, whatever the peer does
  EXPECT_TRUE(log.has("error reading incomming message LEN"));

  // The third connection's late reply has been sent; the next call must not read it.
  ASSERT_TRUE(testing_wait::Until([&] { return late == 3; }));
  // The last attempt closed its connection, so this call dials anew and reads only its own echo,
  // not the late reply.
  auto next = client.Call(request("second"));
  ASSERT_TRUE(next.ok()) << next.errorText();
  EXPECT_EQ(Dump(next.value), "second");
}

TEST(Client, OneCallAtATime) {
  Peer peer(2, [](const Peer::Conn& c, const Graph& req) {
    // The pause keeps each exchange in flight long enough for the threads to contend for the
    // client.
    c.pause(5ms);
    return echo(c, req, 2);
  });
  auto client = std::make_shared<Client>(peer.host(), 2);
  CallablePtr call = BindCall("remote", client);
  ASSERT_TRUE(call->isRequestShape());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        std::vector<Value> args{Value(request(name.c_str()))};
        Value v = (*call)({}, args);
        // The bound call returns its reply as a node value. A failed call gives a value that is
        // not a node, which counts as a miss.
        Graph reply = v.isNode() ? Graph(*v.get<NodeRef>()) : Graph();
        if (Dump(reply) == name) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // All 20 replies match their own requests over a single connection: the client's lock keeps one
  // exchange from interleaving with another.
  EXPECT_EQ(good, 20);
  EXPECT_EQ(peer.connections(), 1);
}

}  // namespace
}  // namespace qarn::qarnrf
