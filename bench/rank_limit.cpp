// The floor under the ranking job: the same work per club with nothing in between. 40 threads,
// each with one Connector/C connection (the games statement prepared once) and one hiredis
// connection, send the job's two statements and its Redis command stream (a ZADD per member,
// then EXPIRE, per key); no pools, no logging, no formatting library.
//
//   rank_limit --mysql HOST:PORT --user U --password P --club-db C --zhanji-db Z
//              --redis HOST:PORT [--redis-db N] [--time 2020-10-20]
//              [--redis-mode single|pipeline|multi|none]
//
// --redis-mode: single (the default) waits for each command's reply before the next; pipeline
// sends each key's commands in one flight and reads the replies after; multi does the same inside
// MULTI/EXEC (a key without members gets its EXPIRE alone); none sends no ranking command, which
// leaves the SQL side alone.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <hiredis/hiredis.h>
#include <mysql.h>

#include "tools/date.h"
#include "tools/time.h"

namespace {

constexpr int kWorkers = 40;
constexpr const char* kClubsSQL = "SELECT `id` FROM `club_friends` where `id` > 0 ";
// The left join keeps rooms without player rows; they gather in one group whose userid is NULL and
// whose inning is 0, because count() skips NULL hashcodes. The placeholders take the club, the
// window start and the window end, in that order.
constexpr const char* kGamesSQL =
    "select count(gf.hashcode) as inning, userid from create_room as cr left join game_friend as "
    "gf on cr.hashcode=gf.hashcode\n\t where cr.clubid=? and cr.topictime between  ? and ? group "
    "by userid order by  inning desc";

enum class Mode { kSingle, kPipeline, kMulti, kNone };

struct Args {
  Mode mode = Mode::kSingle;
  std::string mysqlHost = "127.0.0.1";
  unsigned mysqlPort = 3306;
  std::string user, password, clubDb = "club", zhanjiDb = "zhanji";
  std::string redisHost = "127.0.0.1";
  int redisPort = 6379;
  int redisDb = 0;
  std::string date = "2020-10-20";
};

// Both ends of a window are inclusive, as the statement uses BETWEEN. main fills the one instance
// before the threads start and leaves it alone afterwards, so the workers read it by reference
// without a lock.
struct Windows {
  std::string weekStart, weekEnd, monthStart, monthEnd, year, month;
  int week = 0;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "rank_limit: %s\n", what.c_str());
  std::exit(1);
}

// Splits at the last colon: "db1:3307" gives host "db1" and port 3307. Without a colon the port is
// left untouched, so the caller's default stands. The port is auto& because the MySQL one is
// unsigned and the Redis one an int.
void splitHostPort(const std::string& text, std::string& host, auto& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    host = text;
    return;
  }
  host = text.substr(0, colon);
  port = static_cast<std::remove_reference_t<decltype(port)>>(std::atoi(text.c_str() + colon + 1));
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--mysql") {
      splitHostPort(value, a.mysqlHost, a.mysqlPort);
    } else if (flag == "--user") {
      a.user = value;
    } else if (flag == "--password") {
      a.password = value;
    } else if (flag == "--club-db") {
      a.clubDb = value;
    } else if (flag == "--zhanji-db") {
      a.zhanjiDb = value;
    } else if (flag == "--redis") {
      splitHostPort(value, a.redisHost, a.redisPort);
    } else if (flag == "--redis-db") {
      a.redisDb = std::atoi(value.c_str());
    } else if (flag == "--time") {
      a.date = value;
    } else if (flag == "--redis-mode") {
      const std::pair<std::string_view, Mode> modes[] = {{"single", Mode::kSingle},
                                                         {"pipeline", Mode::kPipeline},
                                                         {"multi", Mode::kMulti},
                                                         {"none", Mode::kNone}};
      const auto* found = std::find_if(std::begin(modes), std::end(modes),
                                       [&](const auto& m) { return m.first == value; });
      if (found == std::end(modes)) {
        die("unknown --redis-mode " + value);
      }
      a.mode = found->second;
    } else {
      die("unknown option " + std::string(flag));
    }
  }
  return a;
}

MYSQL* connect(const Args& a, const std::string& db) {
  MYSQL* m = mysql_init(nullptr);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(m, a.mysqlHost.c_str(), a.user.c_str(), a.password.c_str(), db.c_str(),
                         a.mysqlPort, nullptr, 0) == nullptr) {
    die(std::string("mysql: ") + mysql_error(m));
  }
  return m;
}

redisContext* connectRedis(const Args& a) {
  redisContext* c = redisConnect(a.redisHost.c_str(), a.redisPort);
  if (c == nullptr || c->err != 0) {
    die("redis: connect failed");
  }
  // A new connection starts in database 0, so SELECT is needed only for another one.
  if (a.redisDb != 0) {
    freeReplyObject(redisCommand(c, "SELECT %d", a.redisDb));
  }
  return c;
}

