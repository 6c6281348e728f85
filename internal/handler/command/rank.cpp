#include "internal/handler/command/rank.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <pthread.h>
#include <unistd.h>

#include "internal/handler/command/progress.h"
#include "lib/base/format.h"
#include "lib/base/no_destructor.h"
#include "lib/base/sleep.h"
#include "lib/logs/logger.h"
#include "lib/utils/atoi.h"
#include "pkg/redis/holder.h"
#include "tools/date.h"
#include "tools/time.h"

namespace internal::handler::command {

bool IsCron = false;

namespace {

using lib::base::Error;
using lib::base::KeepFirst;
using lib::base::Sprintf;

std::string timeOption;

Command makeRankCommand() {
  Command command;
  command.Run = [] { runRank(); };
  command.UsageLine = std::string(kRankUsageLine);
  command.Short = std::string(kRankShort);
  command.IsDebug = command.Flag.Bool(std::string(kDebugFlag), false, std::string(kDebugHelp));
  command.Flag.StringVar(&timeOption, std::string(kTimeFlag), "", std::string(kTimeHelp));
  return command;
}

// Defined after timeOption, so the option's target exists when the command registers it.
Command rankCommand = makeRankCommand();
const Registrar registerRank{&rankCommand};

// Never destroyed: workers may still report it while the process exits.
const lib::base::NoDestructor<Error> noClient(lib::base::ErrorKind::kConnection,
                                              "redis client is not connected");

// The running keys that runs of this process hold, or may hold (a SET whose reply was lost), while
// they go on. A key carrying this process's mark that none of them holds was left by a run that
// has ended (its delete got no answer, or its SET's reply never came), so a later run of this
// process takes it over instead of waiting for it to expire.
struct Held {
  std::mutex mu;  // held across a Take or a release, so two runs of one date never both take it
  std::set<std::string> keys;  // guarded by mu
};
// Never destroyed: a run may still end while the process exits.
Held& held() {
  static lib::base::NoDestructor<Held> keys;
  return *keys;
}

bool isStatus(const lib::base::Result<pkg::redis::Reply>& reply, std::string_view status) {
  return reply.Ok() && reply->Kind == pkg::redis::Reply::Type::kStatus && reply->Str == status;
}

std::vector<std::string> splitDash(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t dash = text.find('-', from);
    if (dash == std::string::npos) {
      parts.push_back(text.substr(from));
      return parts;
    }
    parts.push_back(text.substr(from, dash - from));
    from = dash + 1;
  }
}

}  // namespace

Command& RankCommand() {
  return rankCommand;
}

std::string& TimeOption() {
  return timeOption;
}

ParticipationRank::~ParticipationRank() {
  workLoads->Close();
  JoinWorkers();
}

bool ParticipationRank::checkArg() {
  tmkey = splitDash(*tm);
  if (tmkey.size() < 3) {
    lib::logs::Errorf(kShortArgFormat, *tm);
    return false;
  }
  const bool yearOk = tmkey[0].size() == 4 && lib::utils::ParseInt64(tmkey[0]).has_value();
  const std::int64_t month = lib::utils::Atoi(tmkey[1]);
  const std::int64_t day = lib::utils::Atoi(tmkey[2]);
  if (!yearOk || month < 1 || month > 12 || day < 1 || day > 31) {
    lib::logs::Errorf(kNotADateFormat, *tm);
    return false;
  }
  return true;
}

bool ParticipationRank::fillWindows() {
  // Calendar arithmetic, not a clock: every four-digit year has its windows.
  const auto day = tools::ParseDay(*tm);
  if (!day.Ok()) {
    lib::logs::Errorf(kNotADateFormat, *tm);
    return false;
  }
  const auto monday = tools::FormatDay(tools::GetMondayDate(*day));
  // The first of the month is in the date's own year, which ParseDay gave four digits.
  const auto first = tools::FormatDay(tools::GetFirstDateOfMonth(*day));
  if (!monday.Ok() || !first.Ok()) {
    lib::logs::Errorf(kWeekNotWritableFormat, *tm);
    return false;
  }
  startWeekTm = Sprintf(kStartOfDayFormat, *monday);
  endWeekTm = Sprintf(kEndOfDayFormat, *tm);
  startMonthTm = Sprintf(kStartOfDayFormat, *first);
  endMonthTm = Sprintf(kEndOfDayFormat, *tm);
  weekNum = tools::WeekByDate(*day);
  return true;
}

void ParticipationRank::StartWorkerPools() {
  workers_.reserve(kRankWorkers);
  for (int id = 0; id < kRankWorkers; ++id) {
    workers_.emplace_back([this, id] {
      // Named, so that top -H, a debugger or a profiler tells the workers from the rest.
      ::pthread_setname_np(::pthread_self(), kWorkerThreadName);
      StartOneWorker(id);
    });
  }
}

