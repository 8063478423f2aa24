// A small blocking HTTP/1.1 client on plain sockets for tests and benchmarks: it sends bytes
// exactly as given (hostile paths, half requests) and reads replies with Content-Length.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qarn/testing.h"
#include "testing/wait.h"

namespace tessim::testing {

using TempDir = qarn::testing::TempDir;

// A multipart/form-data body with the boundary "BoUnDaRy": parts of field name, file name
// (empty for a plain field) and content.
inline std::string Multipart(const std::vector<std::array<std::string, 3>>& parts) {
  std::string body;
  for (auto& [name, file, data] : parts) {
    body += "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!file.empty()) body += "; filename=\"" + file + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + data + "\r\n";
  }
  return body + "--BoUnDaRy--\r\n";
}
inline constexpr std::string_view kMultipartType = "Content-Type: multipart/form-data; boundary=BoUnDaRy\r\n";
// The Origin a browser sends with what a page of the server posts: Client names the host "test".
inline constexpr std::string_view kSameOrigin = "Origin: http://test\r\n";

struct Reply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    }
    return {};
  }
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) out.push_back(v);
    }
    return out;
  }
  // The cookies the reply sets (without those it clears), as the Cookie header line of the
  // next request; empty when there are none.
  std::string cookieHeader() const {
    std::string out;
    for (const std::string& c : all("Set-Cookie")) {
      std::string pair = c.substr(0, c.find(';'));
      if (pair.empty() || pair.back() == '=') continue;
      out += (out.empty() ? "Cookie: " : "; ") + pair;
    }
    return out.empty() ? "" : out + "\r\n";
  }
};

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), in_(std::move(o.in_)) {}

  bool connected() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next reply; none when the connection closes or the time runs out first.
  std::optional<Reply> Read(std::chrono::milliseconds timeout = testing_wait::kPatience) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Reply r;
    std::string_view head(in_.data(), end);
    size_t eol = head.find("\r\n");
    std::string_view status = head.substr(0, eol);
    if (status.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(status.substr(9, 3)));
    r.reason = std::string(status.substr(13 > status.size() ? status.size() : 13));
    size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      std::string_view line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      pos = next + 2;
    }
    in_.erase(0, end + 4);
    std::string length = r.header("Content-Length");
    size_t want = length.empty() ? 0 : std::stoul(length);
    if (!head_) {
      while (in_.size() < want) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = in_.substr(0, want);
      in_.erase(0, want);
    }
    head_ = false;
    return r;
  }

  // One request and its reply.
  std::optional<Reply> Request(std::string_view method, std::string_view target,
                               std::string_view headers = {}, std::string_view body = {}) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
    req += headers;
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    head_ = method == "HEAD";
    if (!Send(req)) return std::nullopt;
    return Read();
  }

  // True when the server closes the connection within the time (bytes sent before are dropped).
  bool ClosedWithin(std::chrono::milliseconds timeout = testing_wait::kPatience) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      in_.clear();
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
      if (ms <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (ms <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
  bool head_ = false;
};

}  // namespace tessim::testing
