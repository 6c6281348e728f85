// File-mode throughput of the logger beside spdlog's asynchronous file logger, lines of the same
// length. A run counts as done when every line is in the file, so both queues are drained.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/logs/logger.h"

namespace lib::logs {
namespace {

namespace fs = std::filesystem;

// Must be divisible by each thread count passed to Arg: produce divides with truncation, while the
// wait for the file expects the full count. With 8 threads each logs 12500; 3 threads would log
// only 99999 lines and the wait would not end.
constexpr int kLinesPerRun = 100000;
// %08d pads the index, so a line has the same length for 0 as for 99999, and one measured line
// stands for the whole run.
constexpr const char* kPayload = "club %08d ranked: week=%d month=%d members=%d ok";

const fs::path& benchDir() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/logs_bench_XXXXXX";
    fs::path made = mkdtemp(pattern);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(benchDir(), ignored);
    });
    return made;
  }();
  return dir;
}

std::uintmax_t sizeOfDir(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    total += entry.file_size();
  }
  return total;
}

// Empties the files instead of removing them, because the loggers keep them open: lines written to
// a removed file would no longer count in sizeOfDir.
void truncateDir(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    fs::resize_file(entry.path(), 0);
  }
}

void waitForSize(const fs::path& dir, std::uintmax_t want) {
  while (sizeOfDir(dir) < want) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void logOurs(int i) {
  Infof(kPayload, i, 7, 30, 12);
}

// The length of one of our lines, measured on the file.
std::size_t ourLineLength(const fs::path& dir) {
  // Goes through logOurs so that the caller column is the one the timed lines carry. The directory
  // must hold no other bytes yet, as its whole size is taken for the length, newline included.
  logOurs(0);
  Flush();
  const std::size_t length = sizeOfDir(dir);
  truncateDir(dir);
  return length;
}

// Runs `logLine` kLinesPerRun times spread over `threads` threads; returns the callers' total
// time in nanoseconds.
template <class F>
double produce(int threads, F logLine) {
  std::atomic<std::int64_t> callerNs{0};
  std::vector<std::thread> workers;
  const int perThread = kLinesPerRun / threads;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < perThread; ++i) {
        logLine(t * perThread + i);
      }
      // Added once per thread, after its loop, so the shared atomic does not disturb the timed
      // calls. Eight threads busy for 1 ms each add up to 8 ms.
      callerNs += std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  return static_cast<double>(callerNs.load());
}

void report(benchmark::State& state, double callerNs, std::size_t lineLength) {
  const auto lines = static_cast<double>(state.iterations()) * kLinesPerRun;
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
  state.counters["caller_ns_per_line"] = callerNs / lines;
  state.counters["line_bytes"] = static_cast<double>(lineLength);
}

std::size_t gLineLength = 0;

void BM_Logs(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const fs::path dir = benchDir() / "ours";
  // The benchmark library calls this function repeatedly, for each Arg and while it settles the
  // iteration count; the static keeps Init and the measurement to the first call.
  static const bool ready = [&] {
    Init(dir.string(), "bench", 2, true);
    gLineLength = ourLineLength(dir);
    return true;
  }();
  benchmark::DoNotOptimize(ready);
  double callerNs = 0;
  for (auto _ : state) {
    callerNs += produce(threads, logOurs);
    Flush();
    waitForSize(dir, gLineLength * kLinesPerRun);
    state.PauseTiming();
    // Without this the next iteration would find the old bytes and stop waiting at once.
    truncateDir(dir);
    state.ResumeTiming();
  }
  report(state, callerNs, gLineLength);
}

void BM_Spdlog(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const fs::path dir = benchDir() / "spdlog";
  static std::shared_ptr<spdlog::logger> logger;
  static std::string filler;
  if (!logger) {
    if (gLineLength == 0) {
      state.SkipWithError("run BM_Logs first: it measures the line length");
      return;
    }
    fs::create_directories(dir);
    spdlog::init_thread_pool(8192, 1);  // spdlog's defaults
    // async_factory blocks a caller when the queue is full instead of dropping lines; a dropped
    // line would leave the file short of the awaited size.
    logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", (dir / "bench.log").string());
    logger->set_pattern("%Y/%m/%d %H:%M:%S.%f [INF] %v");
    // Stands for our "caller(line): " column so that both lines have the same length.
    const std::size_t payload =
        std::string_view("club 00000000 ranked: week=7 month=30 members=12 ok").size();
    // The time takes 26 bytes, " [INF] " 7, the payload 51 and the newline 1, so a line of 120
    // bytes gets 35 of filler. A length below 85 would wrap around.
    filler.assign(gLineLength - 26 - 7 - payload - 1, 'f');
  }
  double callerNs = 0;
  for (auto _ : state) {
    callerNs += produce(threads, [](int i) {
      logger->info("{}club {:08d} ranked: week={} month={} members={} ok", filler, i, 7, 30, 12);
    });
    logger->flush();
    waitForSize(dir, gLineLength * kLinesPerRun);
    state.PauseTiming();
    truncateDir(dir);
    state.ResumeTiming();
  }
  report(state, callerNs, gLineLength);
}

// What a call below the level costs.
void BM_SuppressedDebugf(benchmark::State& state) {
  for (auto _ : state) {
    Debugf(kPayload, 1, 7, 30, 12);
  }
}

// Registered ahead of BM_Spdlog, which needs gLineLength. Real time is used because the logging
// happens on threads other than the benchmark's own.
BENCHMARK(BM_Logs)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spdlog)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuppressedDebugf);

}  // namespace
}  // namespace lib::logs

BENCHMARK_MAIN();
