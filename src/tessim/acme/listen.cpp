/*
 * Opens a listening TCP socket on all local addresses for a port. It tries one dual-stack IPv6
 * socket first and falls back to IPv4 where IPv6 is not available.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tessim/acme/internal/listen.h"

namespace tessim::acme::internal {

qarn::Result<int> ListenAll(int port) {
  // Port 0 passes and lets the kernel pick a free port.
  if (port < 0 || port > 65535) return qarn::Error{"listen tcp :" + std::to_string(port) + ": invalid port"};
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  int err = 0;
  if (fd >= 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With IPV6_V6ONLY cleared, this one socket also accepts IPv4 clients as mapped addresses.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
    err = errno;
    ::close(fd);
    // Only a missing IPv6 family or address leads on to IPv4. Any other error, such as EADDRINUSE,
    // is returned at once with its strerror text.
    if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) {
      return qarn::Error{"listen tcp :" + std::to_string(port) + ": " + std::strerror(err)};
    }
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return qarn::Error{"listen tcp :" + std::to_string(port) + ": " + std::strerror(errno)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
  err = errno;
  ::close(fd);
  return qarn::Error{"listen tcp :" + std::to_string(port) + ": " + std::strerror(err)};
}

}  // namespace tessim::acme::internal