void ParticipationRank::StartOneWorker(int id) {
  while (const std::optional<std::int64_t> clubID = workLoads->Receive()) {
    if (!DoWorkRank(id, *clubID)) {
      failed.fetch_add(1, std::memory_order_relaxed);
    }
    done.fetch_add(1, std::memory_order_relaxed);
    workWG->Done();
  }
  lib::logs::Infof(kWorkerFinishedFormat, id);
}

bool ParticipationRank::DoWorkRank(int id, std::int64_t clubID) {
  lib::logs::Debugf(kWorkerProcessingFormat, id, clubID);
  const auto [week, weekErr] = models::GetWeekMonthData(clubID, startWeekTm, endWeekTm);
  bool ok = weekErr.Ok();
  const SaveResult weekSaved = saveDataWeek(clubID, week);
  if (!weekSaved.Err.Ok()) {
    lib::logs::Errorf(kSaveFailedFormat, clubID, weekSaved.Key, weekSaved.Err);
    if (weekSaved.Err.Kind() != lib::base::ErrorKind::kOther) {
      return false;  // the month key would only add to the load on a server in trouble
    }
    ok = false;
  }
  const auto [month, monthErr] = models::GetWeekMonthData(clubID, startMonthTm, endMonthTm);
  ok = monthErr.Ok() && ok;
  const SaveResult monthSaved = saveDataMonth(clubID, month);
  if (!monthSaved.Err.Ok()) {
    if (weekSaved.Err.Ok()) {
      lib::logs::Errorf(kSaveFailedFormat, clubID, monthSaved.Key, monthSaved.Err);
    }
    ok = false;
  }
  return ok;
}

SaveResult ParticipationRank::saveDataWeek(std::int64_t clubID,
                                           const models::MemberCounts& counts) {
  return saveData(Sprintf(kWeekKeyFormat, weekNum, clubID), counts, weekMembers);
}

SaveResult ParticipationRank::saveDataMonth(std::int64_t clubID,
                                            const models::MemberCounts& counts) {
  return saveData(Sprintf(kMonthKeyFormat, tmkey[0], tmkey[1], clubID), counts, monthMembers);
}

SaveResult ParticipationRank::saveData(std::string key, const models::MemberCounts& counts,
                                       std::atomic<std::int64_t>& written) {
  SaveResult result;
  result.Key = std::move(key);
  const std::string_view k = result.Key;
  // Looked up once per key: a configuration reload that replaces the client serves the next key.
  const auto client = pkg::redis::Client();
  if (client == nullptr) {
    result.Err = *noClient;
    return result;
  }
  const std::string ttl = std::to_string(kRankKeyTTL.count());
  pkg::redis::Pipeline batch;
  const bool transaction = !counts.empty();
  if (transaction) {
    batch.Add({"MULTI"});
  }
  char score[16];
  char member[24];
  for (const auto& [user, count] : counts) {
    const auto scoreEnd = std::to_chars(score, score + sizeof score, count).ptr;
    const auto memberEnd = std::to_chars(member, member + sizeof member, user).ptr;
    batch.Add({"ZADD", k, std::string_view(score, scoreEnd - score),
               std::string_view(member, memberEnd - member)});
  }
  batch.Add({"EXPIRE", k, ttl});
  if (transaction) {
    batch.Add({"EXEC"});
  }
  auto replies = client->Exec(batch);
  if (!replies.Ok()) {
    // Whatever failed the batch as a whole, the server gave no answer to it.
    const Error err = replies.Err();
    result.Err = err.Kind() == lib::base::ErrorKind::kOther
                     ? err.As(lib::base::ErrorKind::kConnection)
                     : err;
    return result;
  }
  // MULTI's and the QUEUED replies: a command refused while queueing shows here, and EXEC then
  // discards the whole transaction.
  for (std::size_t i = 0; i < replies->size(); ++i) {
    const auto& reply = (*replies)[i];
    KeepFirst(result.Err, reply.Err());
    const bool last = i + 1 == replies->size();
    if (transaction && !last && reply.Ok() && !isStatus(reply, i == 0 ? "OK" : "QUEUED")) {
      KeepFirst(result.Err, Error(std::string(kNotQueuedError)));
    }
  }
  if (!transaction || !replies->back().Ok()) {
    return result;
  }
  const pkg::redis::Reply& applied = *replies->back();
  if (applied.Kind != pkg::redis::Reply::Type::kArray ||
      applied.Elements.size() != counts.size() + 1) {
    KeepFirst(result.Err, Error(std::string(kExecMismatchError)));
    return result;
  }
  // A ZADD answers with how many members it added, EXPIRE with 1 for the key it found.
  std::int64_t added = 0;
  for (std::size_t i = 0; i < applied.Elements.size(); ++i) {
    const pkg::redis::Reply& one = applied.Elements[i];
    const bool expire = i == counts.size();
    if (one.Kind == pkg::redis::Reply::Type::kError) {
      KeepFirst(result.Err, Error(one.Str));
    } else if (one.Kind != pkg::redis::Reply::Type::kInteger || (expire && one.Integer != 1)) {
      KeepFirst(result.Err, Error(std::string(kExecMismatchError)));
    } else if (!expire) {
      ++added;
    }
  }
  written.fetch_add(added, std::memory_order_relaxed);
  return result;
}

