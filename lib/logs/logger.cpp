#include "lib/logs/logger.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/logs/caller.h"

namespace lib::logs {
namespace {

using std::chrono::system_clock;

constexpr std::size_t kTimeWidth = 26;
constexpr std::uint64_t kIdle = std::numeric_limits<std::uint64_t>::max();

struct Settings {
  std::string dir;
  std::string file;
  std::int64_t level = kDefaultLevel;
  bool savefile = kDefaultSavefile;
  std::string prefix;
  Clock clock;
};

system_clock::time_point now(const Settings& settings) {
  return settings.clock ? settings.clock() : system_clock::now();
}

struct SplitTime {
  std::int64_t seconds;
  std::int64_t micros;  // 0 to 999999
};

SplitTime split(system_clock::time_point when) {
  const auto micros =
      std::chrono::floor<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t rest = micros % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  return {seconds, rest};
}

std::tm localTm(std::int64_t seconds) {
  std::tm tm{};
  const auto t = static_cast<std::time_t>(seconds);
  localtime_r(&t, &tm);
  return tm;
}

void appendDigits(std::string& out, int value, int width) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || n < width);
  while (n > 0) {
    out.push_back(buf[--n]);
  }
}

// Appends the time text padded to its column. The calendar part changes once a second, so each
// thread keeps the last one it made: localtime_r takes a process-wide lock in the C library.
void appendTime(std::string& out, system_clock::time_point when) {
  struct Cache {
    std::int64_t seconds = std::numeric_limits<std::int64_t>::min();
    char text[19] = {};
  };
  static_assert(std::is_trivially_destructible_v<Cache>);  // still usable while threads end
  thread_local Cache cache;

  const SplitTime t = split(when);
  if (t.seconds != cache.seconds) {
    const std::tm tm = localTm(t.seconds);
    std::string text;
    text.reserve(sizeof cache.text);
    appendDigits(text, tm.tm_year + 1900, 4);
    text.push_back('/');
    appendDigits(text, tm.tm_mon + 1, 2);
    text.push_back('/');
    appendDigits(text, tm.tm_mday, 2);
    text.push_back(' ');
    appendDigits(text, tm.tm_hour, 2);
    text.push_back(':');
    appendDigits(text, tm.tm_min, 2);
    text.push_back(':');
    appendDigits(text, tm.tm_sec, 2);
    if (text.size() != sizeof cache.text) {
      out.append(text);  // a year beyond four digits: correct, just not cached
      out.append(kTimeWidth > text.size() ? kTimeWidth - text.size() : 0, ' ');
      return;
    }
    std::copy(text.begin(), text.end(), cache.text);
    cache.seconds = t.seconds;
  }
  const std::size_t start = out.size();
  out.append(cache.text, sizeof cache.text);
  if (t.micros != 0) {
    int micros = static_cast<int>(t.micros);
    int digits = 6;
    while (micros % 10 == 0) {
      micros /= 10;
      --digits;
    }
    out.push_back('.');
    appendDigits(out, micros, digits);
  }
  const std::size_t width = out.size() - start;
  if (width < kTimeWidth) {
    out.append(kTimeWidth - width, ' ');
  }
}

