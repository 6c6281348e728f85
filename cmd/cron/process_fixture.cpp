/*
 * Helpers for tests that run a real program and look at it from outside. Child forks and executes
 * a command with its output sent to files, which the parent polls while the program runs, and
 * keeps the exit status once it has been collected. Admin holds a root connection to a MySQL
 * server for running SQL. The free functions deal with files, temporary folders and environment
 * variables.
 */
#include "cmd/cron/process_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cmd::cron::testing {

// A file that cannot be opened reads as empty, which lets Child's output be polled before the
// child has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // Through a rename, so a watcher never sees a half-written file.
  const std::string tmp = path + ".tmp~";
  {
    // The inner block closes the stream, and so flushes it, before the rename makes the file
    // visible.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, path);
}

std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, so the pattern becomes the result.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  return pattern;
}

std::string ReadAllFiles(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) {
      all += ReadFile(entry.path().string());
    }
  }
  return all;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env,
             std::string cwd) {
  static int counter = 0;
  // Built before the fork so that both processes hold the same names. The child opens them after
  // chdir, so cwd should be an absolute path.
  const std::string base =
      cwd + "/child-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(cwd.c_str()) != 0) {
      // _exit rather than exit, so the copy of the test process runs no exit handlers and does not
      // flush buffers inherited from the parent.
      _exit(127);
    }
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The child starts with default signal handling and mask, like a process from a shell.
    sigset_t none;
    // exec resets caught signals by itself but keeps the blocked mask, so that has to be cleared
    // here.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& [k, v] : env) {
      setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> args;
    for (auto& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    // No PATH search is done: the first argument must be a path to the program. The line after it
    // runs only if execv fails.
    execv(args[0], args.data());
    _exit(127);
  }
}

Child::~Child() {
  // Once a status is stored the process has been reaped and its id may belong to another, so it
  // must not be signalled.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) {
    return status_;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by signal is reported as a shell does: SIGKILL, 9, gives 137. On a timeout the child
      // is left running and the result is empty.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void Child::Signal(int signal) {
  if (pid_ > 0 && !status_) {
    kill(pid_, signal);
  }
}

std::string Child::Stdout() const {
  return ReadFile(outPath_);
}
std::string Child::Stderr() const {
  return ReadFile(errPath_);
}

// Searches everything printed since the start, so text from before the call counts too. A child
// that exits early does not cut the wait short.
bool Child::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stdout().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Admin::Admin() {
  const std::string socket = Env("TEST_MYSQL_SOCKET");
  // Without the variable no connection is made, and Exec then fails its first assertion.
  if (socket.empty()) {
    return;
  }
  MYSQL* m = mysql_init(nullptr);
  if (mysql_real_connect(m, nullptr, "root", nullptr, nullptr, 0, socket.c_str(),
                         CLIENT_MULTI_STATEMENTS) == nullptr) {
    ADD_FAILURE() << "admin connection: " << mysql_error(m);
    mysql_close(m);
    return;
  }
  mysql_set_character_set(m, "utf8mb4");
  conn_ = m;
}

Admin::~Admin() {
  if (conn_ != nullptr) {
    mysql_close(static_cast<MYSQL*>(conn_));
  }
}

void Admin::Exec(const std::string& sql) {
  MYSQL* m = static_cast<MYSQL*>(conn_);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(mysql_query(m, sql.c_str()), 0) << mysql_error(m) << "\n" << sql;
  // Drain every result of a multi-statement text.
  do {
    // Null for a statement that returns no rows. Results left unread would make the next query on
    // this connection fail as out of sync.
    if (MYSQL_RES* r = mysql_store_result(m)) {
      mysql_free_result(r);
    }
  } while (mysql_next_result(m) == 0);
}

}  // namespace cmd::cron::testing