RunningKey::RunningKey(std::string key, std::chrono::milliseconds renewEvery)
    : key_(std::move(key)), renewEvery_(renewEvery) {
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  value_ = Sprintf("%s:%d", host, ::getpid());
}

RunningKey::~RunningKey() {
  if (!renewer_.joinable()) {
    return;
  }
  renewer_.request_stop();
  renewer_.join();
  std::lock_guard lock(held().mu);
  held().keys.erase(key_);
  // Unanswered, the key expires, or the next run of this process takes it over.
  if (const auto client = pkg::redis::Client(); client != nullptr) {
    (void)client->Do({"EVAL", kReleaseRunningScript, "1", key_, value_});
  }
}

lib::base::Result<bool> RunningKey::Take() {
  const auto client = pkg::redis::Client();
  if (client == nullptr) {
    return *noClient;
  }
  std::lock_guard lock(held().mu);
  if (held().keys.contains(key_)) {
    return false;  // a run of this process that goes on
  }
  const std::string ttl = std::to_string(kRunningKeyTTL.count());
  auto reply = client->Do({"SET", key_, value_, "NX", "EX", ttl});
  if (!reply.Ok()) {
    // It may have been set all the same: held as if, so that it is renewed and released.
    hold();
    return reply.Err();
  }
  if (reply->Kind == pkg::redis::Reply::Type::kNil) {
    // Taken over if it carries our mark: no run of this process holds it.
    auto renewed = client->Do({"EVAL", kRenewRunningScript, "1", key_, value_, ttl});
    if (!renewed.Ok()) {
      hold();
      return renewed.Err();
    }
    if (renewed->Kind != pkg::redis::Reply::Type::kInteger || renewed->Integer != 1) {
      return false;  // another process's run
    }
  }
  hold();
  return true;
}

void RunningKey::hold() {
  held().keys.insert(key_);
  renewer_ = std::jthread([this](std::stop_token stop) { renew(stop); });
}

void RunningKey::renew(std::stop_token stop) {
  const std::string ttl = std::to_string(kRunningKeyTTL.count());
  // A renewal that fails is tried again at the next turn, while the key has minutes left.
  while (lib::base::SleepFor(stop, renewEvery_)) {
    if (const auto client = pkg::redis::Client(); client != nullptr) {
      (void)client->Do({"EVAL", kRenewRunningScript, "1", key_, value_, ttl});
    }
  }
}

