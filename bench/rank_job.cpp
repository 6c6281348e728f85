// The ranking job's run operation on storage given on the command line, for measuring the job
// without the configuration service:
//
//   rank_job --mysql HOST:PORT --user U --password P --club-db C --zhanji-db Z
//            --redis HOST:PORT [--redis-db N] [--time 2020-10-20] [--log-dir DIR]
//
// Connects as the entry does with the pool settings of the deployment example (club 10 idle /
// 100 open, game records 40 / 80, Redis pool 80, 3 s reply time-out), logs to DIR at level 2
// through the file writer, and runs `rank --time=...` once.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/handler/command/rank.h"
#include "lib/logs/logger.h"
#include "pkg/dbx/dbx.h"
#include "pkg/redis/holder.h"

int main(int argc, char** argv) {
  std::string mysql = "127.0.0.1:3306", user, password, clubDb = "club", zhanjiDb = "zhanji";
  std::string redis = "127.0.0.1:6379", time = "2020-10-20", logDir = "/tmp/rank_job_log";
  long redisDb = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--mysql") {
      mysql = value;
    } else if (flag == "--user") {
      user = value;
    } else if (flag == "--password") {
      password = value;
    } else if (flag == "--club-db") {
      clubDb = value;
    } else if (flag == "--zhanji-db") {
      zhanjiDb = value;
    } else if (flag == "--redis") {
      redis = value;
    } else if (flag == "--redis-db") {
      redisDb = std::atol(value.c_str());
    } else if (flag == "--time") {
      time = value;
    } else if (flag == "--log-dir") {
      logDir = value;
    } else {
      std::fprintf(stderr, "rank_job: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  lib::logs::Init(logDir, "rank", 2, true);
  if (auto err = pkg::dbx::ConnMySQL(mysql, clubDb, user, password, 10, 100); !err.Ok()) {
    std::fprintf(stderr, "rank_job: club database: %s\n", err.Message().c_str());
    return 1;
  }
  if (auto err = pkg::dbx::ConnMySQLZhanJi(mysql, zhanjiDb, user, password, 40, 80); !err.Ok()) {
    std::fprintf(stderr, "rank_job: game-record database: %s\n", err.Message().c_str());
    return 1;
  }
  if (auto err = pkg::redis::Init(redis, "", redisDb, 80, 3); !err.Ok()) {
    std::fprintf(stderr, "rank_job: redis: %s\n", err.Message().c_str());
    return 1;
  }
  internal::handler::command::TimeOption() = time;
  internal::handler::command::RankCommand().Run();
  lib::logs::Flush();
  pkg::dbx::Close();
  std::fputc('\n', stdout);
  return 0;
}
