// Test-only: misbehaving MySQL peers on loopback, for the driver's time-outs and dial checks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/net/test_sockets.h"

namespace lib::sql::testing {

using lib::net::testing::Fd;
using lib::net::testing::ListenOnLoopback;
using lib::net::testing::LocalPort;
using lib::net::testing::Loopback;

// A server that lets clients in and never says a word. The kernel completes the TCP handshake
// for a listener's backlog by itself, so nothing ever calls accept: a client connects, then
// waits for a greeting that does not come.
class Tarpit {
 public:
  Tarpit() : listener_(ListenOnLoopback(64)) {}
  bool Ok() const { return listener_.Valid(); }
  int Port() const { return LocalPort(listener_.Get()); }

 private:
  Fd listener_;
};

// Forwards loopback connections to a server on 127.0.0.1. Freeze stops the connections that are
// open at that moment, in both directions and without closing them: to their client the server
// has stopped answering. Connections accepted afterwards are forwarded as before.
class FreezingProxy {
 public:
  explicit FreezingProxy(int upstreamPort)
      : upstreamPort_(upstreamPort),
        listener_(ListenOnLoopback(64)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        thread_([this](std::stop_token stop) { serve(stop); }) {}
  ~FreezingProxy() {
    thread_.request_stop();
    wake();
  }
  FreezingProxy(const FreezingProxy&) = delete;
  FreezingProxy& operator=(const FreezingProxy&) = delete;

  bool Ok() const { return listener_.Valid() && wake_.Valid(); }
  int Port() const { return LocalPort(listener_.Get()); }

  // Returns once the open connections carry nothing more; false if the proxy did not react.
  bool Freeze() {
    std::unique_lock lock(mu_);
    const std::uint64_t want = ++freezeRequests_;
    wake();
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return freezesDone_ >= want; });
  }

 private:
  struct Pair {
    Fd client;
    Fd server;
    bool frozen = false;
    bool done = false;
  };

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  }

  // Everything `from` has, written on to `to`; false when either side is done.
  static bool forward(int from, int to) {
    char buf[16384];
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) {
      return false;
    }
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) {
        return false;
      }
      sent += w;
    }
    return true;
  }

  void accept() {
    Fd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.Valid()) {
      return;
    }
    Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in addr = Loopback(upstreamPort_);
    if (server.Valid() &&
        ::connect(server.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      pairs_.push_back(Pair{std::move(client), std::move(server)});
    }
  }

  void serve(const std::stop_token& stop) {
    std::uint64_t freezesSeen = 0;
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(mu_);
        if (freezeRequests_ != freezesSeen) {
          for (Pair& p : pairs_) {
            p.frozen = true;
          }
          freezesSeen = freezeRequests_;
          freezesDone_ = freezesSeen;
          cv_.notify_all();
        }
      }
      std::vector<pollfd> fds{{wake_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
      std::vector<Pair*> polled;
      for (Pair& p : pairs_) {
        if (!p.frozen) {
          fds.push_back({p.client.Get(), POLLIN, 0});
          fds.push_back({p.server.Get(), POLLIN, 0});
          polled.push_back(&p);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        continue;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_.Get(), &count, sizeof count);
        continue;  // a freeze is applied before anything else moves
      }
      for (std::size_t i = 0; i < polled.size(); ++i) {
        Pair& p = *polled[i];
        const bool up = fds[2 + 2 * i].revents != 0 && !forward(p.client.Get(), p.server.Get());
        const bool down = fds[3 + 2 * i].revents != 0 && !forward(p.server.Get(), p.client.Get());
        p.done = up || down;
      }
      std::erase_if(pairs_, [](const Pair& p) { return p.done; });
      if ((fds[1].revents & POLLIN) != 0) {
        accept();
      }
    }
  }

  const int upstreamPort_;
  Fd listener_;
  Fd wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t freezeRequests_ = 0;  // guarded by mu_
  std::uint64_t freezesDone_ = 0;     // guarded by mu_
  std::vector<Pair> pairs_;           // the serving thread's own
  std::jthread thread_;               // declared last: it stops before the sockets close
};

}  // namespace lib::sql::testing
