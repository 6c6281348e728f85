// The bootstrap and the hot reload as the service's journal shows them: a probe process runs
// config::Init against the local configuration service, and its standard output is read.
#include "config/bootstrap.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/vornic/cache.h"
#include "tests/support/ports.h"
#include "tests/support/wait.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// A program started with its own environment and working directory; its standard output is
// collected as it comes. Its memory is bounded, so that a decoder that expands without end
// fails the test instead of the machine. Move-only: it owns a process and two pipes.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& dir) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string item = *e;
      if (!env.contains(item.substr(0, item.find('=')))) {
        envText.push_back(item);
      }
    }
    for (const auto& [name, value] : env) {
      envText.push_back(name + "=" + value);
    }
    std::vector<char*> args;
    for (auto& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // (Sanitizers reserve far more address space than they use; an AddressSanitizer build is
      // bounded by its resident size instead, through ASAN_OPTIONS.)
      const rlimit limit{kMemoryLimit, kMemoryLimit};
      ::setrlimit(RLIMIT_AS, &limit);
#endif
      if (::chdir(dir.c_str()) == 0) {
        ::execve(args[0], args.data(), envp.data());
      }
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { readAll(); });
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Closes its standard input (the probe's cue to end) or, for a server, sends SIGTERM; a
  // process that does not end within a minute is killed.
  ~Child() {
    if (pid_ <= 0) {
      return;
    }
    ::close(stdin_);
    if (terminate_) {
      ::kill(pid_, SIGTERM);
    }
    int status = 0;
    if (!tests::support::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 60s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    reader_.join();
    ::close(stdout_);
  }

  void TerminateAtEnd() {
    terminate_ = true;
  }

  // Waits until the output holds `text` (`count` times); false at the deadline or when the
  // process closed its output first.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = 60s, std::size_t count = 1) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return occurrences(text) >= count || ended_; }) &&
           occurrences(text) >= count;
  }

  std::string Stdout() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  // The probe may use this much memory; an expansion past the decoding bounds needs far more.
  static constexpr rlim_t kMemoryLimit = rlim_t{2} << 30;

  std::size_t occurrences(const std::string& text) const {
    std::size_t n = 0;
    for (auto at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) {
      ++n;
    }
    return n;
  }

  void readAll() {
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      out_.append(buf, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool terminate_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;     // guarded by mu_
  bool ended_ = false;  // guarded by mu_
  std::thread reader_;  // declared last: started once the rest is set up
};

// Nine levels of ten aliases: under a kilobyte of text naming 10^9 nodes.
std::string aliasBomb() {
  std::string doc = "mysql:\n  host: 127.0.0.1:3306\n";
  std::string previous;
  for (char level = 'a'; level <= 'i'; ++level) {
    doc += std::string("l") + level + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) {
      doc += i == 0 ? "" : ",";
      doc += previous.empty() ? std::string("lol") : "*" + previous;
    }
    doc += "]\n";
    previous = std::string(1, level);
  }
  return doc;
}

const std::string kNodesError =
    "decode application.yaml: YAML document expands to more than 100000 nodes";

struct Case {
  const char* what;
  std::string document;
  std::string error;  // the decoding error as printed, after the prefix
  std::vector<std::string> secrets;
  std::string section = {};  // the section that does not decode
};

std::vector<Case> brokenDocuments() {
  return {
      {"mysql password as a bare number",
       "mysql:\n  host: 127.0.0.1:3306\n  password: 31415926\n",
       "1 error(s) decoding:\n\n* 'mysql.password' expected type 'string', got unconvertible "
       "type 'int'",
       {"31415926"},
       "mysql"},
      {"redis password as a bare number",
       "redis:\n  addr: 127.0.0.1:6379\n  password: 6.02e23\n",
       "1 error(s) decoding:\n\n* 'redis.password' expected type 'string', got unconvertible "
       "type 'float64'",
       {"6.02e", "602000000000000000000000"},
       "redis"},
      {"alias bomb", aliasBomb(), kNodesError, {}},
  };
}

// The probe and the local configuration service in a fresh directory.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("config-bootstrap-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "ns");
    std::filesystem::create_directories(dir_ / "work");
  }
  void TearDown() override {
    probe_.reset();
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  void publish(const std::string& document) {
    const auto path = dir_ / "ns" / "application.yaml";
    std::ofstream(path.string() + ".tmp") << document;
    std::filesystem::rename(path.string() + ".tmp", path);
  }

  void startService() {
    service_ = std::make_unique<Child>(
        std::vector<std::string>{CONFIG_SERVICE_BINARY, "--dir", (dir_ / "ns").string(), "--port",
                                 "0", "--hold-seconds", "2", "--scan-ms", "50"},
        std::map<std::string, std::string>{}, dir_);
    service_->TerminateAtEnd();
    ASSERT_TRUE(service_->WaitFor("\n")) << service_->Stdout();
    const std::string line = service_->Stdout();
    address_ = line.substr(line.rfind(' ') + 1);
    address_.pop_back();
  }

  // The probe with its settings from the environment, or from "vornic.json" when `env` is empty.
  // It polls far more often than the client's default, so that each change a test waits for
  // comes within a fraction of that interval.
  void startProbe(std::map<std::string, std::string> env) {
    // A sanitizer build keeps its own options and gets a bound on its resident size.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan == nullptr ? "" : asan) + ":hard_rss_limit_mb=1024";
    for (const char* name : {"vornic_appid", "vornic_ip", "vornic_cluster", "vornic_namespaces",
                             "vornic_tagname", "vornic_onenamespacemode"}) {
      env.try_emplace(name, "");
    }
    probe_ = std::make_unique<Child>(
        std::vector<std::string>{BOOTSTRAP_PROBE_BINARY, "--poll-ms", "100"}, env, dir_ / "work");
  }

  // "vornic.json" in the probe's directory, for the service at `address`, with the local cache.
  void writeSettingsFile(const std::string& address) const {
    std::ofstream(dir_ / "work" / "vornic.json")
        << R"({"appId":"cron","cluster":"default","namespaceNames":["application.yaml"],)"
        << R"("ip":")" << address << R"(","oneNamespaceMode":true,)"
        << R"("tagname":"yaml","enable_local_cache":true})";
  }

  std::map<std::string, std::string> envSettings() const {
    return {{"vornic_appid", "cron"},
            {"vornic_ip", address_},
            {"vornic_namespaces", "application.yaml"},
            {"vornic_tagname", "yaml"},
            {"vornic_onenamespacemode", "1"}};
  }

  void expectNoSecrets(const Case& c) {
    const std::string out = probe_->Stdout();
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " printed:\n" << out;
    }
  }

  std::filesystem::path dir_;
  std::string address_;
  std::unique_ptr<Child> service_;
  std::unique_ptr<Child> probe_;
};