// Waits a little, without sleeping, while `blocked()` holds. Under a steady stream of lines the
// other side frees the way within microseconds, and a wake-up through the kernel costs more than
// the whole line.
template <class F>
void spinWhile(std::chrono::microseconds limit, F blocked) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int round = 1; blocked(); ++round) {
    if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) {
      return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

constexpr std::chrono::microseconds kSpinLimit{20};
// A writer woken for a few lines waits this long for more, so that one write carries many lines
// instead of the writer and the callers taking turns line by line.
constexpr std::chrono::microseconds kGatherLimit{200};
constexpr std::size_t kGatherTarget = kQueueCapacity / 2;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // a failed write is dropped
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void printNow(const std::string& line) {
  // Standard output is usually a pipe or a journal: the line must show when it is logged.
  flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

}  // namespace

struct Logger::Core {
  // Settings are immutable once published; a replaced record lives on only while a logging call
  // or the writer still holds it, so reloads cost nothing that stays.
  std::mutex settingsMu;  // serialises replacements
  mutable std::mutex liveMu;
  std::shared_ptr<const Settings> live;  // guarded by liveMu

  std::mutex mu;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
  std::condition_variable drained;
  std::array<std::string, kQueueCapacity> ring;  // guarded by mu
  std::size_t head = 0;                          // guarded by mu
  std::size_t count = 0;                         // guarded by mu
  std::atomic<std::size_t> peek{0};              // count, readable without mu for spinning
  std::uint64_t pushed = 0;                      // lines ever queued; guarded by mu
  std::uint64_t taken = 0;                       // lines ever taken by the writer; guarded by mu
  // Sequence number of the first line of the batch the writer is writing, or kIdle.
  std::uint64_t busyFrom = kIdle;    // guarded by mu
  int producersWaiting = 0;          // guarded by mu
  bool writerWaiting = false;        // guarded by mu
  int flushWaiting = 0;              // guarded by mu
  std::atomic<int> flushPending{0};  // flushWaiting, readable without mu
  bool stop = false;                 // guarded by mu; the writer ends once the queue is empty
  bool writerEnded = false;          // guarded by mu

  // Joined or detached by the Logger before it lets go of the core, so the writer may be the
  // core's last owner.
  std::mutex writerMu;  // Init may come from any thread
  std::thread writer;   // guarded by writerMu; not joinable until started

  std::shared_ptr<const Settings> current() const {
    std::lock_guard lock(liveMu);
    return live;
  }

  void publish(std::shared_ptr<const Settings> next) {
    {
      std::lock_guard lock(liveMu);
      live.swap(next);
    }
    // The replaced record is freed here, or by the last reader still holding it.
  }

  void push(std::string line) {
    std::unique_lock lock(mu);
    if (count == kQueueCapacity) {
      lock.unlock();
      spinWhile(kSpinLimit, [&] { return peek.load(std::memory_order_relaxed) == kQueueCapacity; });
      lock.lock();
    }
    while (count == kQueueCapacity) {
      ++producersWaiting;
      notFull.wait(lock);
      --producersWaiting;
    }
    ring[(head + count) % kQueueCapacity] = std::move(line);
    ++count;
    peek.store(count, std::memory_order_relaxed);
    ++pushed;
    const bool wake = writerWaiting;
    lock.unlock();
    if (wake) {
      notEmpty.notify_one();
    }
  }

  // Every line up to `target` is out of the queue and out of the writer's hands.
  bool flushedUpTo(std::uint64_t target) const { return taken >= target && busyFrom >= target; }

  // Waits until `done` holds, at most `limit` when there is one, as one of the flush waiters:
  // the writer hurries for them instead of gathering more lines.
  template <class P>
  bool waitDrained(std::unique_lock<std::mutex>& lock,
                   std::optional<std::chrono::nanoseconds> limit, P done) {
    ++flushWaiting;
    ++flushPending;
    bool ok = true;
    if (limit) {
      ok = drained.wait_for(lock, *limit, done);
    } else {
      drained.wait(lock, done);
    }
    --flushPending;
    --flushWaiting;
    return ok;
  }

  void run();
};

namespace {

// The file the writer appends to, and the settings and date it was chosen for.
struct DayFile {
  int fd = -1;
  std::string dir;
  std::string name;
  int year = 0;
  int month = 0;
  int day = 0;
};

void openDayFile(DayFile& file, const Settings& settings) {
  file.dir = settings.dir;
  file.name = settings.file;
  // No directory means the working directory, not the root that "%s/" would make of it.
  const std::string dir = settings.dir.empty() ? "." : settings.dir;
  std::error_code ignored;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    std::filesystem::create_directories(dir, ignored);  // 0777 less the umask
  }
  const std::string path =
      base::Sprintf(kFileNameFormat, dir, settings.file, file.year, file.month, file.day);
  // A log is data: no execute bits, whatever the umask lets through.
  file.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void closeDayFile(DayFile& file, std::string& pending) {
  if (file.fd >= 0) {
    writeAll(file.fd, pending);
    ::close(file.fd);
    file.fd = -1;
  }
  pending.clear();
}

}  // namespace

void Logger::Core::run() {
  ::pthread_setname_np(::pthread_self(), kWriterThreadName);
  std::vector<std::string> batch;
  batch.reserve(kQueueCapacity);
  std::string out;
  DayFile file;
  // The settings last compared with those the open file was chosen for: they are immutable, so
  // the names need comparing again only when Init or SetClock published new ones. Held, so that
  // a later record cannot take its address and pass for it.
  std::shared_ptr<const Settings> checked;
  bool renamed = false;
  std::int64_t dateSecond = std::numeric_limits<std::int64_t>::min();
  std::tm dateTm{};
  bool haveDate = false;  // a previous line's time has been noted

  std::unique_lock lock(mu);
  for (;;) {
    if (busyFrom != kIdle) {
      busyFrom = kIdle;
      if (flushWaiting > 0) {
        drained.notify_all();
      }
    }
    if (count == 0 && !stop) {
      lock.unlock();
      spinWhile(kSpinLimit, [&] { return peek.load(std::memory_order_relaxed) == 0; });
      lock.lock();
    }
    while (count == 0) {
      if (stop) {
        closeDayFile(file, out);
        writerEnded = true;
        drained.notify_all();
        return;
      }
      writerWaiting = true;
      notEmpty.wait(lock);
      writerWaiting = false;
    }
    if (count < kGatherTarget && flushWaiting == 0 && producersWaiting == 0) {
      lock.unlock();
      spinWhile(kGatherLimit, [&] {
        return peek.load(std::memory_order_relaxed) < kGatherTarget &&
               flushPending.load(std::memory_order_relaxed) == 0;
      });
      lock.lock();
    }
    // Take everything queued: the producers get all 100 places back at once and the file gets
    // one write for the lot.
    busyFrom = taken;
    for (std::size_t i = 0; i < count; ++i) {
      batch.push_back(std::move(ring[(head + i) % kQueueCapacity]));
    }
    head = (head + count) % kQueueCapacity;
    taken += count;
    count = 0;
    peek.store(0, std::memory_order_relaxed);
    const bool wake = producersWaiting > 0;
    lock.unlock();
    if (wake) {
      notFull.notify_all();
    }

    for (const std::string& line : batch) {
      std::shared_ptr<const Settings> latest = current();
      if (latest != checked) {
        checked = latest;
        renamed = latest->dir != file.dir || latest->file != file.name;
      }
      const SplitTime t = split(now(*latest));
      if (t.seconds != dateSecond) {
        dateSecond = t.seconds;
        dateTm = localTm(t.seconds);
      }
      const bool sameDay = haveDate && file.year == dateTm.tm_year + 1900 &&
                           file.month == dateTm.tm_mon + 1 && file.day == dateTm.tm_mday;
      if (file.fd < 0 || renamed || !sameDay) {
        closeDayFile(file, out);
        renamed = false;
        file.year = dateTm.tm_year + 1900;
        file.month = dateTm.tm_mon + 1;
        file.day = dateTm.tm_mday;
        openDayFile(file, *latest);
      }
      haveDate = true;
      if (file.fd >= 0) {
        out.append(line);
      }
    }
    if (file.fd >= 0 && !out.empty()) {
      writeAll(file.fd, out);
    }
    out.clear();
    if (out.capacity() > (std::size_t{1} << 20)) {
      out.shrink_to_fit();  // one batch of huge lines should not pin the memory for ever
    }
    batch.clear();
    lock.lock();
  }
}

std::string_view LevelTag(std::int64_t level) {
  switch (level) {
    case kLevelError:
      return "ERR";
    case kLevelWarning:
      return "WRN";
    case kLevelInfo:
      return "INF";
    case kLevelDebug:
      return "DBG";
    case kLevelTrace:
      return "TRC";
    default:
      return "unknown";
  }
}

std::string TimeText(system_clock::time_point when) {
  std::string out;
  appendTime(out, when);
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

Logger::Logger() : Logger(ownLevel_) {}

Logger::Logger(std::atomic<std::int64_t>& levelStore)
    : level_(&levelStore), core_(std::make_shared<Core>()) {
  auto settings = std::make_shared<Settings>();
  settings->dir = kDefaultDir;
  settings->file = kDefaultFile;
  level_->store(settings->level, std::memory_order_relaxed);
  core_->publish(std::move(settings));
}

Logger::~Logger() {
  std::lock_guard guard(core_->writerMu);
  if (!core_->writer.joinable()) {
    return;
  }
  std::unique_lock lock(core_->mu);
  core_->stop = true;
  core_->notEmpty.notify_one();
  const bool ended = core_->waitDrained(lock, kExitFlushLimit, [&] { return core_->writerEnded; });
  lock.unlock();
  if (ended) {
    core_->writer.join();
  } else {
    core_->writer.detach();  // stuck on its file: it keeps the core alive and its lines are lost
  }
}

void Logger::Init(std::string dir, std::string file, std::int64_t level, bool savefile) {
  Configure(std::move(dir), std::move(file), level, savefile);
  StartWriter();
}

void Logger::Configure(std::string dir, std::string file, std::int64_t level, bool savefile,
                       std::optional<std::string> prefix) {
  std::lock_guard lock(core_->settingsMu);
  auto next = std::make_shared<Settings>(*core_->current());
  next->dir = std::move(dir);
  next->file = std::move(file);
  next->level = level;
  next->savefile = savefile;
  if (prefix) {
    next->prefix = std::move(*prefix);
  }
  core_->publish(std::move(next));
  level_->store(level, std::memory_order_relaxed);
}

void Logger::SetClock(Clock clock) {
  std::lock_guard lock(core_->settingsMu);
  auto next = std::make_shared<Settings>(*core_->current());
  next->clock = std::move(clock);
  core_->publish(std::move(next));
}

void Logger::StartWriter() {
  std::lock_guard guard(core_->writerMu);
  if (core_->writer.joinable()) {
    return;  // settings reach the running writer through the published record
  }
  try {
    core_->writer = std::thread([core = core_] { core->run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the queue waits, and the next Init tries again.
  }
}

void Logger::Flush() {
  std::unique_lock lock(core_->mu);
  const std::uint64_t target = core_->pushed;
  core_->waitDrained(lock, std::nullopt, [&] { return core_->flushedUpTo(target); });
}

bool Logger::FlushFor(std::chrono::nanoseconds limit) {
  std::unique_lock lock(core_->mu);
  const std::uint64_t target = core_->pushed;
  return core_->waitDrained(lock, limit, [&] { return core_->flushedUpTo(target); });
}

void Logger::Logf(std::int64_t level, const std::source_location& where, std::string_view format,
                  std::span<const base::FormatArg> args) {
  if (!Enabled(level)) {
    return;
  }
  const std::shared_ptr<const Settings> held = core_->current();
  const Settings& settings = *held;
  const std::string_view caller = CallerName(where);
  std::string line;
  line.reserve(settings.prefix.size() + kTimeWidth + caller.size() + format.size() + 64);
  line.append(settings.prefix);
  appendTime(line, now(settings));
  line.append(" [");
  line.append(LevelTag(level));
  line.append("] ");
  line.append(caller);
  line.push_back('(');
  appendDigits(line, static_cast<int>(where.line()), 1);
  line.append("): ");
  base::AppendFormatted(line, format, args);
  line.push_back('\n');
  if (settings.savefile) {
    core_->push(std::move(line));
  } else {
    printNow(line);
  }
}

void Logger::Log(std::int64_t level, const std::source_location& where,
                 std::span<const base::FormatArg> values) {
  if (!Enabled(level)) {
    return;
  }
  std::string message;
  base::AppendJoined(message, values);
  const base::FormatArg arg(message);
  Logf(level, where, "%s", std::span<const base::FormatArg>(&arg, 1));
}

Logger& Default() {
  static Logger* const logger = new Logger(detail::gLevel);
  return *logger;
}

void Init(std::string dir, std::string file, std::int64_t level, bool savefile) {
  Default().Init(std::move(dir), std::move(file), level, savefile);
  detail::registerExitFlush();
}

void Flush() {
  Default().Flush();
}

bool FlushFor(std::chrono::nanoseconds limit) {
  return Default().FlushFor(limit);
}

void SetClockForTesting(Clock clock) {
  Default().SetClock(std::move(clock));
}

namespace detail {

void registerExitFlush() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { Default().FlushFor(kExitFlushLimit); }); });
}

}  // namespace detail

}  // namespace lib::logs
