// Remote-function client: calls a function that runs in another process by sending the
// request graph as one Qarn binary record (qarn/binary.h) over TCP and reading the reply
// record back.
//
// Framing, both directions:
//   protocol 2: a 4-byte big-endian unsigned length, then that many bytes holding the record;
//   protocol 1: the record alone, ended by its own end byte.
// One exchange of protocol 2 has Timeout seconds for writing and reading; protocol 1 has
// 10 seconds. A call makes up to three attempts, connecting anew after a failed one.
//
// Thread safety: a client carries one call at a time (a lock held for the whole of Call,
// connecting included), so one connection never interleaves two exchanges.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "qarn/calls.h"
#include "qarn/graph.h"

namespace qarn::qarnrf {

class Client {
 public:
  // host is "host:port" ("[::1]:port" for IPv6); protocol 1 selects protocol 1, any other
  // value protocol 2.
  explicit Client(std::string host, int protocol = 2, int timeoutSeconds = 1);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Host() const { return host_; }
  int Protocol() const { return protocol_; }
  int Timeout() const { return timeout_; }

  // Closes an open connection, then connects (no time-out of its own); on failure the
  // client has no connection.
  std::optional<Error> Dial();
  // Sends the record of the request's children and returns the reply graph, or no graph
  // and the error. A request the binary form cannot hold (CheckedBinary) is not sent.
  Result<Graph> Call(const Graph& request);

 private:
  std::optional<Error> dial();
  void close();
  // One exchange of the request's record.
  Result<Graph> exchange1(const std::string& record);
  Result<Graph> exchange2(const std::string& record);

  const std::string host_;
  const int protocol_;
  const int timeout_;
  std::mutex mu_;  // guards conn_ and every exchange on it
  int conn_ = -1;
};

// Call bound to the client as templates call functions by name: one node parameter, the
// reply node and an error as results (a failed call gives the null node).
CallablePtr BindCall(std::string name, std::shared_ptr<Client> client);

}  // namespace qarn::qarnrf
