// The `rank` command: ranks every club's members by games played over the calendar week and the
// calendar month that end on one date, and publishes each ranking as a Redis sorted set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/handler/command/command.h"
#include "internal/models/models.h"
#include "lib/base/channel.h"
#include "lib/base/error.h"
#include "lib/base/fields.h"
#include "lib/base/result.h"
#include "lib/base/wait_group.h"

namespace internal::handler::command {

inline constexpr std::string_view kRankUsageLine = "rank ( ./cron rank --time=2020-01-01) ";
inline constexpr std::string_view kRankShort = "rank on writing millions of files and read out";
inline constexpr std::string_view kDebugFlag = "debug";
inline constexpr std::string_view kDebugHelp = "是否调试模式";
inline constexpr std::string_view kTimeFlag = "time";
inline constexpr std::string_view kTimeHelp = " 查询战绩记录周/月结束时间";

inline constexpr int kRankWorkers = 40;
inline constexpr const char* kWorkerThreadName = "rank-worker";
inline constexpr std::chrono::seconds kRankKeyTTL{604800};

// Redis keys.
inline constexpr std::string_view kGuardKeyFormat = "friends-week-month-rank:-%s-%s";
inline constexpr std::string_view kWeekKeyFormat = "friends-member-rank-week-%d-%d";
inline constexpr std::string_view kMonthKeyFormat = "friends-member-rank-month-%s-%s-%d";
// Held by the one run of a date that is ranking it, on whichever host.
inline constexpr std::string_view kRunningKeyFormat = "friends-week-month-rank-running:%s";

// A run renews its running key while it goes on; one killed mid-way frees the date when the key
// expires.
inline constexpr std::chrono::seconds kRunningKeyTTL{600};
inline constexpr std::chrono::seconds kRunningKeyRenewEvery{60};
// Compare-and-renew and compare-and-delete, so that a run never touches a key another run took
// after its own expired. The key is KEYS[1], so that a cluster sends the script to its master.
inline constexpr std::string_view kRenewRunningScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('EXPIRE', KEYS[1], ARGV[2]) "
    "end return 0";
inline constexpr std::string_view kReleaseRunningScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

// Window bounds.
inline constexpr std::string_view kStartOfDayFormat = "%s 00:00:00";
inline constexpr std::string_view kEndOfDayFormat = "%s 23:59:59";

// Log lines.
inline constexpr std::string_view kStartFormat =
    "参与排行榜任务: start【rank】 --time=%s  IsCron:%v";
inline constexpr std::string_view kShortArgFormat = "arg time is len so short error:%v";
inline constexpr std::string_view kNotADateFormat =
    "arg time %q is not a date of the form YYYY-MM-DD, run refused";
// Only 0000-01-01 and 0000-01-02, whose Monday is in the year before year 0000.
inline constexpr std::string_view kWeekNotWritableFormat =
    "arg time %q: its week begins before 0000-01-01, which YYYY-MM-DD cannot write, run refused";
inline constexpr std::string_view kAlreadyDoneFormat = "查询时间: %s 执行过或执行中";
// Redis could not say whether another run holds the date: the run goes on, as it does when it
// cannot read the guard set.
inline constexpr std::string_view kRunningKeyFailedFormat =
    "running key %s not taken: %v; ranking without it";
inline constexpr std::string_view kQueryParamsFormat = "【ParticipationRank】query parms: %+v";
inline constexpr std::string_view kWorkerProcessingFormat = "Worker %d is processing club %d";
inline constexpr std::string_view kWorkerFinishedFormat = "Worker %d finished";
inline constexpr std::string_view kEndFormat = "end【rank】 --time=%s all success! ";
// A run with failures leaves the date out of the guard set, so a rerun redoes it.
inline constexpr std::string_view kEndFailedFormat =
    "end【rank】 --time=%s failed! %d of %d clubs failed, date not recorded, run it again";
inline constexpr std::string_view kEndListFailedFormat =
    "end【rank】 --time=%s failed! club list not read: %v; %d of %d clubs failed, date not "
    "recorded, run it again";
inline constexpr std::string_view kGuardFailedFormat =
    "end【rank】 --time=%s the date could not be recorded as done: %v";
// The first Redis failure of a club whose ranking keys were not written whole.
inline constexpr std::string_view kSaveFailedFormat = "saveData club:%d key:%s err:%v";
// A day that has not ended is ranked on what it has so far and left for the run after it ends.
inline constexpr std::string_view kDayNotEndedFormat =
    "【rank】 --time=%s is today or later (today is %s): ranked but not recorded, so a run after "
    "the day ends ranks it again";
inline constexpr std::string_view kMissingIndexFormat =
    "index check: %s has no index leading with (%s), so each club's statement scans the whole "
    "table; to add one run: %s";
// Replies to a ranking key's transaction that do not answer the commands sent.
inline constexpr std::string_view kNotQueuedError =
    "redis: the transaction's commands were not queued";
inline constexpr std::string_view kExecMismatchError =
    "redis: EXEC reply does not answer the transaction";
inline constexpr std::string_view kSummaryFormat =
    "【rank】 --time=%s summary: clubs ranked:%d week members:%d month members:%d clubs failed:%d "
    "wall time:%.3fs";

// Set once, in scheduled mode, before the scheduler starts; never reset. A scheduled run always
// ranks yesterday.
extern bool IsCron;

// The `rank` command as registered, and the value of its `time` option.
Command& RankCommand();
std::string& TimeOption();

// What one run did, for the summary line (and the tests).
struct RankStats {
  std::string Date;          // the date the run was for
  bool Started = false;      // got past the checks and ranked (or tried to rank) clubs
  bool Recorded = false;     // the date went into the guard set
  bool AlreadyDone = false;  // the guard set held the date already: nothing ranked
  bool NotEnded = false;     // a day that has not ended: ranked, deliberately not recorded
  std::int64_t Clubs = 0;    // clubs handed to the workers
  std::int64_t Ranked = 0;
  std::int64_t Failed = 0;
  std::int64_t WeekMembers = 0;   // ZADDs that succeeded on week keys
  std::int64_t MonthMembers = 0;  // on month keys
  lib::base::Error ListErr;       // the club list could not be read whole
  std::chrono::steady_clock::duration Wall{};
};

// What writing one ranking key came to.
struct SaveResult {
  std::string Key;
  // The first failure; Ok when every command of the key applied. Of a kind other than kOther
  // when the server did not answer (no client, or the batch failed on the connection: dial, I/O,
  // time-out): the server, not the key, is in trouble.
  lib::base::Error Err;
};

// The running key of one date, taken for one run: two runs of the same date, on one host or on
// several, never rank at once. While held it is renewed every `renewEvery` on a thread of its
// own.
class RunningKey {
 public:
  explicit RunningKey(std::string key,
                      std::chrono::milliseconds renewEvery = kRunningKeyRenewEvery);
  ~RunningKey();  // stops renewing, then deletes the key if this run still holds it
  RunningKey(const RunningKey&) = delete;
  RunningKey& operator=(const RunningKey&) = delete;

