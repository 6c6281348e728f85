// Whole ranking runs into the local Redis Cluster, checked key by key against the same runs into
// a single server of the test's own: a plain run, a run while slots migrate, and a run that loses
// a master to a failover.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/handler/command/rank.h"
#include "internal/handler/command/testing/rank_service.h"
#include "lib/base/format.h"
#include "pkg/redis/cluster.h"
#include "pkg/redis/holder.h"
#include "pkg/redis/slot.h"
#include "pkg/redis/testing/cluster.h"
#include "pkg/redis/testing/server.h"
#include "tests/support/wait.h"

namespace internal::handler::command {
namespace {

using lib::base::Sprintf;
using testing::Contains;
using testing::HasSubstr;

constexpr std::int64_t kWeekTTL = 604800;

// What a key holds, as far as the ranking job decides it.
struct KeyState {
  std::map<std::string, double> Scores;  // a ranking key's members
  std::set<std::string> Members;         // the guard set's dates
  bool ExpiresInAWeek = false;           // TTL within the last minute of 7 days
  bool Persistent = false;               // no TTL
  friend bool operator==(const KeyState&, const KeyState&) = default;
};
using Snapshot = std::map<std::string, KeyState>;

void PrintTo(const KeyState& s, std::ostream* os) {
  *os << "{" << s.Scores.size() << " scores, " << s.Members.size() << " members"
      << (s.ExpiresInAWeek ? ", 7 days" : "") << (s.Persistent ? ", persistent" : "") << "}";
}

Snapshot snapshot(pkg::redis::Commands& redis) {
  Snapshot out;
  auto keys = redis.Keys("friends-*");
  EXPECT_TRUE(keys.Ok()) << keys.Err().Message();
  if (!keys.Ok()) {
    return out;
  }
  for (const std::string& key : *keys) {
    KeyState& state = out[key];
    if (key.starts_with("friends-member-rank-")) {
      auto members = redis.ZRangeWithScores(key, 0, -1);
      EXPECT_TRUE(members.Ok()) << key << ": " << members.Err().Message();
      if (members.Ok()) {
        state.Scores.insert(members->begin(), members->end());
      }
    } else {
      auto members = redis.Do({"SMEMBERS", key});
      EXPECT_TRUE(members.Ok()) << key << ": " << members.Err().Message();
      if (members.Ok()) {
        for (const pkg::redis::Reply& m : members->Elements) {
          state.Members.insert(m.Str);
        }
      }
    }
    auto ttl = redis.TTL(key);
    EXPECT_TRUE(ttl.Ok()) << key << ": " << ttl.Err().Message();
    if (ttl.Ok()) {
      state.ExpiresInAWeek = *ttl > kWeekTTL - 60 && *ttl <= kWeekTTL;
      state.Persistent = *ttl == -1;
    }
  }
  return out;
}

class RankClusterTest : public RankDatabasesTest {
 protected:
  RankClusterTest() : RankDatabasesTest("rank_cluster") {}

  void SetUp() override {
    RankDatabasesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    std::vector<std::string> nodes;
    REQUIRE_TEST_REDIS_CLUSTER(nodes);
    admin_ = std::make_unique<pkg::redis::testing::TestCluster>(nodes);
    ASSERT_TRUE(admin_->WaitHealthy(std::chrono::seconds(60)));
    clusterAddr_ = nodes.front();
    clearCluster();
    ASSERT_TRUE(single_.Start()) << "redis-server did not start";
  }

  void TearDown() override {
    if (admin_ != nullptr) {
      if (!killed_.empty()) {
        EXPECT_TRUE(admin_->Start(killed_));
        EXPECT_TRUE(admin_->WaitHealthy(std::chrono::seconds(120)));
      }
      clearCluster();
      for (const auto& [slot, owner] : moved_) {
        EXPECT_TRUE(admin_->RestoreSlot(slot, owner)) << slot;
      }
    }
    RankDatabasesTest::TearDown();
  }

  // Through a client that follows redirections: a migration may have left a key on a node that
  // does not own its slot.
  void clearCluster() {
    pkg::redis::Options o;
    o.Addr = clusterAddr_;
    pkg::redis::Cluster cleaner(o);
    auto keys = cleaner.Keys("friends-*");
    ASSERT_TRUE(keys.Ok()) << keys.Err().Message();
    for (const std::string& key : *keys) {
      EXPECT_TRUE(cleaner.Del(key).Ok()) << key;
    }
  }

