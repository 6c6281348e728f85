// Test-only: misbehaving MySQL peers on loopback, for the driver's time-outs and dial checks.
#pragma once

#include <algorithm>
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

#include "lib/net/testing/sockets.h"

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

// Forwards loopback connections to a server on 127.0.0.1, and stalls them on request. A request
// applies to the connections open at that moment; connections accepted afterwards are forwarded
// as before. Freeze stops them in both directions, without closing them: to their client the
// server has stopped answering. Drip passes what the server sends on one byte per interval, what
// the client sends as before: to their client the server answers, but never so slowly that a
// read time-out passes.
class StallingProxy {
 public:
  explicit StallingProxy(int upstreamPort)
      : upstreamPort_(upstreamPort),
        listener_(ListenOnLoopback(64)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        thread_([this](std::stop_token stop) { serve(stop); }) {}
  ~StallingProxy() {
    thread_.request_stop();
    wake();
  }
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  bool Ok() const { return listener_.Valid() && wake_.Valid(); }
  int Port() const { return LocalPort(listener_.Get()); }

  // Each returns once the open connections are stalled; false if the proxy did not react.
  bool Freeze() { return request(Mode::kFrozen, {}); }
  bool Drip(std::chrono::milliseconds interval) { return request(Mode::kDripping, interval); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kChunk = 16384;
  enum class Mode { kFlowing, kFrozen, kDripping };

  struct Pair {
    Fd client;
    Fd server;
    Mode mode = Mode::kFlowing;
    Clock::time_point nextDrop{};  // dripping: when the server's next byte may pass
    bool done = false;
  };

  bool request(Mode mode, std::chrono::milliseconds interval) {
    std::unique_lock lock(mu_);
    mode_ = mode;
    interval_ = interval;
    const std::uint64_t want = ++requests_;
    wake();
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requestsDone_ >= want; });
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  }

  // What `from` has, up to `most` bytes, written on to `to`; false when either side is done.
  static bool forward(int from, int to, std::size_t most) {
    char buf[kChunk];
    const ssize_t n = ::read(from, buf, std::min(most, kChunk));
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
    std::uint64_t requestsSeen = 0;
    std::chrono::milliseconds interval{0};
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(mu_);
        if (requests_ != requestsSeen) {
          for (Pair& p : pairs_) {
            p.mode = mode_;
          }
          interval = interval_;
          requestsSeen = requests_;
          requestsDone_ = requestsSeen;
          cv_.notify_all();
        }
      }
      std::vector<pollfd> fds{{wake_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
      std::vector<Pair*> polled;
      int waitMs = -1;
      const Clock::time_point now = Clock::now();
      for (Pair& p : pairs_) {
        if (p.mode == Mode::kFrozen) {
          continue;
        }
        // A dripping server's socket is left out (a negative descriptor) until its next byte
        // is due.
        bool serverDue = true;
        if (p.mode == Mode::kDripping && p.nextDrop > now) {
          serverDue = false;
          const auto due = std::chrono::ceil<std::chrono::milliseconds>(p.nextDrop - now);
          waitMs = waitMs < 0 ? static_cast<int>(due.count())
                              : std::min(waitMs, static_cast<int>(due.count()));
        }
        fds.push_back({p.client.Get(), POLLIN, 0});
        fds.push_back({serverDue ? p.server.Get() : -1, POLLIN, 0});
        polled.push_back(&p);
      }
      if (::poll(fds.data(), fds.size(), waitMs) < 0) {
        continue;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_.Get(), &count, sizeof count);
        continue;  // a request is applied before anything else moves
      }
      for (std::size_t i = 0; i < polled.size(); ++i) {
        Pair& p = *polled[i];
        const bool dripping = p.mode == Mode::kDripping;
        const bool up =
            fds[2 + 2 * i].revents != 0 && !forward(p.client.Get(), p.server.Get(), kChunk);
        bool down = false;
        if (fds[3 + 2 * i].revents != 0) {
          down = !forward(p.server.Get(), p.client.Get(), dripping ? 1 : kChunk);
          p.nextDrop = Clock::now() + interval;
        }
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
  Mode mode_ = Mode::kFlowing;             // guarded by mu_: the latest request
  std::chrono::milliseconds interval_{0};  // guarded by mu_
  std::uint64_t requests_ = 0;             // guarded by mu_
  std::uint64_t requestsDone_ = 0;         // guarded by mu_
  std::vector<Pair> pairs_;                // the serving thread's own
  std::jthread thread_;                    // declared last: it stops before the sockets close
};

}  // namespace lib::sql::testing
