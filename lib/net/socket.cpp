#include "lib/net/socket.h"

#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

namespace lib::net {

namespace {

bool sameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) {
    return false;
  }
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;  // Unix sockets cannot connect to themselves
}

}  // namespace

lib::base::Error RefuseSelfConnect(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLen = sizeof local;
  socklen_t peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return {};
  }
  if (sameEndpoint(local, peer)) {
    // The caller closes the socket next. An ordinary close would leave the pair in TIME-WAIT for
    // a minute, and with it the port, so a server restarting there could not bind: reset instead.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return lib::base::Error("connect: connection refused (connected to itself)");
  }
  return {};
}

}  // namespace lib::net