  // SET NX EX on the shared client: true when taken, false when another run holds the key, the
  // error when Redis could not say (no client either). A key that carries this process's mark
  // and no run of this process holds is taken over. After an error the key is treated as held
  // (renewed, then released), since the SET may have been applied.
  lib::base::Result<bool> Take();
  const std::string& Key() const { return key_; }
  // This process's mark in the key: host name and process id.
  const std::string& Value() const { return value_; }

 private:
  void hold();  // with the held keys' lock taken
  void renew(std::stop_token stop);

  std::string key_;
  std::string value_;
  std::chrono::milliseconds renewEvery_;
  std::jthread renewer_;  // runs only while the key is held
};

// The state of one run.
struct ParticipationRank {
  std::vector<std::string> tmkey;
  std::string startWeekTm;
  std::string endWeekTm;
  std::string startMonthTm;
  std::string endMonthTm;
  int weekNum = 0;
  const std::string* tm = nullptr;
  std::shared_ptr<lib::base::Channel<std::int64_t>> workLoads =
      std::make_shared<lib::base::Channel<std::int64_t>>();
  std::shared_ptr<lib::base::WaitGroup> workWG = std::make_shared<lib::base::WaitGroup>();

  static constexpr auto Fields() {
    using R = ParticipationRank;
    return std::tuple{lib::base::Field{"tmkey", &R::tmkey},
                      lib::base::Field{"startWeekTm", &R::startWeekTm},
                      lib::base::Field{"endWeekTm", &R::endWeekTm},
                      lib::base::Field{"startMonthTm", &R::startMonthTm},
                      lib::base::Field{"endMonthTm", &R::endMonthTm},
                      lib::base::Field{"weekNum", &R::weekNum},
                      lib::base::Field{"tm", &R::tm},
                      lib::base::Field{"workLoads", &R::workLoads},
                      lib::base::Field{"workWG", &R::workWG}};
  }

  ParticipationRank() = default;
  ParticipationRank(const ParticipationRank&) = delete;
  ParticipationRank& operator=(const ParticipationRank&) = delete;
  ~ParticipationRank();  // joins the workers

  // Splits *tm at every "-" into tmkey and checks the year, month and day parts; a refusal is
  // logged.
  bool checkArg();
  // Reads *tm as a calendar date (exactly YYYY-MM-DD, a day that exists, any year 0000-9999)
  // and fills the two windows and weekNum; false, logged and nothing filled when it is not such
  // a date or its week's Monday cannot be written.
  bool fillWindows();
  // Starts the kRankWorkers worker threads on workLoads.
  void StartWorkerPools();
  void StartOneWorker(int id);
  // Ranks one club; false when a query or a Redis write failed. A club whose week key did not
  // reach the server leaves its month key alone.
  bool DoWorkRank(int id, std::int64_t clubID);
  // Write one club's week or month ranking key in one flight: MULTI, a ZADD per member, EXPIRE,
  // EXEC, so that a reader sees the key as before or as after, never half written. A key without
  // members gets its EXPIRE alone.
  SaveResult saveDataWeek(std::int64_t clubID, const models::MemberCounts& counts);
  SaveResult saveDataMonth(std::int64_t clubID, const models::MemberCounts& counts);

  // Waits for the worker threads to leave (after workLoads was closed).
  void JoinWorkers();

  // Run figures, updated by the workers.
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> failed{0};
  std::atomic<std::int64_t> weekMembers{0};
  std::atomic<std::int64_t> monthMembers{0};

 private:
  SaveResult saveData(std::string key, const models::MemberCounts& counts,
                      std::atomic<std::int64_t>& written);

  std::vector<std::jthread> workers_;
};

// Ranked whole: recorded now or before, or, for a day that has not ended, every club ranked and
// the record left for a run after the day.
bool Succeeded(const RankStats& stats);

// Told what every run of `rank` did, once it has ended (the program publishes it for
// monitoring). Set before runs start; not safe to change while one runs.
void SetRunObserver(std::function<void(const RankStats&)> observer);

// The run operation of `rank`: picks the date (the time option in command mode, else
// yesterday), checks it, skips a date already done, ranks every club and records the date.
void runRank();
// runRank, returning what the run did.
RankStats runRankStats();

}  // namespace internal::handler::command
