// Test helpers: the shared test server's address, and a private redis-server child for tests that
// set a password, block the server or restart it (none of which may touch the shared one).
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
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

#include "tests/support/ports.h"

namespace pkg::redis::testing {

// Sets addr from TEST_REDIS_ADDR; without it the test is skipped, or fails when CI is set.
#define REQUIRE_TEST_REDIS(addr)                                                      \
  do {                                                                                \
    const char* env = std::getenv("TEST_REDIS_ADDR");                                 \
    if (env == nullptr || *env == '\0') {                                             \
      if (std::getenv("CI") != nullptr) {                                             \
        FAIL() << "TEST_REDIS_ADDR is not set (run scripts/test-services start)";     \
      }                                                                               \
      GTEST_SKIP() << "TEST_REDIS_ADDR is not set (run scripts/test-services start)"; \
    }                                                                                 \
    (addr) = env;                                                                     \
  } while (0)

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!acceptsConnections(port)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return ::testing::AssertionFailure() << "redis-server ended at start; its log:\n"
                                             << logTail();
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return ::testing::AssertionFailure() << "redis-server not up after 30 s; its log:\n"
                                             << logTail();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

}  // namespace pkg::redis::testing
