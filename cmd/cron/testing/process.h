// Test support: child processes with captured output, and the servers a whole-binary test needs
// (a private configuration service, databases on the test MariaDB).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include "tests/support/wait.h"

namespace cmd::cron::testing {

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// A fresh directory under the system's temporary directory.
std::string MakeTempDir(const std::string& prefix);
// Every file's text below `dir`, concatenated.
std::string ReadAllFiles(const std::string& dir);
std::string Env(const char* name);
// Whether the test services' addresses are in the environment (scripts/test-services start).
bool TestServicesSet();
// How often `needle` occurs in `haystack`, occurrences not overlapping.
std::size_t Count(const std::string& haystack, const std::string& needle);

// Asks `done` every 50 ms until it holds; false when it still does not after `limit`. A whole
// program's progress shows in its files, which are not worth reading more often.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit) {
  return tests::support::WaitUntil(std::move(done), limit, std::chrono::milliseconds(50));
}

// A child process whose standard output and error go to files.
class Child {
 public:
  // With `stuckStderr`, standard error is instead a pipe that is full before the child starts and
  // that nobody reads: the child's first write to it blocks for good.
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd,
        bool stuckStderr = false);
  ~Child();  // kills what is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits at most `limit`; the exit status, 128+signal when killed, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Signal(int signal);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output contains `text`, at most `limit`, and not past the child's end.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit);
  // Waits until the child's main thread has sat in one and the same futex wait (on a lock or a
  // condition) for a while: a program done with its start-up and waiting for an event, such as
  // a stop signal. False after `limit`, or when the child ended.
  bool WaitUntilIdle(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int stuckPipe_ = -1;  // the read end of a stuck standard error, held open and never read
  std::string outPath_;
  std::string errPath_;
  std::optional<int> status_;
};

// The configuration service program on loopback, serving the namespace files of a directory
// with long polls held 5 s and the directory read every 100 ms.
class ConfigService {
 public:
  ConfigService(std::string dir, std::string cwd) : dir_(std::move(dir)), cwd_(std::move(cwd)) {}

  // Starts it on `port`, 0 for any free one. A port the service had before is first waited
  // for until its old sockets let go of it. The failure says why the service did not start.
  ::testing::AssertionResult Start(int port = 0);
  void Kill();  // SIGKILL, and waits for the end
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until the service hands out `text` as the content of document namespace `name`.
  ::testing::AssertionResult WaitUntilServes(const std::string& name, const std::string& text,
                                             std::chrono::milliseconds limit) const;

 private:
  std::string dir_;
  std::string cwd_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// A MariaDB client connection for setting up fixtures (root over the test server's socket).
class Admin {
 public:
  Admin();
  ~Admin();
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;
  bool Ok() const { return conn_ != nullptr; }
  void Exec(const std::string& sql);  // fails the current test on error

 private:
  void* conn_ = nullptr;
};

// A test of the whole program against the test services. SetUp skips it without their addresses
// (fails it when CI is set) and gives it a work directory of its own, which TearDown removes after
// ending the configuration service: the namespace directory configDir_ in it, and logDir_ for the
// program's log files (not created).
class ProgramTest : public ::testing::Test {
 protected:
  // `prefix` names the work directory.
  explicit ProgramTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override;
  void TearDown() override;

  // Starts service_ on configDir_ and `port` (0 for any free one).
  ::testing::AssertionResult startService(int port = 0);
  // The program's configuration-client settings, for the service at `serviceAddr`, or service_
  // when it is empty.
  std::map<std::string, std::string> clientEnv(const std::string& serviceAddr = "") const;
  std::string logs() const { return ReadAllFiles(logDir_); }

  std::string work_;
  std::string configDir_;
  std::string logDir_;
  std::unique_ptr<ConfigService> service_;

 private:
  std::string prefix_;
};

}  // namespace cmd::cron::testing
