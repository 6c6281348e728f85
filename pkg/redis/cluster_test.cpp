// The cluster client against the local Redis Cluster of scripts/test-services: routing by slot,
// one pool per master, whole batches, and each redirection the cluster can answer with, made
// happen by migrating slots by hand. And against fake nodes that misbehave: what a slot-map load
// may cost, and how many pools and connections redirections may leave open.
#include "pkg/redis/cluster.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/redis/commands.h"
#include "pkg/redis/holder.h"
#include "pkg/redis/slot.h"
#include "pkg/redis/testing/cluster.h"
#include "pkg/redis/testing/server.h"
#include "tests/support/ports.h"

// g++ 12 at -O3 takes the std::string concatenations that build these tests' documents for
// overlapping copies (GCC bug 105329), a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace pkg::redis {
namespace {

using lib::base::Error;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> nodes;
    REQUIRE_TEST_REDIS_CLUSTER(nodes);
    admin_ = std::make_unique<testing::TestCluster>(nodes);
    ASSERT_TRUE(admin_->WaitHealthy(std::chrono::seconds(60)));
    prefix_ = "pkg_redis_cluster_test:" + std::to_string(::getpid()) + ":";
  }
  void TearDown() override {
    if (admin_ == nullptr) {
      return;
    }
    // Through a client that follows redirections, while any migration a test left is still in
    // place: a key may sit on a node that does not own its slot.
    Cluster cleaner(options());
    auto keys = cleaner.Keys(prefix_ + "*");
    ASSERT_TRUE(keys.Ok()) << keys.Err().Message();
    for (const std::string& k : *keys) {
      auto gone = cleaner.Del(k);
      EXPECT_TRUE(gone.Ok()) << k << ": " << gone.Err().Message();
    }
    for (const auto& [slot, owner] : moved_) {
      EXPECT_TRUE(admin_->RestoreSlot(slot, owner)) << slot;
    }
  }

  Options options() const {
    Options o;
    o.Addr = admin_->All().front();
    return o;
  }
  std::string key(const std::string& name) const { return prefix_ + name; }
  // A key of ours whose slot has the given owner, other than those in `avoid`.
  std::string keyOn(const std::string& owner, const std::set<int>& avoid = {}) {
    for (int i = 0;; ++i) {
      std::string k = key("on:" + std::to_string(i));
      if (avoid.count(KeySlot(k)) == 0 && admin_->OwnerOf(KeySlot(k)) == owner) {
        return k;
      }
    }
  }
  // Remembers the slot's owner, so TearDown gives it back whatever the test did to it.
  void willTouch(int slot) { moved_.emplace_back(slot, admin_->OwnerOf(slot)); }
  std::string otherMaster(const std::string& than) {
    for (const testing::NodeView& m : admin_->Masters()) {
      if (m.Addr != than) {
        return m.Addr;
      }
    }
    return {};
  }

  std::unique_ptr<testing::TestCluster> admin_;
  std::string prefix_;
  std::vector<std::pair<int, std::string>> moved_;
};

TEST_F(ClusterTest, SlotsAgreeWithTheServer) {
  const std::string keys[] = {
      "",
      "a",
      "friends-member-rank-week-43-101",
      "friends-week-month-rank:-2020-10",
      "{user1000}.following",
      "foo{}{bar}",
      "foo{{bar}}zap",
      "}{x}",
      std::string("\0\xff{\x80}", 5),
  };
  Redis node(options());
  for (const std::string& k : keys) {
    SCOPED_TRACE(::testing::PrintToString(k));
    auto slot = node.Do({"CLUSTER", "KEYSLOT", k});
    ASSERT_TRUE(slot.Ok()) << slot.Err().Message();
    EXPECT_EQ(KeySlot(k), slot->Integer);
  }
}