  // Clubs 1..n, each with rooms across October 2020 played by some of its ten members; counts
  // differ from club to club and member to member.
  void loadClubs(int n) {
    std::string clubs, rooms, players;
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t bound) {
      seed = seed * 1103515245 + 12345;
      return (seed >> 16) % bound;
    };
    for (int c = 1; c <= n; ++c) {
      clubs += Sprintf("%s(%d)", c == 1 ? "" : ",", c);
      const std::uint32_t count = 1 + next(6);
      for (std::uint32_t r = 0; r < count; ++r) {
        const std::string room = Sprintf("c%dr%d", c, r);
        rooms += Sprintf("%s('%s',%d,'2020-10-%02d %02d:00:00')", rooms.empty() ? "" : ",", room, c,
                         1 + next(23), next(24));
        const std::uint32_t seats = 1 + next(4);
        for (std::uint32_t s = 0; s < seats; ++s) {
          players += Sprintf("%s('%s',%d)", players.empty() ? "" : ",", room, 10 * c + next(10));
        }
      }
    }
    ASSERT_TRUE(dbs_->AddClubs(clubs));
    ASSERT_TRUE(dbs_->AddRooms(rooms));
    ASSERT_TRUE(dbs_->AddPlayers(players));
  }

  // Connects the shared client to `addr`, as start-up or a reload would.
  void connect(const std::string& addr) { ASSERT_TRUE(pkg::redis::Init(addr, "", 0, 0, 0).Ok()); }

  // The rankings of the given runs on a single server, each from an empty one.
  Snapshot onASingleServer(const std::vector<std::string>& dates) {
    connect(single_.Addr());
    for (const std::string& date : dates) {
      EXPECT_TRUE(run(date).Recorded) << date;
    }
    return snapshot(*pkg::redis::Client());
  }

  pkg::redis::Cluster& cluster() {
    auto* c = dynamic_cast<pkg::redis::Cluster*>(pkg::redis::Client().get());
    EXPECT_NE(c, nullptr);
    return *c;
  }

  // Masters holding ranking keys, with how many.
  std::map<std::string, int> keysPerMaster() {
    std::map<std::string, int> out;
    for (const auto& m : admin_->Masters()) {
      const auto keys = admin_->KeysAt(m.Addr, "friends-member-rank-*");
      if (!keys.empty()) {
        out[m.Addr] = static_cast<int>(keys.size());
      }
    }
    return out;
  }

