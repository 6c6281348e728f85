/*
 * Runs whole programs as child processes for the tests and sets up what they talk to. A `Child`
 * forks and executes a program with its output in files under its working directory; its wait
 * methods poll those files, `/proc` and `waitpid`, and the exit status, once collected, is kept
 * and guards later signals against a reused process id. `ConfigService` is built on a `Child` and
 * learns its port from what that child prints, so its address holds only after `Start`.
 * `ProgramTest` ties the service to a temporary work directory, and `Admin` runs SQL as root over
 * the socket named in the environment.
 */
#include "cmd/cron/testing/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mysql.h>
#include <nlohmann/json.hpp>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/ports.h"
#include "tests/support/wait.h"

namespace cmd::cron::testing {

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
    // This scope closes the stream, and so writes out its buffer, before the rename makes the file
    // visible.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, path);
}

std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  return pattern;
}

std::string ReadAllFiles(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    // A missing directory gives an empty text. FIFOs are passed over here, and have to be: opening
    // one that has no writer would block the test.
    if (entry.is_regular_file()) {
      all += ReadFile(entry.path().string());
    }
  }
  return all;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one look the same to callers.
  return v == nullptr ? "" : v;
}

bool TestServicesSet() {
  return !Env("TEST_MYSQL_SOCKET").empty() && !Env("TEST_REDIS_ADDR").empty();
}

// `needle` must not be empty, since the search moves on by its length. "aa" occurs once in "aaa":
// the second search starts at index 2.
std::size_t Count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = haystack.find(needle); p != std::string::npos;
       p = haystack.find(needle, p + needle.size())) {
    ++n;
  }
  return n;
}

// `cwd` should be absolute: the output paths are built from it, and the child opens them after it
// has changed directory.
Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd,
             bool stuckStderr) {
  // The process id and the counter together keep the output files of several children in one
  // directory apart.
  static int counter = 0;
  const std::string base =
      cwd + "/child-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  int stuck[2] = {-1, -1};
  if (stuckStderr) {
    // Close-on-exec drops both pipe ends in the new program, leaving it only the copy that dup2
    // puts on descriptor 2.
    if (pipe2(stuck, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    const int flags = fcntl(stuck[1], F_GETFL);
    // Non-blocking for the filling only, so that the write on a full pipe returns -1 and ends the
    // loop. With Linux's usual 65536-byte pipe, sixteen blocks fit and the seventeenth write
    // fails.
    fcntl(stuck[1], F_SETFL, flags | O_NONBLOCK);
    const std::string fill(4096, 'x');
    while (write(stuck[1], fill.data(), fill.size()) > 0) {
    }
    // The flag belongs to the open pipe, which the child shares: left set, the child's writes
    // would fail at once instead of blocking.
    fcntl(stuck[1], F_SETFL, flags);
    // With no read end open, a write would raise SIGPIPE rather than block.
    stuckPipe_ = stuck[0];
  }
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(cwd.c_str()) != 0) {
      // `_exit` skips the exit handlers and buffered output copied from the test process. A
      // program that cannot be executed shows up as status 127 too.
      _exit(127);
    }
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err =
        stuck[1] >= 0 ? stuck[1] : open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The child starts with default signal handling and mask, like a process from a shell.
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives `execv`, so a signal blocked in the test would otherwise stay
    // blocked in the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& [k, v] : env) {
      // Added to the inherited environment, replacing variables of the same name.
      setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> args;
    for (auto& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    // `execv` does not search PATH, so the first argument has to be a path to the program.
    execv(args[0], args.data());
    _exit(127);
  }
  if (stuck[1] >= 0) {
    close(stuck[1]);
  }
}

Child::~Child() {
  // Once a status is known the process has been reaped and its id may belong to another one. The
  // kill comes before the pipe is closed, so a stuck child never sees its reader go away.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (stuckPipe_ >= 0) {
    close(stuckPipe_);
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) {
    return status_;
  }
  // Looks at least once, so that a zero limit asks whether the child has ended.
  (void)tests::support::WaitUntil(
      [this] {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) != pid_) {
          return false;
        }
        // An exit with 0 gives 0; an end by SIGTERM, which is 15, gives 143.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      limit, std::chrono::milliseconds(20));
  return status_;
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

bool Child::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) {
  // A child that has ended prints nothing more: the wait ends with it.
  bool found = false;
  (void)tests::support::WaitUntil(
      [&] {
        // The end is checked before the output is read. The other way round, text printed just
        // before the exit could fall between the two and be missed.
        const bool ended = Wait(std::chrono::milliseconds(0)).has_value();
        found = Stdout().find(text) != std::string::npos;
        return found || ended;
      },
      limit, std::chrono::milliseconds(50));
  return found;
}

bool Child::WaitUntilIdle(std::chrono::milliseconds limit) {
  // /proc/<pid>/syscall names the call the main thread is blocked in, with its arguments and
  // stack pointer: the same futex line on every look means the same wait all along. Where it
  // cannot be read (it takes the right to trace the child), a main thread asleep for two
  // seconds on end stands in for it.
  const std::string pid = std::to_string(pid_);
  // The trailing space makes the whole number match, not just its first digits.
  const std::string futex = std::to_string(SYS_futex) + " ";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  int same = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Wait(std::chrono::milliseconds(0)).has_value()) {
      return false;
    }
    std::string now = ReadFile("/proc/" + pid + "/syscall");
    // Six equal looks span five pauses, about 250 ms; the forty of the fallback span 39, about two
    // seconds.
    int looks = 6;  // 50 ms apart
    bool waiting = now.rfind(futex, 0) == 0;
    if (now.empty()) {
      // "pid (comm) S ...": the state follows the last parenthesis.
      const std::string stat = ReadFile("/proc/" + pid + "/stat");
      // The command name may itself contain parentheses: "42 (a) b) S 1" still yields "S".
      const std::size_t close = stat.rfind(") ");
      now = close == std::string::npos ? "" : stat.substr(close + 2, 1);
      looks = 40;
      waiting = now == "S";
    }
    // `same` counts repeats after the first look; a different line or a main thread that is not
    // waiting starts it over.
    same = waiting && now == last ? same + 1 : 0;
    if (same + 1 >= looks) {
      return true;
    }
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