TEST_F(ClusterTest, ConnectAsksTheServer) {
  std::string single;
  REQUIRE_TEST_REDIS(single);
  auto cluster = Connect(options());
  ASSERT_TRUE(cluster.Ok()) << cluster.Err().Message();
  EXPECT_NE(dynamic_cast<Cluster*>(cluster->get()), nullptr);
  Options one;
  one.Addr = single;
  one.DB = 3;
  auto standalone = Connect(one);
  ASSERT_TRUE(standalone.Ok()) << standalone.Err().Message();
  EXPECT_NE(dynamic_cast<Standalone*>(standalone->get()), nullptr);
  EXPECT_EQ((*standalone)->Settings().DB, 3);

  Options db = options();
  db.DB = 2;
  EXPECT_EQ(Connect(db).Err().Message(),
            "redis.db is 2, but " + db.Addr +
                " is a Redis Cluster node and a cluster has only database 0");
  Options refused;
  const tests::support::ClosedPort closed;
  refused.Addr = closed.Address();
  EXPECT_THAT(Connect(refused).Err().Message(), HasSubstr("Connection refused"));
}

// Every key lands on the master that owns its slot, the keys spread over all masters, and no
// master's pool grows past the configured size however many threads write at once.
TEST_F(ClusterTest, RoutesEveryKeyToItsMaster) {
  Options o = options();
  o.PoolSize = 3;
  Cluster cluster(o);
  ASSERT_TRUE(cluster.Ping().Ok());
  constexpr int kThreads = 12;
  constexpr int kEach = 40;
  const int failures = testing::FailuresOnThreads(kThreads, kEach, [&](int t, int i) {
    auto added = cluster.SAdd(key(std::to_string(t * kEach + i)), "m");
    return added.Ok() && *added == 1;
  });
  EXPECT_EQ(failures, 0);
  std::vector<std::string> all;
  std::set<std::string> used;
  for (const testing::NodeView& m : admin_->Masters()) {
    for (const std::string& k : admin_->KeysAt(m.Addr, prefix_ + "*")) {
      EXPECT_EQ(admin_->OwnerOf(KeySlot(k)), m.Addr) << k;
      EXPECT_EQ(cluster.MasterOf(k), m.Addr) << k;
      used.insert(m.Addr);
      all.push_back(k);
    }
    EXPECT_LE(cluster.Node(m.Addr)->Stats().Open, 3) << m.Addr;
  }
  std::vector<std::string> want;
  for (int i = 0; i < kThreads * kEach; ++i) {
    want.push_back(key(std::to_string(i)));
  }
  EXPECT_THAT(all, UnorderedElementsAreArray(want));
  EXPECT_EQ(used.size(), 3u);
  EXPECT_THAT(cluster.Masters(), ::testing::UnorderedElementsAreArray(used));
  auto keys = cluster.Keys(prefix_ + "*");
  ASSERT_TRUE(keys.Ok()) << keys.Err().Message();
  EXPECT_THAT(*keys, UnorderedElementsAreArray(want));
  EXPECT_TRUE(*cluster.SIsMember(want.back(), "m"));
  EXPECT_EQ(cluster.Counts().Moved + cluster.Counts().Ask, 0);
}

TEST_F(ClusterTest, BatchGoesWholeToItsKeysMaster) {
  Cluster cluster(options());
  const std::string rank = key("rank");
  Pipeline block;
  block.Add({"MULTI"})
      .Add({"ZADD", rank, "3", "1001"})
      .Add({"ZADD", rank, "11", "1002"})
      .Add({"EXPIRE", rank, "604800"})
      .Add({"EXEC"});
  auto replies = cluster.Exec(block);
  ASSERT_TRUE(replies.Ok()) << replies.Err().Message();
  ASSERT_EQ(replies->size(), 5u);
  EXPECT_EQ(replies->back()->Elements.size(), 3u);
  const std::vector<std::pair<std::string, double>> want = {{"1001", 3}, {"1002", 11}};
  EXPECT_EQ(*admin_->At(admin_->OwnerOf(KeySlot(rank))).ZRangeWithScores(rank, 0, -1), want);
  EXPECT_EQ(*cluster.ZRangeWithScores(rank, 0, -1), want);
  EXPECT_GT(*cluster.TTL(rank), 604800 - 60);

  // Keys of two slots cannot share a batch: nothing is sent.
  const std::string a = keyOn(admin_->Masters()[0].Addr);
  const std::string b = keyOn(admin_->Masters()[1].Addr);
  Pipeline split;
  split.Add({"SADD", a, "m"}).Add({"SADD", b, "m"});
  EXPECT_THAT(cluster.Exec(split).Err().Message(), HasSubstr("keys in different slots"));
  EXPECT_EQ(*cluster.Del(a), 0);
  // Keys of one hash tag share a slot; commands without keys go along.
  Pipeline tagged;
  tagged.Add({"SADD", key("{t}a"), "m"}).Add({"PING"}).Add({"SADD", key("{t}b"), "m"});
  auto both = cluster.Exec(tagged);
  ASSERT_TRUE(both.Ok()) << both.Err().Message();
  EXPECT_EQ((*both)[1]->Str, "PONG");
}