// One command into hiredis's output buffer.
void append(redisContext* c, std::initializer_list<std::string_view> args) {
  // Four is the longest command sent here (ZADD, key, score, member); both arrays must grow before
  // a longer one is added.
  const char* argv[4];
  std::size_t len[4];
  int n = 0;
  for (const std::string_view arg : args) {
    argv[n] = arg.data();
    len[n] = arg.size();
    ++n;
  }
  // hiredis copies the arguments into its own buffer, so their storage may be reused once this
  // returns, as save() does with score and member.
  if (redisAppendCommandArgv(c, n, argv, len) != REDIS_OK) {
    die("redis: command failed");
  }
}

// Writes what was appended and reads that many replies.
void replies(redisContext* c, int count) {
  for (int i = 0; i < count; ++i) {
    void* reply = nullptr;
    // With no reply buffered yet, this first writes out everything appended and then reads. The
    // count must match the commands appended: a larger one would wait for a reply that never
    // comes, a smaller one would leave replies for a later command to take as its own.
    if (redisGetReply(c, &reply) != REDIS_OK || reply == nullptr) {
      die("redis: reply failed");
    }
    freeReplyObject(reply);
  }
}

// One command, its reply read before the next goes out.
void command(redisContext* c, std::initializer_list<std::string_view> args) {
  append(c, args);
  replies(c, 1);
}

class Worker {
 public:
  Worker(const Args& a, const Windows& w)
      : mode_(a.mode), w_(w), mysql_(connect(a, a.zhanjiDb)), redis_(connectRedis(a)) {
    stmt_ = mysql_stmt_init(mysql_);
    if (mysql_stmt_prepare(stmt_, kGamesSQL, std::strlen(kGamesSQL)) != 0) {
      die(std::string("prepare: ") + mysql_stmt_error(stmt_));
    }
  }
  ~Worker() {
    mysql_stmt_close(stmt_);
    mysql_close(mysql_);
    redisFree(redis_);
  }

  // Each club costs two runs of the prepared statement and two keys, week before month. For club 7
  // and the date 2020-10-20 the month key is "friends-member-rank-month-2020-10-7".
  void Club(std::int64_t club) {
    char key[96];
    std::snprintf(key, sizeof key, "friends-member-rank-week-%d-%lld", w_.week,
                  static_cast<long long>(club));
    save(key, counts(club, w_.weekStart, w_.weekEnd));
    std::snprintf(key, sizeof key, "friends-member-rank-month-%s-%s-%lld", w_.year.c_str(),
                  w_.month.c_str(), static_cast<long long>(club));
    save(key, counts(club, w_.monthStart, w_.monthEnd));
  }

 private:
  std::vector<std::pair<std::int64_t, std::int32_t>> counts(std::int64_t club,
                                                            const std::string& start,
                                                            const std::string& end) {
    MYSQL_BIND params[3];
    std::memset(params, 0, sizeof params);
    unsigned long startLen = start.size(), endLen = end.size();
    params[0].buffer_type = MYSQL_TYPE_LONGLONG;
    // The binds hold addresses, not values: club, both strings and both lengths must stay alive
    // until mysql_stmt_execute returns.
    params[0].buffer = &club;
    params[1].buffer_type = MYSQL_TYPE_STRING;
    params[1].buffer = const_cast<char*>(start.data());
    params[1].length = &startLen;
    params[2].buffer_type = MYSQL_TYPE_STRING;
    params[2].buffer = const_cast<char*>(end.data());
    params[2].length = &endLen;
    if (mysql_stmt_bind_param(stmt_, params) != 0 || mysql_stmt_execute(stmt_) != 0) {
      die(std::string("execute: ") + mysql_stmt_error(stmt_));
    }
    long long inning = 0, user = 0;
    my_bool innNull = 0, userNull = 0;
    MYSQL_BIND out[2];
    std::memset(out, 0, sizeof out);
    out[0].buffer_type = MYSQL_TYPE_LONGLONG;
    out[0].buffer = &inning;
    out[0].is_null = &innNull;
    out[1].buffer_type = MYSQL_TYPE_LONGLONG;
    out[1].buffer = &user;
    out[1].is_null = &userNull;
    mysql_stmt_bind_result(stmt_, out);
    std::vector<std::pair<std::int64_t, std::int32_t>> rows;
    while (mysql_stmt_fetch(stmt_) == 0) {
      // Drops the NULL group of rooms without players, and user id 0. Fetched rows (3, 700001),
      // (2, 700002), (0, NULL) become the pairs (700001, 3) and (700002, 2), with the user first.
      if (!userNull && user != 0) {
        rows.emplace_back(user, innNull ? 0 : static_cast<std::int32_t>(inning));
      }
    }
    // The rows are read straight from the connection, without being stored first, so the result
    // has to be released before the month window executes the same statement.
    mysql_stmt_free_result(stmt_);
    return rows;
  }

