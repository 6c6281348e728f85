// ZADD throughput through the pool at 40 threads, side by side with redis-benchmark against the
// same server in the same run. Usage: pkg_redis_bench [host:port] [requests] [rounds]
// (address defaults to TEST_REDIS_ADDR).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/redis/redis.h"

namespace {

// CPU seconds (user + system) used so far by this process or by its waited-for children.
double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Also passed to redis-benchmark as -c, so both sides run with the same concurrency setting.
constexpr int kThreads = 40;
constexpr std::int64_t kDb = 15;        // keeps the benchmark keys away from everyone's db 0
constexpr const char* kKey = "myzset";  // the key redis-benchmark's ZADD test writes

// Runs redis-benchmark as a child (argument vector, no shell) and reads its --csv line.
double redisBenchmark(const std::string& host, const std::string& port, int requests) {
  int out[2];
  if (::pipe(out) != 0) {
    return 0;
  }
  // Built before the fork, so the child allocates nothing between fork and exec, and the c_str()
  // pointers it passes stay valid.
  const std::string n = std::to_string(requests);
  const std::string c = std::to_string(kThreads);
  const std::string db = std::to_string(kDb);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("redis-benchmark", "redis-benchmark", "-h", host.c_str(), "-p", port.c_str(), "-c",
             c.c_str(), "-n", n.c_str(), "-t", "zadd", "--dbnum", db.c_str(), "--csv", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Read ends at EOF, which needs every write end closed, hence the parent's close of its own copy
  // above. Draining before waitpid keeps the child from blocking on a full pipe.
  for (ssize_t got; (got = ::read(out[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  // "test","rps",...: the second quoted field of the ZADD line.
  std::size_t line = text.find("\"ZADD\"");
  if (line == std::string::npos) {
    std::fprintf(stderr, "redis-benchmark gave no ZADD line:\n%s\n", text.c_str());
    return 0;
  }
  // For "ZADD","81234.50",... the search starts just past the first comma, finds the opening quote
  // of the second field, and strtod stops at its closing quote: 81234.5.
  std::size_t open = text.find('"', text.find(',', line) + 1);
  return std::strtod(text.c_str() + open + 1, nullptr);
}

double pool(pkg::redis::Redis& r, int requests) {
  // Shared ticket counter: each fetch_add hands out a distinct index, so the threads split the
  // requests without a fixed share. Relaxed order is enough because only uniqueness matters.
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  auto start = std::chrono::steady_clock::now();
  {
    // Leaving this scope joins every jthread, so the clock is read only after the last reply;
    // thread start-up counts towards the time too.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < requests;) {
          // Index 1234 writes score 234 to element:234, so this loop touches at most 1000 members
          // however many requests are made.
          if (!r.ZAdd(kKey, i % 1000, "element:" + std::to_string(i % 1000)).Ok()) {
            failures.fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
    }
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (failures > 0) {
    std::fprintf(stderr, "%d ZADD commands failed\n", failures.load());
  }
  return requests / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("TEST_REDIS_ADDR");
  // The command line wins over the environment, which wins over the loopback default.
  std::string addr = argc > 1 ? argv[1] : (env != nullptr ? env : "127.0.0.1:6379");
  int requests = argc > 2 ? std::atoi(argv[2]) : 200000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);

  pkg::redis::Options o;
  o.Addr = addr;
  o.DB = kDb;
  pkg::redis::Redis r(o);
  if (auto err = r.Ping(); !err.Ok()) {
    std::fprintf(stderr, "ping %s: %s\n", addr.c_str(), err.Message().c_str());
    return 1;
  }
  std::printf("ZADD, %d threads / connections, %d requests per round, server %s\n", kThreads,
              requests, addr.c_str());
  std::printf("%-6s %16s %16s %8s\n", "round", "redis-benchmark", "pool", "ratio");
  std::vector<double> ratios;
  double bestBench = 0;
  double bestPool = 0;
  double benchCpu = 0;
  double poolCpu = 0;
  for (int round = 1; round <= rounds; ++round) {
    // Alternate the order so a drift in machine load does not favour one side.
    double bench = 0;
    double ours = 0;
    auto runBench = [&] {
      // Children's usage is added only once they are waited for, so the waitpid in redisBenchmark
      // must finish before the second reading.
      double before = cpuSeconds(RUSAGE_CHILDREN);
      bench = redisBenchmark(host, port, requests);
      benchCpu += cpuSeconds(RUSAGE_CHILDREN) - before;
    };
    auto runPool = [&] {
      // Covers all threads of this process, including the workers already joined.
      double before = cpuSeconds(RUSAGE_SELF);
      ours = pool(r, requests);
      poolCpu += cpuSeconds(RUSAGE_SELF) - before;
    };
    if (round % 2 == 1) {
      runBench();
      runPool();
    } else {
      runPool();
      runBench();
    }
    bestBench = std::max(bestBench, bench);
    bestPool = std::max(bestPool, ours);
    // A failed redis-benchmark run yields 0, which is recorded as ratio 0 instead of dividing by
    // it.
    ratios.push_back(bench > 0 ? ours / bench : 0);
    std::printf("%-6d %14.0f/s %14.0f/s %7.1f%%\n", round, bench, ours, 100 * ratios.back());
  }
  // Sorted for the median below: with 3 rounds index 1 is the middle one, with 4 index 2 takes the
  // upper of the two middle ones.
  std::sort(ratios.begin(), ratios.end());
  std::printf("best   %14.0f/s %14.0f/s %7.1f%%\n", bestBench, bestPool,
              100 * bestPool / bestBench);
  // Converted before multiplying, so large request counts cannot overflow int. For example, 3 CPU
  // seconds over 200000 * 3 commands print as 5.0 us.
  const double total = static_cast<double>(requests) * rounds;
  std::printf("client CPU per command: redis-benchmark %.1f us, pool %.1f us\n",
              1e6 * benchCpu / total, 1e6 * poolCpu / total);
  std::printf("median ratio %.1f%%; pool opened %lld connections\n",
              100 * ratios[ratios.size() / 2], static_cast<long long>(r.Stats().Open));
  (void)r.Del(kKey);
  return 0;
}