// A slot moved behind the client's back: MOVED sends the command on and fixes the map, so the
// next command goes straight to the new owner; a transaction is redirected whole.
TEST_F(ClusterTest, FollowsMoved) {
  Cluster cluster(options());
  ASSERT_TRUE(cluster.Ping().Ok());
  const std::string from = admin_->Masters()[0].Addr;
  const std::string to = otherMaster(from);
  const std::string single = keyOn(from);
  const std::string block = keyOn(from, {KeySlot(single)});
  for (const std::string& k : {single, block}) {
    willTouch(KeySlot(k));
    ASSERT_TRUE(admin_->MoveSlot(KeySlot(k), to));
  }

  auto added = cluster.SAdd(single, "m");
  ASSERT_TRUE(added.Ok()) << added.Err().Message();
  EXPECT_EQ(cluster.Counts().Moved, 1);
  EXPECT_EQ(cluster.MasterOf(single), to);
  EXPECT_TRUE(*cluster.SIsMember(single, "m"));
  EXPECT_EQ(cluster.Counts().Moved, 1);

  Pipeline unit;
  unit.Add({"MULTI"}).Add({"ZADD", block, "1", "a"}).Add({"ZADD", block, "2", "b"});
  unit.Add({"EXPIRE", block, "100"}).Add({"EXEC"});
  auto replies = cluster.Exec(unit);
  ASSERT_TRUE(replies.Ok()) << replies.Err().Message();
  ASSERT_EQ(replies->size(), 5u);
  for (const auto& reply : *replies) {
    EXPECT_TRUE(reply.Ok()) << reply.Err().Message();
  }
  EXPECT_EQ(cluster.Counts().Moved, 2);
  EXPECT_EQ(admin_->At(to).Do({"ZCARD", block})->Integer, 2);
  EXPECT_GT(*admin_->At(to).TTL(block), 0);
}

// While a slot migrates, a key already moved (or never written) is asked for at the importing
// node; ASKING makes that node serve it once, and the map keeps the old owner until the end.
TEST_F(ClusterTest, FollowsAskWhileASlotMigrates) {
  Cluster cluster(options());
  ASSERT_TRUE(cluster.Ping().Ok());
  const std::string from = admin_->Masters()[0].Addr;
  const std::string to = otherMaster(from);
  const std::string stays = key("{ask}stays");
  const std::string fresh = key("{ask}fresh");
  const std::string block = key("{ask}block");
  const int slot = KeySlot(stays);
  willTouch(slot);
  ASSERT_TRUE(admin_->MoveSlot(slot, from));
  ASSERT_TRUE(cluster.Reload().Ok());
  ASSERT_EQ(*cluster.SAdd(stays, "old"), 1);
  ASSERT_TRUE(admin_->BeginMigration(slot, from, to));

  auto here = cluster.SAdd(stays, "still here");  // the key is on the source: no redirection
  ASSERT_TRUE(here.Ok()) << here.Err().Message();
  EXPECT_EQ(*here, 1);
  EXPECT_EQ(cluster.Counts().Ask, 0);
  auto asked = cluster.SAdd(fresh, "m");  // not on the source: asked for at the target
  ASSERT_TRUE(asked.Ok()) << asked.Err().Message();
  EXPECT_EQ(*asked, 1);
  EXPECT_EQ(cluster.Counts().Ask, 1);
  EXPECT_EQ(admin_->KeysAt(to, fresh), std::vector<std::string>{fresh});

  Pipeline unit;
  unit.Add({"MULTI"}).Add({"ZADD", block, "1", "a"}).Add({"EXPIRE", block, "100"}).Add({"EXEC"});
  auto replies = cluster.Exec(unit);
  ASSERT_TRUE(replies.Ok()) << replies.Err().Message();
  ASSERT_EQ(replies->size(), 4u);  // ASKING's reply is not among them
  EXPECT_EQ(replies->back()->Elements.size(), 2u);
  EXPECT_EQ(admin_->KeysAt(to, block), std::vector<std::string>{block});
  auto ttl = cluster.TTL(block);  // the target serves it only when asked
  ASSERT_TRUE(ttl.Ok()) << ttl.Err().Message();
  EXPECT_GT(*ttl, 0);
  EXPECT_EQ(cluster.Counts().Ask, 3);

  EXPECT_EQ(admin_->MigrateKeys(slot, from, to), 1);
  auto old = cluster.SIsMember(stays, "old");
  ASSERT_TRUE(old.Ok()) << old.Err().Message();
  EXPECT_TRUE(*old);
  EXPECT_EQ(cluster.Counts().Ask, 4);
  EXPECT_EQ(cluster.MasterOf(stays), from);
  EXPECT_EQ(cluster.Counts().Moved, 0);

  ASSERT_TRUE(admin_->FinishMigration(slot, to));
  auto moved = cluster.SIsMember(stays, "still here");
  ASSERT_TRUE(moved.Ok()) << moved.Err().Message();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(cluster.Counts().Moved, 1);
  EXPECT_EQ(cluster.MasterOf(stays), to);
}