  std::unique_ptr<pkg::redis::testing::TestCluster> admin_;
  std::string clusterAddr_;
  pkg::redis::testing::PrivateRedis single_{{}};
  std::vector<std::pair<int, std::string>> moved_;  // slots to give back, with their owners
  std::string killed_;                              // a node to start again
};

TEST_F(RankClusterTest, SameRankingsAsOnASingleServer) {
  constexpr int kClubs = 300;
  loadClubs(kClubs);
  const Snapshot want = onASingleServer({"2020-10-20"});
  ASSERT_GT(want.size(), kClubs);

  connect(clusterAddr_);
  const RankStats stats = run("2020-10-20");
  EXPECT_TRUE(stats.Recorded);
  EXPECT_EQ(stats.Failed, 0);
  EXPECT_THAT(output_, HasSubstr("end【rank】 --time=2020-10-20 all success! "));
  EXPECT_EQ(snapshot(*pkg::redis::Client()), want);
  EXPECT_EQ(keysPerMaster().size(), admin_->Masters().size()) << "the keys did not spread";
}

// The running key on a cluster: its commands and scripts go to the master of its slot, a run
// that finds it held ranks nothing, and a run releases it at the end.
TEST_F(RankClusterTest, RunningKeyKeepsASecondRunOut) {
  loadClubs(20);
  connect(clusterAddr_);
  pkg::redis::Commands& redis = *pkg::redis::Client();
  const std::string running = "friends-week-month-rank-running:2020-10-20";
  checkRunningKey(redis, running);

  ASSERT_TRUE(redis.Do({"SET", running, "other-host:42", "EX", "600"}).Ok());
  const RankStats refused = run("2020-10-20");
  EXPECT_FALSE(refused.Started);
  EXPECT_THAT(output_, HasSubstr("查询时间: 2020-10-20 执行过或执行中"));
  EXPECT_EQ(valueOf(redis, running), "other-host:42");
  EXPECT_TRUE(keysPerMaster().empty()) << "a refused run wrote ranking keys";

  ASSERT_TRUE(redis.Del(running).Ok());
  EXPECT_TRUE(run("2020-10-20").Recorded);
  EXPECT_EQ(valueOf(redis, running), std::nullopt) << "not released";
}

// Slots move while the run writes: some were moved behind the client's back before it started
// (MOVED), some are half migrated (ASK for what has gone, the source for what is left) and go on
// migrating under the run.
TEST_F(RankClusterTest, SlotsMigratingWhileTheRunWrites) {
  constexpr int kClubs = 300;
  loadClubs(kClubs);
  const Snapshot want = onASingleServer({"2020-10-19", "2020-10-20"});
  // The first day's keys, in place before the migration; the second day rewrites every one. The
  // client keeps the slot map it loaded for the first day.
  connect(clusterAddr_);
  ASSERT_TRUE(run("2020-10-19").Recorded);

  const std::vector<pkg::redis::testing::NodeView> masters = admin_->Masters();
  ASSERT_GE(masters.size(), 2u);
  const std::string from = masters[0].Addr;
  const std::string to = masters[1].Addr;
  std::vector<int> slots;
  for (const std::string& key : admin_->KeysAt(from, "friends-member-rank-*")) {
    const int slot = pkg::redis::KeySlot(key);
    if (std::find(slots.begin(), slots.end(), slot) == slots.end()) {
      slots.push_back(slot);
    }
  }
  ASSERT_GE(slots.size(), 16u);
  slots.resize(16);
  const std::vector<int> movedSlots(slots.begin(), slots.begin() + 8);
  const std::vector<int> migrating(slots.begin() + 8, slots.end());
  for (int slot : slots) {
    moved_.emplace_back(slot, from);
  }
  for (int slot : movedSlots) {
    ASSERT_TRUE(admin_->MoveSlot(slot, to));
  }
  for (std::size_t i = 0; i < migrating.size(); ++i) {
    ASSERT_TRUE(admin_->BeginMigration(migrating[i], from, to));
    if (i % 2 == 0) {
      ASSERT_GT(admin_->MigrateKeys(migrating[i], from, to), 0);
    }
  }
  const pkg::redis::ClusterCounts before = cluster().Counts();

  std::atomic<bool> done{false};
  std::jthread mover([&] {
    // Moves the rest a key at a time while the run writes, then ends the migrations.
    for (bool moving = true; moving && !done;) {
      moving = false;
      for (int slot : migrating) {
        moving = admin_->MigrateKeys(slot, from, to, 1) > 0 || moving;
      }
    }
  });
  const RankStats stats = run("2020-10-20");
  done = true;
  mover.join();
  for (int slot : migrating) {
    while (admin_->MigrateKeys(slot, from, to) > 0) {
    }
    ASSERT_TRUE(admin_->FinishMigration(slot, to));
  }

  EXPECT_TRUE(stats.Recorded);
  EXPECT_EQ(stats.Failed, 0);
  const pkg::redis::ClusterCounts after = cluster().Counts();
  EXPECT_GT(after.Moved, before.Moved);
  EXPECT_GT(after.Ask, before.Ask);
  EXPECT_EQ(snapshot(*pkg::redis::Client()), want);
  for (int slot : slots) {
    EXPECT_EQ(admin_->OwnerOf(slot), to) << slot;
  }
}

// A master dies while the run writes and its replica takes over: the run ends without a crash,
// either complete or with its failed clubs counted and the date left for a rerun, and the rerun
// on the same client finds the new master and puts every key right.
TEST_F(RankClusterTest, MasterLostMidRun) {
  constexpr int kClubs = 1500;
  loadClubs(kClubs);
  const Snapshot want = onASingleServer({"2020-10-20"});
  connect(clusterAddr_);
  const std::string victim = admin_->Masters().back().Addr;

  std::jthread killer([&] {
    // Kills the master once the run has written to it.
    (void)tests::support::WaitUntil(
        [&] { return !admin_->KeysAt(victim, "friends-member-rank-*").empty(); },
        std::chrono::seconds(60), std::chrono::milliseconds(1));
    killed_ = victim;
    EXPECT_TRUE(admin_->Kill(victim));
  });
  const RankStats first = run("2020-10-20");
  killer.join();
  EXPECT_EQ(first.Clubs, kClubs);
  if (first.Failed > 0) {
    EXPECT_FALSE(first.Recorded);
    EXPECT_THAT(output_, HasSubstr(Sprintf("end【rank】 --time=2020-10-20 failed! %d of %d clubs "
                                           "failed, date not recorded, run it again",
                                           first.Failed, kClubs)));
  } else {
    EXPECT_TRUE(first.Recorded);  // every write was in before the master went
  }

  ASSERT_TRUE(admin_->WaitFailedOver(victim, std::chrono::seconds(60)));
  if (!first.Recorded) {
    const RankStats rerun = run("2020-10-20");
    EXPECT_TRUE(rerun.Recorded);
    EXPECT_EQ(rerun.Failed, 0);
    EXPECT_GT(cluster().Counts().Loads, 1) << "the client never reloaded its slot map";
  }
  ASSERT_TRUE(cluster().Reload().Ok());  // KEYS asks every master of the map
  EXPECT_EQ(snapshot(*pkg::redis::Client()), want);
}

}  // namespace
}  // namespace internal::handler::command