  void save(const char* key, const std::vector<std::pair<std::int64_t, std::int32_t>>& rows) {
    if (mode_ == Mode::kNone) {
      return;
    }
    const bool multi = mode_ == Mode::kMulti && !rows.empty();
    // Replies still owed. It stays 0 in single mode, where command() has already read each one.
    // For three rows, pipeline owes 4 (three ZADD and the EXPIRE) and multi owes 6, with MULTI and
    // EXEC added.
    int sent = 0;
    const auto send = [&](std::initializer_list<std::string_view> args) {
      if (mode_ == Mode::kSingle) {
        command(redis_, args);
      } else {
        append(redis_, args);
        ++sent;
      }
    };
    if (multi) {
      send({"MULTI"});
    }
    // Wide enough for any value: 11 characters for a signed 32-bit count, 20 for a 64-bit id.
    // to_chars writes no final zero, so the views take their length from the returned end pointer.
    char score[16], member[24];
    for (const auto& [user, count] : rows) {
      const auto s = std::to_chars(score, score + sizeof score, count).ptr;
      const auto m = std::to_chars(member, member + sizeof member, user).ptr;
      send({"ZADD", key, std::string_view(score, s - score), std::string_view(member, m - member)});
    }
    // Seven days in seconds. It follows the ZADDs because Redis sets an expiry only on a key that
    // exists.
    send({"EXPIRE", key, "604800"});
    if (multi) {
      send({"EXEC"});
    }
    replies(redis_, sent);
  }

  Mode mode_;
  const Windows& w_;
  MYSQL* mysql_;
  redisContext* redis_;
  MYSQL_STMT* stmt_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  auto day = tools::ParseDate(a.date);
  if (!day.Ok()) {
    die("bad --time " + a.date);
  }
  Windows w;
  w.weekStart = tools::GetMondayDate(*day).Format(tools::kDateLayout) + " 00:00:00";
  // Both windows stop at the last second of the given day, not at the end of its week or month.
  w.weekEnd = a.date + " 23:59:59";
  w.monthStart = tools::GetFirstDateOfMonth(*day).Format(tools::kDateLayout) + " 00:00:00";
  w.monthEnd = w.weekEnd;
  w.week = tools::WeekByDate(*day);
  w.year = a.date.substr(0, 4);
  w.month = a.date.substr(5, 2);
  const std::string guard = "friends-week-month-rank:-" + w.year + "-" + w.month;

  // Done while there is a single thread: library initialisation is not thread-safe, and the
  // workers' mysql_init would otherwise trigger it.
  mysql_library_init(0, nullptr, nullptr);
  redisContext* main = connectRedis(a);
  // The answer is read and dropped, so a date already in the set is ranked all the same.
  command(main, {"SISMEMBER", guard, a.date});

  // The workers connect while the club list is read, as the job's pool does on first use.
  std::vector<std::int64_t> clubs;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> listed{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) {
    threads.emplace_back([&] {
      mysql_thread_init();
      {
        // The inner block destroys the Worker, and with it the MySQL connection, before
        // mysql_thread_end releases this thread's client state.
        Worker worker(a, w);
        // Returns at once if the list is already complete. The main thread fills clubs without a
        // lock; its store to listed is what makes the vector visible here, so no worker may touch
        // clubs earlier.
        listed.wait(false);
        // The atomic increment gives each index to one worker. With 3 clubs, three workers draw 0,
        // 1 and 2; the others draw 3 or more and leave the loop.
        for (std::size_t k = next++; k < clubs.size(); k = next++) {
          worker.Club(clubs[k]);
        }
      }
      mysql_thread_end();
    });
  }
  MYSQL* club = connect(a, a.clubDb);
  if (mysql_query(club, kClubsSQL) != 0) {
    die(std::string("clubs: ") + mysql_error(club));
  }
  MYSQL_RES* res = mysql_use_result(club);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const std::int64_t id = std::strtoll(row[0], nullptr, 10);
    if (id > 0) {
      clubs.push_back(id);
    }
  }
  mysql_free_result(res);
  mysql_close(club);
  listed = true;
  listed.notify_all();
  for (std::thread& t : threads) {
    t.join();
  }
  // Comes after the joins, so the date enters the set only when the workers have finished; die()
  // in a worker ends the process before this point.
  command(main, {"SADD", guard, a.date});
  redisFree(main);
  mysql_library_end();
  std::printf("rank_limit: %zu clubs\n", clubs.size());
  return 0;
}