// A command over keys of one slot that a migration has split gets TRYAGAIN: the client pauses
// and sends it again until the migration is over, within its limit.
TEST_F(ClusterTest, TryAgainWaitsForTheMigration) {
  Cluster cluster(options());
  ASSERT_TRUE(cluster.Ping().Ok());
  const std::string a = key("{split}a");
  const std::string b = key("{split}b");
  const int slot = KeySlot(a);
  willTouch(slot);
  const std::string from = admin_->OwnerOf(slot);
  const std::string to = otherMaster(from);
  ASSERT_EQ(*cluster.SAdd(a, "m"), 1);
  ASSERT_TRUE(admin_->BeginMigration(slot, from, to));
  ASSERT_EQ(*cluster.SAdd(b, "m"), 1);  // asked for at the target: the two keys now live apart

  auto stuck = cluster.Do({"SUNION", a, b});
  EXPECT_THAT(stuck.Err().Message(), StartsWith("redis cluster: too many redirections (16) for "
                                                "slot " +
                                                std::to_string(slot) +
                                                ", the last: "
                                                "TRYAGAIN"));
  const std::int64_t before = cluster.Counts().TryAgain;
  EXPECT_EQ(before, Cluster::kMaxRedirects);

  std::jthread finisher([&] {
    // Ends the migration once the client is waiting on it.
    (void)testing::WaitUntil([&] { return cluster.Counts().TryAgain != before; },
                             std::chrono::seconds(30), std::chrono::milliseconds(1));
    while (admin_->MigrateKeys(slot, from, to) > 0) {
    }
    EXPECT_TRUE(admin_->FinishMigration(slot, to));
  });
  auto joined = cluster.Do({"SUNION", a, b});
  finisher.join();
  ASSERT_TRUE(joined.Ok()) << joined.Err().Message();
  EXPECT_EQ(joined->Elements.size(), 1u);
  EXPECT_GT(cluster.Counts().TryAgain, before);
}

// Nodes that keep sending the command to each other: cut short, nothing written.
TEST_F(ClusterTest, RedirectionLoopIsCutShort) {
  Cluster cluster(options());
  ASSERT_TRUE(cluster.Ping().Ok());
  const std::string k = key("loop");
  const int slot = KeySlot(k);
  willTouch(slot);
  const std::string from = admin_->OwnerOf(slot);
  const std::string to = otherMaster(from);
  // Migrating on the source but not importing on the target: ASK one way, MOVED back.
  ASSERT_TRUE(admin_->At(from)
                  .Do({"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", admin_->IdOf(to)})
                  .Ok());
  auto added = cluster.SAdd(k, "m");
  EXPECT_THAT(added.Err().Message(),
              StartsWith("redis cluster: too many redirections (16) for slot " +
                         std::to_string(slot) + ", the last: "));
  EXPECT_GT(cluster.Counts().Ask, 0);
  EXPECT_GT(cluster.Counts().Moved, 0);
  EXPECT_EQ(cluster.MasterOf(k), from);
  for (const std::string& node : {from, to}) {
    EXPECT_TRUE(admin_->KeysAt(node, k).empty()) << node;
  }
}

