// Test support: loopback ports for servers that a test stops and starts again on the same port.
// Such a port lies below the kernel's ephemeral range, where no client's dial can be given it as
// its own source port (a dial to a stopped server in that range may connect the socket to itself,
// and that socket then keeps the server from binding again), and it is reserved machine-wide the
// way scripts/test-services reserves its own: an flock on $TEST_PORTS_DIR/<port> (default
// /tmp/cron-test-ports), so that suites of several clones running at once never share one.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/wait.h"

namespace tests::support {

// How a server marks its listening socket, which decides what of its last run's sockets (their
// TIME-WAIT) keeps it from binding again: Redis and MariaDB set SO_REUSEADDR, the HTTP library
// SO_REUSEPORT instead.
enum class Reuse { kAddress, kPort };

// Whether a server could bind 127.0.0.1:port now, the way it binds.
inline bool PortBindable(int port, Reuse reuse = Reuse::kAddress) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, reuse == Reuse::kPort ? SO_REUSEPORT : SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// What holds local port `port`, as ss prints it (every state); empty when nothing does.
inline std::string PortUsers(int port) {
  const std::string command = "ss -Htanp '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
      out += buf;
    }
    ::pclose(p);
  }
  return out;
}

// Waits until `port` can be bound again. "" when it can, or why not after `limit`:
// "port 21234 still in use after 20 s: <ss lines>".
inline std::string WaitUntilBindable(int port, std::chrono::seconds limit,
                                     Reuse reuse = Reuse::kAddress) {
  if (WaitUntil([&] { return PortBindable(port, reuse); }, limit, std::chrono::milliseconds(100))) {
    return "";
  }
  return "port " + std::to_string(port) + " still in use after " + std::to_string(limit.count()) +
         " s: " + PortUsers(port);
}

// One reserved free port, held until destruction. Port() is 0 when none could be had.
class ReservedPort {
 public:
  ReservedPort() {
    int lo = 32768;
    int hi = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
    // The same choice as scripts/test-services: below the ephemeral range, else above it.
    int from = 20000;
    int to = 60000;
    if (lo >= 11000) {
      from = 10000;
      to = lo - 1;
    } else if (hi <= 64535) {
      from = hi + 1;
      to = 65535;
    } else if (lo >= 2024) {
      from = 1024;
      to = lo - 1;
    }
    const char* env = std::getenv("TEST_PORTS_DIR");
    const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp/cron-test-ports";
    if (::mkdir(dir.c_str(), 01777) == 0) {
      ::chmod(dir.c_str(), 01777);  // every user's suites share it
    }
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(from, to);
    for (int attempt = 0; attempt < 500; ++attempt) {
      const int port = pick(random);
      const std::string path = dir + "/" + std::to_string(port);
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
          continue;
        }
        ::fchmod(fd, 0666);  // past the umask: other users reserve through it too
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && PortUsers(port).empty() && PortBindable(port)) {
        fd_ = fd;
        port_ = port;
        return;
      }
      ::close(fd);
    }
  }
  ~ReservedPort() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port where a dial is refused for as long as this object lives: a socket is bound to
// it and never listens. A port merely seen free a moment ago may be handed to a client as its own
// source port and connect the socket to itself (then the dial reads as something other than a
// refusal); the kernel never gives a bound port out as a source port.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int Port() const { return port_; }  // 0 when no port could be bound
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tests::support