::testing::AssertionResult ConfigService::Start(int port) {
  // Ends a previous service first, since it may be holding the very port waited for below.
  child_.reset();
  if (port != 0) {
    if (std::string busy = tests::support::WaitUntilBindable(port, std::chrono::seconds(20),
                                                             tests::support::Reuse::kPort);
        !busy.empty()) {
      return ::testing::AssertionFailure() << busy;
    }
  }
  child_ = std::make_unique<Child>(
      std::vector<std::string>{CONFIG_SERVICE_BINARY, "--port", std::to_string(port), "--dir", dir_,
                               "--hold-seconds", "5", "--scan-ms", "100"},
      std::map<std::string, std::string>{}, cwd_);
  if (!child_->WaitForStdout("listening on ", std::chrono::seconds(30))) {
    return ::testing::AssertionFailure()
           << "the configuration service did not start: " << child_->Stderr();
  }
  // "listening on 127.0.0.1:<port>\n"
  const std::string out = child_->Stdout();
  port_ = std::atoi(out.c_str() + out.rfind(':') + 1);
  return ::testing::AssertionSuccess();
}

void ConfigService::Kill() {
  if (child_) {
    child_->Signal(SIGKILL);
    (void)child_->Wait(std::chrono::seconds(30));
  }
}

::testing::AssertionResult ConfigService::WaitUntilServes(const std::string& name,
                                                          const std::string& text,
                                                          std::chrono::milliseconds limit) const {
  httplib::Client http("127.0.0.1", port_);
  http.set_read_timeout(5, 0);
  const std::string path = "/configs/cron/default/" + name + "?releaseKey=";
  std::string served;
  const bool serves = tests::support::WaitUntil(
      [&] {
        if (const auto res = http.Get(path.c_str()); res && res->status == 200) {
          // Parsing without exceptions turns a malformed body into a value that is not an object,
          // so it just leads to another try.
          const auto body = nlohmann::json::parse(res->body, nullptr, false);
          if (body.is_object() && body.contains("configurations") &&
              body["configurations"].is_object()) {
            served = body["configurations"].value("content", "");
          }
        }
        return served == text;
      },
      limit, std::chrono::milliseconds(50));
  if (serves) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the service still serves " << name << ":\n" << served;
}

// Skipping or failing returns from this function alone: an overriding SetUp has to check for both
// before it goes on. `work_` is then still empty.
void ProgramTest::SetUp() {
  if (!TestServicesSet()) {
    if (!Env("CI").empty()) {
      FAIL() << "TEST_MYSQL_* / TEST_REDIS_ADDR not set: start scripts/test-services";
    }
    GTEST_SKIP() << "TEST_MYSQL_* / TEST_REDIS_ADDR not set: start scripts/test-services";
  }
  work_ = MakeTempDir(prefix_);
  configDir_ = work_ + "/namespaces";
  logDir_ = work_ + "/log";
  std::filesystem::create_directories(configDir_);
}

void ProgramTest::TearDown() {
  // The service goes first, as it runs in the work directory and reads its files there.
  service_.reset();
  if (!work_.empty()) {
    std::filesystem::remove_all(work_);
  }
}

::testing::AssertionResult ProgramTest::startService(int port) {
  // The assignment destroys an earlier service, ending its process, before the new one starts.
  service_ = std::make_unique<ConfigService>(configDir_, work_);
  return service_->Start(port);
}

// Without an address, `startService` must have succeeded first.
std::map<std::string, std::string> ProgramTest::clientEnv(const std::string& serviceAddr) const {
  return {{"vornic_appid", "cron"},
          {"vornic_ip", serviceAddr.empty() ? service_->Address() : serviceAddr},
          {"vornic_namespaces", "application.yaml"},
          {"vornic_tagname", "yaml"},
          {"vornic_onenamespacemode", "1"}};
}

Admin::Admin() {
  const std::string socket = Env("TEST_MYSQL_SOCKET");
  if (socket.empty()) {
    return;
  }
  MYSQL* m = mysql_init(nullptr);
  // Multiple statements let one `Exec` carry a whole fixture, such as dropping, creating and
  // filling a database.
  if (mysql_real_connect(m, nullptr, "root", nullptr, nullptr, 0, socket.c_str(),
                         CLIENT_MULTI_STATEMENTS) == nullptr) {
    ADD_FAILURE() << "admin connection: " << mysql_error(m);
    mysql_close(m);
    return;
  }
  mysql_set_character_set(m, "utf8mb4");
  // Set only after a successful connection, which is what `Ok` reports.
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
    // Statements without rows, such as CREATE, give no result to free. The connection refuses the
    // next query until all results have been taken.
    if (MYSQL_RES* r = mysql_store_result(m)) {
      mysql_free_result(r);
    }
  } while (mysql_next_result(m) == 0);
}

}  // namespace cmd::cron::testing