// A cluster node of the test's own, with a password, serving every slot but the last: the
// password goes on every connection the client makes, the slot map's included, and the last
// slot's commands fail with the server's CLUSTERDOWN text while the others go through.
TEST(PrivateClusterNodeTest, PasswordAndClusterDown) {
  std::vector<std::string> nodes;
  REQUIRE_TEST_REDIS_CLUSTER(nodes);  // the same switch as the other cluster tests
  const std::string secret = "cluster secret";
  struct Removed {
    std::string path;
    ~Removed() { std::remove(path.c_str()); }
  } conf{"/tmp/pkg_redis_cluster_node_" + std::to_string(::getpid()) + ".conf"};
  // The bus port is given: the default, the port plus 10000, may not exist.
  const tests::support::ReservedPort bus;
  ASSERT_NE(bus.Port(), 0);
  testing::PrivateRedis server(
      {"--requirepass", secret, "--cluster-enabled", "yes", "--cluster-config-file", conf.path,
       "--cluster-port", std::to_string(bus.Port()), "--cluster-require-full-coverage", "no"});
  ASSERT_TRUE(server.Start());
  Options o;
  o.Addr = server.Addr();
  o.Password = secret;
  Redis admin(o);
  ASSERT_TRUE(admin.Do({"CLUSTER", "ADDSLOTSRANGE", "0", "16382"}).Ok());
  (void)testing::WaitUntil(
      [&] {
        return admin.Do({"CLUSTER", "INFO"})->Str.find("cluster_state:ok") != std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20));

  Options wrong = o;
  wrong.Password = "wrong";
  EXPECT_THAT(Connect(wrong).Err().Message(), StartsWith("WRONGPASS"));
  auto client = Connect(o);
  ASSERT_TRUE(client.Ok()) << client.Err().Message();
  auto* cluster = dynamic_cast<Cluster*>(client->get());
  ASSERT_NE(cluster, nullptr);
  ASSERT_TRUE(cluster->Ping().Ok());
  EXPECT_EQ(*cluster->SAdd("down:served", "m"), 1);

  std::string unserved = "down:0";
  for (int i = 0; KeySlot(unserved) != 16383; ++i) {
    unserved = "down:" + std::to_string(i);
  }
  const Error down = cluster->SAdd(unserved, "m").Err();
  EXPECT_THAT(down.Message(), StartsWith("CLUSTERDOWN"));
  EXPECT_EQ(down.Kind(), lib::base::ErrorKind::kConnection) << "the cluster cannot serve it";
  EXPECT_EQ(cluster->Counts().Loads, 2);  // the map is loaded again after CLUSTERDOWN
  EXPECT_TRUE(*cluster->SIsMember("down:served", "m"));
}

// The holder asks on every Init: a reload may move between one server and a cluster, either
// way, and a cluster with a database other than 0 is refused with the previous client kept.
TEST_F(ClusterTest, HolderTakesEitherKind) {
  std::string single;
  REQUIRE_TEST_REDIS(single);
  const std::string node = admin_->All().front();
  ASSERT_TRUE(Init(single, "", 0, 0, 0).Ok());
  EXPECT_NE(dynamic_cast<Standalone*>(Client().get()), nullptr);

  ASSERT_TRUE(Init(node, "", 0, 4, 2).Ok());
  std::shared_ptr<Commands> cluster = Client();
  ASSERT_NE(dynamic_cast<Cluster*>(cluster.get()), nullptr);
  EXPECT_EQ(cluster->Settings().PoolSize, 4);
  EXPECT_EQ(cluster->Settings().ReadTimeout, std::chrono::seconds(2));
  for (const std::string& k : {key("h1"), key("h2"), key("h3")}) {
    EXPECT_EQ(*cluster->SAdd(k, "m"), 1);
    EXPECT_EQ(admin_->KeysAt(admin_->OwnerOf(KeySlot(k)), k), std::vector<std::string>{k});
  }

  EXPECT_EQ(
      Init(node, "", 1, 4, 2).Message(),
      "redis.db is 1, but " + node + " is a Redis Cluster node and a cluster has only database 0");
  EXPECT_EQ(Client(), cluster);

  ASSERT_TRUE(Init(single, "", 5, 0, 0).Ok());
  EXPECT_THAT(Client()->Do({"CLIENT", "INFO"})->Str, HasSubstr(" db=5 "));
}

