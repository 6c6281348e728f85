// Test support: child processes with captured output, and the servers a whole-binary test needs
// (a private configuration service, databases on the test MariaDB).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/types.h>

namespace cmd::cron::testing {

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// A fresh directory under the system's temporary directory.
std::string MakeTempDir(const std::string& prefix);
// Every file's text below `dir`, concatenated.
std::string ReadAllFiles(const std::string& dir);
std::string Env(const char* name);

// A child process whose standard output and error go to files.
class Child {
 public:
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd);
  ~Child();  // kills what is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits at most `limit`; the exit status, 128+signal when killed, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Signal(int signal);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output contains `text`, at most `limit`.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::string errPath_;
  std::optional<int> status_;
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

}  // namespace cmd::cron::testing