constexpr const char* kSummaryEnd = "====load config end";

// Whether `out` holds a warning line ending in `text`.
bool warned(const std::string& out, const std::string& text) {
  for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
    const std::size_t begin = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at);
    if (out.compare(at + text.size(), 1, "\n") == 0 &&
        out.substr(begin, at - begin).find(" [WRN] ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(BootstrapTest, StartReportsADocumentThatDoesNotDecode) {
  for (const Case& c : brokenDocuments()) {
    SCOPED_TRACE(c.what);
    publish(c.document);
    startService();
    startProbe(envSettings());
    ASSERT_TRUE(probe_->WaitFor(kSummaryEnd)) << probe_->Stdout();
    const std::string out = probe_->Stdout();
    EXPECT_NE(out.find(std::string(kStartFailedPrefix) + c.error + "\n"), std::string::npos) << out;
    // Nothing of the broken section is kept, and that is said.
    EXPECT_NE(out.find(" mysql :{<nil>}\n redis :{<nil>}\n"), std::string::npos) << out;
    if (!c.section.empty()) {
      EXPECT_TRUE(warned(out, "section " + c.section +
                                  " in namespace application.yaml does not decode: defaults used"))
          << out;
    }
    expectNoSecrets(c);
    probe_.reset();
    service_.reset();
  }
}

TEST_F(BootstrapTest, ReloadReportsADocumentThatDoesNotDecode) {
  publish("mysql:\n  host: 127.0.0.1:3306\n  password: 'fine'\n");
  startService();
  startProbe(envSettings());
  ASSERT_TRUE(probe_->WaitFor(kSummaryEnd)) << probe_->Stdout();
  std::size_t reloads = 0;
  for (const Case& c : brokenDocuments()) {
    SCOPED_TRACE(c.what);
    publish(c.document);
    ++reloads;
    ASSERT_TRUE(probe_->WaitFor(std::string(kChangeErrorPrefix), 60s, reloads)) << probe_->Stdout();
    EXPECT_NE(probe_->Stdout().find(std::string(kChangeErrorPrefix) + c.error + "\n"),
              std::string::npos)
        << probe_->Stdout();
    expectNoSecrets(c);
  }
  const std::string out = probe_->Stdout();
  EXPECT_EQ(out.find("start failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("does not decode: defaults used"), std::string::npos)
      << "a change that does not decode changes nothing\n"
      << out;
  std::size_t summaries = 0;
  for (auto at = out.find(kSummaryEnd); at != std::string::npos;
       at = out.find(kSummaryEnd, at + 1)) {
    ++summaries;
  }
  EXPECT_EQ(summaries, 1u) << "a change that does not decode publishes nothing\n" << out;
}

// What the program acts on never falls back to its defaults without a word: every entry of such a
// section that no setting takes, and every such section missing, is a warning (one that does not
// decode at start is, too: StartReportsADocumentThatDoesNotDecode); the other sections are only
// printed, and warn of nothing.
TEST_F(BootstrapTest, SettingsLeftOutAreWarnedOf) {
  publish(
      "log: {dir: logs, file: rank, level: 2, savefile: false, color: true}\n"
      "redis: {adr: 10.0.0.1:6379, Addr: 10.0.0.2:6379, db: 0}\n"
      "mysql_zhangji: {host: 10.0.0.3:3306}\n"
      "mysql: {host: 10.0.0.4:3306}\n"
      "brand: {nickname: x}\n");
  startService();
  startProbe(envSettings());
  ASSERT_TRUE(probe_->WaitFor(kSummaryEnd)) << probe_->Stdout();
  std::string out = probe_->Stdout();
  for (const char* line : {
           "unknown setting log.color, ignored",
           "unknown setting redis.adr, ignored",  // while Addr fills the address, in any case
           "no section mysql_zhanji in namespace application.yaml: defaults used",
       }) {
    EXPECT_TRUE(warned(out, line)) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("nickname"), std::string::npos) << out;
  EXPECT_EQ(out.find("unknown setting redis.Addr"), std::string::npos) << out;
  EXPECT_NE(out.find(" redis :{&{Addr:10.0.0.2:6379 "), std::string::npos) << out;

  // A reload warns of what its document leaves out.
  publish(
      "log: {dir: logs, file: rank, level: 2, savefile: false}\n"
      "redis: {Addr: 10.0.0.2:6379, db: 0, pool_sise: 3}\n"
      "mysql: {host: 10.0.0.4:3306}\nmysql_zhanji: {host: 10.0.0.3:3306}\n");
  ASSERT_TRUE(probe_->WaitFor(kSummaryEnd, 60s, 2)) << probe_->Stdout();
  ASSERT_TRUE(probe_->WaitFor("unknown setting redis.pool_sise, ignored")) << probe_->Stdout();
  out = probe_->Stdout();
  EXPECT_TRUE(warned(out, "unknown setting redis.pool_sise, ignored")) << out;
  EXPECT_EQ(out.find("no section", out.find(kSummaryEnd)), std::string::npos) << out;
}

// Start-up without the service says so, naming the service, and the dump file with its time
// when it starts from that.
TEST_F(BootstrapTest, StartWithoutTheServiceNamesIt) {
  const tests::support::ClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  writeSettingsFile(closed.Address());
  const std::string service =
      "configuration service " + closed.Address() + " failed (Get \"http://";

  startProbe({});
  ASSERT_TRUE(probe_->WaitFor(kSummaryEnd)) << probe_->Stdout();
  std::string out = probe_->Stdout();
  EXPECT_NE(out.find(std::string(kStartFailedPrefix) + service), std::string::npos) << out;
  EXPECT_NE(out.find("), and its dump file cannot be loaded: open .cron_default: No such file or "
                     "directory\n"),
            std::string::npos)
      << out;
  probe_.reset();

  {
    lib::vornic::namespaceCache dumped;
    dumped.mustGetCache("application.yaml")
        ->set(std::string(lib::vornic::kContentKey),
              "log: {dir: logs}\nmysql: {host: 10.0.0.4:3306}\nmysql_zhanji: {host: h}\n"
              "redis: {addr: 10.0.0.1:6379}\n");
    ASSERT_TRUE(dumped.dump((dir_ / "work" / ".cron_default").string()).Ok());
  }
  // A time the file cannot have by chance, read in the probe's time zone.
  std::filesystem::last_write_time(
      dir_ / "work" / ".cron_default",
      std::filesystem::file_time_type::clock::from_sys(
          std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 13h + 14min + 15s));
  startProbe({{"TZ", "UTC"}});
  ASSERT_TRUE(probe_->WaitFor(kSummaryEnd)) << probe_->Stdout();
  out = probe_->Stdout();
  const std::size_t at = out.find(" [WRN] ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(line.find(": " + service), std::string::npos) << line;
  EXPECT_NE(line.find("): started from the dump file .cron_default written 2024/02/29 13:14:15"),
            std::string::npos)
      << line;
  EXPECT_EQ(out.find("start failed"), std::string::npos) << out;
  EXPECT_NE(out.find(" redis :{&{Addr:10.0.0.1:6379 "), std::string::npos) << out;
}

// A client that starts from its dump file decodes the document held there under the same bounds.
TEST_F(BootstrapTest, StartFromADumpHoldingAnAliasBomb) {
  {
    lib::vornic::namespaceCache dumped;
    dumped.mustGetCache("application.yaml")
        ->set(std::string(lib::vornic::kContentKey), aliasBomb());
    ASSERT_TRUE(dumped.dump((dir_ / "work" / ".cron_default").string()).Ok());
  }
  // Nothing listens on the service's address.
  const tests::support::ClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  writeSettingsFile(closed.Address());

  startProbe({});
  ASSERT_TRUE(probe_->WaitFor(kSummaryEnd)) << probe_->Stdout();
  EXPECT_NE(probe_->Stdout().find(std::string(kStartFailedPrefix) + kNodesError + "\n"),
            std::string::npos)
      << probe_->Stdout();
}

}  // namespace
}  // namespace config