// Fake nodes that misbehave. Their maps name 127.0.0.1 and ports of fake nodes; other addresses
// are never dialled.
using testing::FakeNode;
using Args = std::vector<std::string>;
using std::chrono::milliseconds;

Options fakeOptions(const FakeNode& seed, milliseconds timeout) {
  Options o;
  o.Addr = seed.Addr();
  o.DialTimeout = timeout;
  o.WriteTimeout = timeout;
  o.ReadTimeout = timeout;
  return o;
}

std::string movedReply(const Args& args, const std::string& to) {
  return "-MOVED " + std::to_string(KeySlot(args.at(1))) + " " + to + "\r\n";
}

// A map that names one hung replica in every range, spelt four ways: a load asks it once, not
// once per mention, however many commands failed while the load ran.
TEST(ClusterFakeNodeTest, LoadAsksEachNodeOnce) {
  FakeNode hung([](const Args&) { return std::string(); });
  std::atomic<int> maps{0};
  const std::string spellings[] = {"127.0.0.1", "127.0.0.01", "127.000.0.1", "127.1"};
  FakeNode* self = nullptr;
  FakeNode master([&](const Args& args) -> std::string {
    if (args[0] != "CLUSTER") {
      return "";  // every command hangs: it fails with a time-out and the map is loaded again
    }
    if (maps.fetch_add(1) > 0) {
      return "-ERR not now\r\n";  // after the first map the master gives none: the replica is asked
    }
    std::vector<std::string> ranges;
    constexpr int kRanges = 40;
    for (int i = 0; i < kRanges; ++i) {
      ranges.push_back(
          FakeNode::SlotRange(i * kClusterSlots / kRanges, (i + 1) * kClusterSlots / kRanges - 1,
                              {{"127.0.0.1", self->Port()}, {spellings[i % 4], hung.Port()}}));
    }
    return FakeNode::Array(ranges);
  });
  self = &master;
  Cluster cluster(fakeOptions(master, milliseconds(1000)));
  ASSERT_TRUE(cluster.Reload().Ok());

  const Error failed = cluster.Reload();
  EXPECT_THAT(failed.Message(), StartsWith("redis cluster: no node gave the slot map: "));
  EXPECT_EQ(hung.Accepted(), 1);
  EXPECT_EQ(cluster.Counts().Loads, 1);

  // Commands that time out together load once: the others take that load's outcome.
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  const int failures = testing::FailuresOnThreads(kThreads, 1, [&](int t, int) {
    start.arrive_and_wait();
    return cluster.SAdd(std::string(1, 'k').append(std::to_string(t)), "m").Ok();
  });
  EXPECT_EQ(failures, kThreads);
  EXPECT_EQ(hung.Accepted(), 2);
}

