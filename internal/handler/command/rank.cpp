#include "internal/handler/command/rank.h"

#include <charconv>
#include <optional>
#include <utility>

#include <pthread.h>
#include <unistd.h>

#include "internal/handler/command/progress.h"
#include "lib/base/format.h"
#include "lib/logs/logger.h"
#include "lib/utils/atoi.h"
#include "pkg/redis/holder.h"
#include "tools/date.h"
#include "tools/time.h"

namespace internal::handler::command {

bool IsCron = false;

namespace {

using lib::base::Error;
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

const Error& noClient() {
  static const Error* err = new Error(
      "redis client is not connected");  // never destroyed: workers may still read it at exit
  return *err;
}

void keepFirst(Error& first, const Error& err) {
  if (first.Ok() && !err.Ok()) {
    first = err;
  }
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
  Error queryErr;
  const models::MemberCounts week =
      models::GetWeekMonthData(clubID, startWeekTm, endWeekTm, &queryErr);
  bool ok = queryErr.Ok();
  const SaveResult weekSaved = saveDataWeek(clubID, week);
  if (!weekSaved.Err.Ok()) {
    lib::logs::Errorf(kSaveFailedFormat, clubID, weekSaved.Key, weekSaved.Err);
    if (!weekSaved.Reached) {
      return false;  // the month key would only add to the load on a server in trouble
    }
    ok = false;
  }
  const models::MemberCounts month =
      models::GetWeekMonthData(clubID, startMonthTm, endMonthTm, &queryErr);
  ok = queryErr.Ok() && ok;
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
    result.Err = noClient();
    result.Reached = false;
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
    result.Err = replies.Err();
    result.Reached = false;
    return result;
  }
  // MULTI's and the QUEUED replies: a command refused while queueing shows here, and EXEC then
  // discards the whole transaction.
  for (const auto& reply : *replies) {
    keepFirst(result.Err, reply.Err());
  }
  if (!transaction || !replies->back().Ok()) {
    return result;
  }
  const pkg::redis::Reply& applied = *replies->back();
  if (applied.Kind != pkg::redis::Reply::Type::kArray ||
      applied.Elements.size() != counts.size() + 1) {
    keepFirst(result.Err, Error("redis: EXEC reply does not answer the transaction"));
    return result;
  }
  std::int64_t added = 0;
  for (std::size_t i = 0; i < applied.Elements.size(); ++i) {
    const pkg::redis::Reply& one = applied.Elements[i];
    if (one.Kind == pkg::redis::Reply::Type::kError) {
      keepFirst(result.Err, Error(one.Str));
    } else if (i < counts.size()) {
      ++added;  // the last one is EXPIRE's
    }
  }
  written.fetch_add(added, std::memory_order_relaxed);
  return result;
}

void ParticipationRank::JoinWorkers() {
  for (std::jthread& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
  workers_.clear();
}

RankStats runRankStats() {
  const auto began = std::chrono::steady_clock::now();
  RankStats stats;
  ParticipationRank rank;
  const std::string date =
      !timeOption.empty() && !IsCron ? timeOption : tools::BeforeNoeDay(tools::kDateLayout);
  rank.tm = &date;
  lib::logs::Infof(kStartFormat, date, IsCron);
  if (!rank.checkArg()) {
    return stats;
  }

  const std::string guardKey = Sprintf(kGuardKeyFormat, rank.tmkey[0], rank.tmkey[1]);
  if (const auto client = pkg::redis::Client(); client != nullptr) {
    const auto member = client->SIsMember(guardKey, date);
    if (member.Ok() && *member) {
      lib::logs::Infof(kAlreadyDoneFormat, date);
      return stats;
    }
  }

  if (!rank.fillWindows()) {
    return stats;
  }
  lib::logs::Infof(kQueryParamsFormat, rank);

  stats.Started = true;
  rank.StartWorkerPools();
  const std::vector<std::int64_t> clubs = models::GetAllClubs(&stats.ListErr);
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
  if (stats.ListErr.Ok() && stats.Failed == 0) {
    // Only a complete run is recorded: a recorded date is never ranked again.
    Error guardErr = noClient();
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
    lib::logs::Errorf(kEndListFailedFormat, date, stats.ListErr, stats.Failed, stats.Clubs);
  } else {
    lib::logs::Errorf(kEndFailedFormat, date, stats.Failed, stats.Clubs);
  }
  stats.Wall = std::chrono::steady_clock::now() - began;
  lib::logs::Infof(kSummaryFormat, date, stats.Ranked, stats.WeekMembers, stats.MonthMembers,
                   stats.Failed, std::chrono::duration<double>(stats.Wall).count());
  return stats;
}

void runRank() {
  (void)runRankStats();
}

}  // namespace internal::handler::command
