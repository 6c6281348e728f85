// Test helpers: the shared test server's address, a private redis-server child for tests that
// set a password, block the server or restart it (none of which may touch the shared one), and a
// fake server for tests about peers that misbehave.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/base/sleep.h"
#include "tests/support/ports.h"
#include "tests/support/wait.h"

namespace pkg::redis::testing {

// Sets `value` (a const char*) from the environment variable `var`, which the scripts/test-services
// command `how` exports; without it the test is skipped, or fails when CI is set.
#define REQUIRE_TEST_SERVICE_ENV(var, how, value)                            \
  do {                                                                       \
    (value) = std::getenv(var);                                              \
    if ((value) == nullptr || *(value) == '\0') {                            \
      if (std::getenv("CI") != nullptr) {                                    \
        FAIL() << var " is not set (run scripts/test-services " how ")";     \
      }                                                                      \
      GTEST_SKIP() << var " is not set (run scripts/test-services " how ")"; \
    }                                                                        \
  } while (0)

// Sets addr from TEST_REDIS_ADDR; without it the test is skipped, or fails when CI is set.
#define REQUIRE_TEST_REDIS(addr)                               \
  do {                                                         \
    const char* env = nullptr;                                 \
    REQUIRE_TEST_SERVICE_ENV("TEST_REDIS_ADDR", "start", env); \
    (addr) = env;                                              \
  } while (0)

using tests::support::WaitUntil;

// Calls op(thread, i) for every i below `each` on `threads` threads at once, and joins them: the
// number of calls that returned false.
template <class Op>
int FailuresOnThreads(int threads, int each, Op op) {
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          if (!op(t, i)) {
            ++failures;
          }
        }
      });
    }
  }
  return failures.load();
}

inline bool acceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// redis-server on a reserved loopback port (restarts come back on it), started with the extra
// arguments, killed on destruction.
class PrivateRedis {
 public:
  explicit PrivateRedis(std::vector<std::string> extra)
      : extra_(std::move(extra)),
        log_("/tmp/private-redis-" + std::to_string(::getpid()) + "-" +
             std::to_string(port_.Port()) + ".log") {}
  ~PrivateRedis() {
    Stop();
    ::unlink(log_.c_str());
  }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_.Port()); }

  // Starts (or restarts) on the same port; a failure says why the server did not come up.
  ::testing::AssertionResult Start() {
    const int port = port_.Port();
    if (port == 0) {
      return ::testing::AssertionFailure() << "no free port";
    }
    if (std::string busy = tests::support::WaitUntilBindable(port, std::chrono::seconds(20));
        !busy.empty()) {
      return ::testing::AssertionFailure() << busy;
    }
    std::vector<std::string> args = {
        "redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--logfile", log_};
    args.insert(args.end(),
                {"--save", "", "--appendonly", "no", "--daemonize", "no", "--dir", "/tmp"});
    args.insert(args.end(), extra_.begin(), extra_.end());
    // Built before fork: the child of a threaded process may not allocate.
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    // A server that ended at start ends the wait too: it will never accept.
    bool ended = false;
    const bool up = tests::support::WaitUntil(
        [&] {
          if (acceptsConnections(port)) {
            return true;
          }
          int status = 0;
          ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
          return ended;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(10));
    if (ended) {
      pid_ = -1;
      return ::testing::AssertionFailure() << "redis-server ended at start; its log:\n"
                                           << logTail();
    }
    if (!up) {
      return ::testing::AssertionFailure() << "redis-server not up after 30 s; its log:\n"
                                           << logTail();
    }
    return ::testing::AssertionSuccess();
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  std::string logTail() const {
    std::ifstream in(log_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
  }

  tests::support::ReservedPort port_;
  std::vector<std::string> extra_;
  std::string log_;
  pid_t pid_ = -1;
};

// A TCP server on a free loopback port. Every connection it accepts is handed to `serve` on a
// thread of its own; destroying the server requests those threads to stop, shuts their sockets down
// and joins them.
class FakeServer {
 public:
  using Serve = std::function<void(int fd, std::stop_token stop)>;

  explicit FakeServer(Serve serve) : serve_(std::move(serve)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "fake server: cannot listen";
    }
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  }
  ~FakeServer() {
    acceptor_.request_stop();
    ::shutdown(listen_, SHUT_RDWR);  // wakes the blocked accept
    acceptor_.join();
    ::close(listen_);
    std::lock_guard lock(mu_);
    for (int fd : fds_) {
      ::shutdown(fd, SHUT_RDWR);  // wakes a serve blocked in recv or send
    }
    for (std::jthread& t : served_) {
      t.request_stop();
    }
    for (std::jthread& t : served_) {
      t.join();
    }
    for (int fd : fds_) {
      ::close(fd);
    }
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

  // Helpers for serve functions. Reads what the client sent so far (waiting for its first bytes);
  // false once it closed.
  static bool ReadRequest(int fd) {
    char buf[4096];
    return ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  static bool Send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits for the time given, or less when the server is being destroyed; false then.
  static bool Pause(std::stop_token stop, std::chrono::milliseconds d) {
    return lib::base::SleepFor(std::move(stop), d);
  }

 private:
  void acceptLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return;
      }
      accepted_.fetch_add(1);
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      served_.emplace_back([this, fd](std::stop_token token) { serve_(fd, token); });
    }
  }

  Serve serve_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> fds_;              // guarded by mu_
  std::vector<std::jthread> served_;  // guarded by mu_
  std::jthread acceptor_;             // declared last: started once the rest exists
};

}  // namespace pkg::redis::testing