// Hung nodes, each named once: a load gives up once its time is spent (a dial, a write and a read
// time-out), not after a time-out for every node.
TEST(ClusterFakeNodeTest, LoadEndsWithinItsTime) {
  constexpr int kHung = 40;
  std::vector<std::unique_ptr<FakeNode>> hung;
  for (int i = 0; i < kHung; ++i) {
    hung.push_back(std::make_unique<FakeNode>([](const Args&) { return std::string(); }));
  }
  std::atomic<int> maps{0};
  FakeNode* self = nullptr;
  FakeNode master([&](const Args& args) -> std::string {
    if (args[0] != "CLUSTER" || maps.fetch_add(1) > 0) {
      return "-ERR not now\r\n";
    }
    std::vector<std::pair<std::string, int>> nodes = {{"127.0.0.1", self->Port()}};
    for (const auto& h : hung) {
      nodes.emplace_back("127.0.0.1", h->Port());
    }
    return FakeNode::Array({FakeNode::SlotRange(0, kClusterSlots - 1, nodes)});
  });
  self = &master;
  constexpr milliseconds kTimeout(200);  // each node alone: 40 of them would take 8 s
  Cluster cluster(fakeOptions(master, kTimeout));
  ASSERT_TRUE(cluster.Reload().Ok());

  const auto began = std::chrono::steady_clock::now();
  const Error failed = cluster.Reload();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_THAT(failed.Message(),
              ::testing::MatchesRegex("redis cluster: no node gave the slot map: 600 ms spent, "
                                      "[0-9]+ of 41 nodes asked, the last: .*"));
  EXPECT_EQ(failed.Kind(), lib::base::ErrorKind::kTimeout);
  EXPECT_LT(took, 10 * 3 * kTimeout);
  int asked = 0;
  for (const auto& h : hung) {
    asked += h->Accepted();
  }
  EXPECT_LT(asked, kHung);
}

// One-slot ranges, four for every slot, each naming a master of its own: the map is built at once,
// the last range over a slot winning, as before.
TEST(ClusterFakeNodeTest, MapOfManyRanges) {
  constexpr int kRanges = 4 * kClusterSlots;
  // Loopback addresses: nothing dials them, and were something to, it would stay on this host.
  const auto hostOf = [](int i) {
    std::string host = "127.";
    host.append(std::to_string(i >> 16)).append(".").append(std::to_string((i >> 8) & 255));
    return host.append(".").append(std::to_string(i & 255));
  };
  std::string map = "*";
  map.append(std::to_string(kRanges)) += "\r\n";
  for (int i = 0; i < kRanges; ++i) {
    const int slot = i % kClusterSlots;
    map += FakeNode::Array({FakeNode::Integer(slot), FakeNode::Integer(slot),
                            FakeNode::Array({FakeNode::Bulk(hostOf(i)), FakeNode::Integer(6379)})});
  }
  FakeNode node([&](const Args& args) { return args[0] == "CLUSTER" ? map : "-ERR no\r\n"; });
  Cluster cluster(fakeOptions(node, milliseconds(60000)));

  const auto began = std::chrono::steady_clock::now();
  const Error loaded = cluster.Reload();
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(loaded.Ok()) << loaded.Message();
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(cluster.Masters().size(), static_cast<std::size_t>(kClusterSlots));
  for (const std::string k : {"a", "b", "friends-member-rank-week-43-101"}) {
    const int last = KeySlot(k) + kRanges - kClusterSlots;
    EXPECT_EQ(cluster.MasterOf(k), hostOf(last) + ":6379") << k;
  }
}