void ParticipationRank::JoinWorkers() {
  for (std::jthread& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
  workers_.clear();
}

namespace {

std::function<void(const RankStats&)>& runObserver() {
  static lib::base::NoDestructor<std::function<void(const RankStats&)>> observer;
  return *observer;
}

}  // namespace

namespace {

// Takes the date for this run: false, with its line logged, when another run holds it or the
// guard set has it already.
bool claimDate(RunningKey& running, const std::string& guardKey, const std::string& date,
               RankStats& stats) {
  // Taken before the guard set is asked: a run that held it until it recorded the date has
  // recorded it by the time another run gets the key.
  if (const auto taken = running.Take(); !taken.Ok()) {
    // Without a client at all the guard set cannot be read either, and that goes unsaid too.
    if (!lib::base::Is(taken.Err(), *noClient)) {
      lib::logs::Waringf(kRunningKeyFailedFormat, running.Key(), taken.Err());
    }
  } else if (!*taken) {
    lib::logs::Infof(kAlreadyDoneFormat, date);
    return false;
  }
  if (const auto client = pkg::redis::Client(); client != nullptr) {
    const auto member = client->SIsMember(guardKey, date);
    if (member.Ok() && *member) {
      lib::logs::Infof(kAlreadyDoneFormat, date);
      stats.AlreadyDone = true;
      return false;
    }
  }
  return true;
}

// Reads the club list and has the workers rank every club of it, showing progress on a terminal;
// returns once all of them are done.
void rankClubs(ParticipationRank& rank, RankStats& stats) {
  stats.Started = true;
  rank.StartWorkerPools();
  const auto [clubs, listErr] = models::GetAllClubs();
  stats.ListErr = listErr;
  for (const std::int64_t id : clubs) {
    if (id > 0) {
      ++stats.Clubs;
    }
  }
  std::optional<Progress> progress;
  if (!IsCron && ::isatty(STDERR_FILENO) == 1) {
    progress.emplace(
        stats.Clubs, [&rank] { return rank.done.load(std::memory_order_relaxed); },
        Progress::Stderr());
  }
  for (const std::int64_t id : clubs) {
    if (id <= 0) {
      continue;
    }
    // Raised before the hand-over, so a worker that finishes at once cannot take it below zero.
    rank.workWG->Add(1);
    if (!rank.workLoads->Send(id)) {
      rank.workWG->Done();
    }
  }
  rank.workLoads->Close();
  rank.workWG->Wait();
  rank.JoinWorkers();
  progress.reset();

  stats.Failed = rank.failed.load();
  stats.Ranked = rank.done.load() - stats.Failed;
  stats.WeekMembers = rank.weekMembers.load();
  stats.MonthMembers = rank.monthMembers.load();
}

// Records the date when the run was complete and its day has ended, and logs the end line.
void endRun(const std::string& guardKey, const std::string& today, bool ended, RankStats& stats) {
  const std::string& date = stats.Date;
  if (stats.ListErr.Ok() && stats.Failed == 0 && !ended) {
    stats.NotEnded = true;
    lib::logs::Infof(kDayNotEndedFormat, date, today);
    lib::logs::Infof(kEndFormat, date);
  } else if (stats.ListErr.Ok() && stats.Failed == 0) {
    // Only a complete run of a day that has ended is recorded: a recorded date is never ranked
    // again.
    Error guardErr = *noClient;
    if (const auto client = pkg::redis::Client(); client != nullptr) {
      guardErr = client->SAdd(guardKey, date).Err();
    }
    if (guardErr.Ok()) {
      stats.Recorded = true;
    } else {
      lib::logs::Errorf(kGuardFailedFormat, date, guardErr);
    }
    lib::logs::Infof(kEndFormat, date);
  } else if (!stats.ListErr.Ok()) {
    // Printed on standard error too, so that whoever ran the command sees that it failed
    // without reading the log.
    lib::logs::ErrorfAndStderr(kEndListFailedFormat, date, stats.ListErr, stats.Failed,
                               stats.Clubs);
  } else {
    lib::logs::ErrorfAndStderr(kEndFailedFormat, date, stats.Failed, stats.Clubs);
  }
}

}  // namespace

RankStats runRankStats() {
  const auto began = std::chrono::steady_clock::now();
  RankStats stats;
  ParticipationRank rank;
  const std::string date =
      !timeOption.empty() && !IsCron ? timeOption : tools::BeforeNoeDay(tools::kDateLayout);
  // Read before any game record is: rooms of today that come in during the run may be missed.
  const std::string today = tools::Time::Now().Format(tools::kDateLayout);
  rank.tm = &date;
  stats.Date = date;
  lib::logs::Infof(kStartFormat, date, IsCron);
  if (!rank.checkArg()) {
    return stats;
  }
  RunningKey running(Sprintf(kRunningKeyFormat, date));
  const std::string guardKey = Sprintf(kGuardKeyFormat, rank.tmkey[0], rank.tmkey[1]);
  if (!claimDate(running, guardKey, date, stats) || !rank.fillWindows()) {
    return stats;
  }
  lib::logs::Infof(kQueryParamsFormat, rank);
  for (const models::IndexAdvice& missing : models::MissingIndexes()) {
    lib::logs::Waringf(kMissingIndexFormat, missing.Table, missing.Leading, missing.Create);
  }
  // Compared as texts: fillWindows took the date in the exact form, whose order is the calendar's.
  const bool ended = date < today;

  rankClubs(rank, stats);
  endRun(guardKey, today, ended, stats);
  stats.Wall = std::chrono::steady_clock::now() - began;
  lib::logs::Infof(kSummaryFormat, date, stats.Ranked, stats.WeekMembers, stats.MonthMembers,
                   stats.Failed, std::chrono::duration<double>(stats.Wall).count());
  return stats;
}

bool Succeeded(const RankStats& stats) {
  return stats.Recorded || stats.AlreadyDone || stats.NotEnded;
}

void SetRunObserver(std::function<void(const RankStats&)> observer) {
  runObserver() = std::move(observer);
}

void runRank() {
  const auto began = std::chrono::steady_clock::now();
  RankStats stats = runRankStats();
  // A run refused early has no wall time of its own yet.
  stats.Wall = std::max(stats.Wall, std::chrono::steady_clock::now() - began);
  if (const auto& observer = runObserver()) {
    observer(stats);
  }
}

}  // namespace internal::handler::command
