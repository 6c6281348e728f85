// Per-statement cost of the pool and its kept prepared statements against Connector/C used
// bare, at 1 and 40 threads. The bare connections get the driver's default time-outs, so that
// the difference is the pool's own. Needs the test server (source the scripts/test-services env
// file). On a busy machine, interleave repetitions and compare medians:
//   mysql_bench --benchmark_repetitions=20 --benchmark_enable_random_interleaving=true
//     --benchmark_min_time=0.5 --benchmark_report_aggregates_only=true
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <mysql.h>

#include "lib/sql/mysql_dsn.h"
#include "lib/sql/sql.h"
#include "lib/sql/testing/mysql_env.h"

namespace {

constexpr char kQuery[] = "SELECT v FROM r WHERE id = ?";
constexpr int kRows = 100;

struct Fixture {
  lib::sql::testing::MysqlTestEnv env;
  lib::sql::testing::ScratchDatabase db;
  std::shared_ptr<lib::sql::Pool> pool;
  bool ok = false;

  Fixture() {
    auto e = lib::sql::testing::LoadMysqlTestEnv();
    if (!e) {
      return;
    }
    env = *e;
    if (!db.Create(env, "sqlbench").Ok()) {
      return;
    }
    pool = lib::sql::Open("mysql", env.DataSource(db.Name())).Value();
    pool->SetMaxIdleConns(64);
    (void)pool->Exec("CREATE TABLE r (id INT PRIMARY KEY, v INT NOT NULL)");
    for (int i = 0; i < kRows; ++i) {
      (void)pool->Exec("INSERT INTO r VALUES (?, ?)", i, i * 7);
    }
    ok = true;
  }
  ~Fixture() {
    if (pool != nullptr) {
      (void)pool->Close();
    }
    db.Drop();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

MYSQL* bareConnect(const Fixture& f) {
  MYSQL* m = mysql_init(nullptr);
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const auto seconds = [](std::chrono::milliseconds d) {
    return static_cast<unsigned int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  const unsigned int timeouts[] = {seconds(lib::sql::kDefaultDialTimeout),
                                   seconds(lib::sql::kDefaultReadTimeout),
                                   seconds(lib::sql::kDefaultWriteTimeout)};
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeouts[0]);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeouts[1]);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &timeouts[2]);
  if (mysql_real_connect(m, f.env.Host.c_str(), f.env.User.c_str(), f.env.Password.c_str(),
                         f.db.Name().c_str(), std::stoi(f.env.Port), nullptr, 0) == nullptr) {
    mysql_close(m);
    return nullptr;
  }
  return m;
}

// One execution of the statement on a prepared handle: bind, execute, fetch the row.
bool bareRun(MYSQL_STMT* st, int id, int& out) {
  long long arg = id;
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &arg;
  long long value = 0;
  my_bool isNull = 0;
  MYSQL_BIND result{};
  result.buffer_type = MYSQL_TYPE_LONGLONG;
  result.buffer = &value;
  result.is_null = &isNull;
  if (mysql_stmt_bind_param(st, &param) != 0 || mysql_stmt_execute(st) != 0 ||
      mysql_stmt_bind_result(st, &result) != 0 || mysql_stmt_fetch(st) != 0) {
    return false;
  }
  mysql_stmt_free_result(st);
  out = static_cast<int>(value);
  return true;
}

// Connector/C with one connection per thread and the statement prepared once.
void BM_BarePreparedOnce(benchmark::State& state) {
  Fixture& f = fixture();
  MYSQL* m = f.ok ? bareConnect(f) : nullptr;
  if (m == nullptr) {
    state.SkipWithError("no test server (source the test-services env file)");
    return;
  }
  MYSQL_STMT* st = mysql_stmt_init(m);
  mysql_stmt_prepare(st, kQuery, std::strlen(kQuery));
  int i = state.thread_index();
  for (auto _ : state) {
    int v = 0;
    if (!bareRun(st, i++ % kRows, v)) {
      state.SkipWithError(mysql_stmt_error(st));
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  mysql_stmt_close(st);
  mysql_close(m);
  state.SetItemsProcessed(state.iterations());
}

// Connector/C preparing and closing the statement around every execution.
void BM_BarePrepareEachTime(benchmark::State& state) {
  Fixture& f = fixture();
  MYSQL* m = f.ok ? bareConnect(f) : nullptr;
  if (m == nullptr) {
    state.SkipWithError("no test server (source the test-services env file)");
    return;
  }
  int i = state.thread_index();
  for (auto _ : state) {
    MYSQL_STMT* st = mysql_stmt_init(m);
    int v = 0;
    const bool ok =
        mysql_stmt_prepare(st, kQuery, std::strlen(kQuery)) == 0 && bareRun(st, i++ % kRows, v);
    mysql_stmt_close(st);
    if (!ok) {
      state.SkipWithError("statement failed");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  mysql_close(m);
  state.SetItemsProcessed(state.iterations());
}

// The pool shared by all threads: connection checkout, kept statement, scan, give back.
void BM_Pool(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no test server (source the test-services env file)");
    return;
  }
  int i = state.thread_index();
  for (auto _ : state) {
    std::int32_t v = 0;
    if (lib::base::Error err = f.pool->QueryRow(kQuery, i++ % kRows).Scan(&v); !err.Ok()) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BarePreparedOnce)->Threads(1)->Threads(40)->UseRealTime();
BENCHMARK(BM_Pool)->Threads(1)->Threads(40)->UseRealTime();
BENCHMARK(BM_BarePrepareEachTime)->Threads(1)->Threads(40)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