// A reply of another shape than a typed command's is refused alike by one server and by a
// cluster, its type in the text; a nil among the names KEYS gives is refused, not read as "".
TEST(ClusterFakeNodeTest, OddRepliesAreRefusedAsByOneServer) {
  struct Case {
    std::string reply;
    std::function<Error(Commands&)> call;
    std::string text;
  };
  const Case cases[] = {
      {"+OK\r\n", [](Commands& c) { return c.SAdd("k", "m").Err(); },
       "redis: unexpected reply type 5 to SADD"},
      {"$1\r\n1\r\n", [](Commands& c) { return c.Expire("k", std::chrono::seconds(9)).Err(); },
       "redis: unexpected reply type 1 to EXPIRE"},
      {"*1\r\n$1\r\na\r\n", [](Commands& c) { return c.ZRangeWithScores("k", 0, -1).Err(); },
       "redis: unexpected reply type 2 to ZRANGE"},
      {"*2\r\n$1\r\na\r\n:1\r\n", [](Commands& c) { return c.ZRangeWithScores("k", 0, -1).Err(); },
       "redis: unexpected reply type 2 to ZRANGE"},
      {"*2\r\n$1\r\na\r\n$-1\r\n", [](Commands& c) { return c.Keys("*").Err(); },
       "redis: unexpected reply type 2 to KEYS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeNode* self = nullptr;
    FakeNode node([&](const Args& args) {
      if (args[0] == "CLUSTER") {
        return FakeNode::Array(
            {FakeNode::SlotRange(0, kClusterSlots - 1, {{"127.0.0.1", self->Port()}})});
      }
      return c.reply;
    });
    self = &node;
    Standalone one(fakeOptions(node, milliseconds(2000)));
    Cluster cluster(fakeOptions(node, milliseconds(2000)));
    EXPECT_EQ(c.call(one).Message(), c.text);
    EXPECT_THAT(c.call(cluster).Message(), ::testing::EndsWith(c.text));  // KEYS names the node
  }
}

// A node that sends every command back to itself, its address spelt anew each time: one pool, one
// connection.
TEST(ClusterFakeNodeTest, RedirectionsToOneNodeSpeltAnew) {
  std::atomic<int> redirects{0};
  FakeNode* self = nullptr;
  FakeNode node([&](const Args& args) -> std::string {
    const std::string port = std::to_string(self->Port());
    if (args[0] == "CLUSTER") {
      return FakeNode::Array(
          {FakeNode::SlotRange(0, kClusterSlots - 1, {{"127.0.0.1", self->Port()}})});
    }
    const int n = redirects.fetch_add(1);
    static const std::string kForms[] = {"127.1", "0x7f.0.0.1", "2130706433", "[127.0.0.1]",
                                         "0177.0.0.1"};
    const std::string host =
        n % 2 == 0 ? kForms[n / 2 % 5] : std::string("127.0.0.").append(n / 2, '0').append("1");
    return movedReply(args, host + ":" + std::string(n % 3, '0') + port);
  });
  self = &node;
  Cluster cluster(fakeOptions(node, milliseconds(5000)));
  constexpr int kCommands = 50;
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_THAT(cluster.SAdd(std::string(1, 'k').append(std::to_string(i)), "m").Err().Message(),
                StartsWith("redis cluster: too many redirections (16)"));
  }
  EXPECT_EQ(redirects.load(), kCommands * (Cluster::kMaxRedirects + 1));
  EXPECT_EQ(cluster.Counts().Moved, kCommands * Cluster::kMaxRedirects);
  EXPECT_LE(node.Accepted(), 2);  // the map's connection, and the pool's
  EXPECT_LE(cluster.Stats().Open, 1);
}

// Nodes that each send every command on to the next of more nodes than the client keeps pools
// for: the pools of nodes only redirections named are capped, the least recently used closed.
TEST(ClusterFakeNodeTest, RedirectionsToEverNewNodes) {
  constexpr int kNodes = static_cast<int>(Cluster::kMaxLearntNodes) + 16;
  std::vector<std::unique_ptr<FakeNode>> ring(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    ring[i] = std::make_unique<FakeNode>([&, i](const Args& args) -> std::string {
      if (args[0] == "CLUSTER") {
        return FakeNode::Array(
            {FakeNode::SlotRange(0, kClusterSlots - 1, {{"127.0.0.1", ring[i]->Port()}})});
      }
      return movedReply(args, ring[(i + 1) % kNodes]->Addr());
    });
  }
  Cluster cluster(fakeOptions(*ring[0], milliseconds(5000)));
  // Each command goes round a stretch of the ring, and the next starts where it stopped.
  for (int i = 0; i < 2 * kNodes / Cluster::kMaxRedirects; ++i) {
    EXPECT_THAT(cluster.SAdd("k", "m").Err().Message(),
                StartsWith("redis cluster: too many redirections (16)"));
  }
  int visited = 0;
  for (const auto& n : ring) {
    visited += n->Accepted() > 0;
  }
  EXPECT_EQ(visited, kNodes);
  const std::int64_t most = 1 + static_cast<std::int64_t>(Cluster::kMaxLearntNodes);
  EXPECT_LE(cluster.Stats().Open, most);
  const auto open = [&] {
    int sum = 0;
    for (const auto& n : ring) {
      sum += n->Open();
    }
    return sum;
  };
  EXPECT_TRUE(testing::WaitUntil([&] { return open() <= most; }, std::chrono::seconds(10)))
      << open() << " connections open";
}

}  // namespace
}  // namespace pkg::redis
