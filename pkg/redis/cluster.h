// Redis Cluster client: routes every command to the master that holds its key's hash slot, over
// one pool (a Redis of the configured size, password and time-outs) per node, and follows the
// cluster's redirections.
//
// The slot map is loaded from any reachable node (CLUSTER SLOTS) on first use. A MOVED reply
// moves that one slot in the map and sends the command to the named node; an ASK reply sends it
// there once, after ASKING on the same connection, leaving the map alone (the slot is being
// migrated); TRYAGAIN (keys of one slot split by a migration) is retried after a short, growing
// pause. All of these count against one limit per command, past which the command fails. When a
// node cannot be reached, the map is loaded again and the command goes to the slot's new master
// if the cluster has failed over to another one; otherwise it fails with the connection's error.
// CLUSTERDOWN fails the command with the server's text, as an error of kind kConnection (as is a
// slot that no master serves), and reloads the map; a load that spends its time is kTimeout.
//
// A load asks the nodes of the last map in turn (the masters first), each at most once, on a
// connection of its own, and gives up once a dial, a write and a read time-out have passed in all:
// hung nodes cost one bounded wait, not one per mention. Commands that fail while a load runs take
// its outcome rather than loading again. Addresses are spelt one way whatever the cluster writes
// (numeric hosts as the dial reads them, names in lower case, ports in decimal), so one node has
// one pool; the map's masters have a pool each, and nodes learnt only from redirections at most
// kMaxLearntNodes, the least recently used closed first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "pkg/redis/commands.h"
#include "pkg/redis/redis.h"

namespace pkg::redis {

struct SlotMap;  // a CLUSTER SLOTS reply as the client uses it

// Redirections followed (or given up on) and slot-map loads, since the client was made.
struct ClusterCounts {
  std::int64_t Moved = 0;
  std::int64_t Ask = 0;
  std::int64_t TryAgain = 0;
  std::int64_t Loads = 0;  // complete slot maps installed
};

class Cluster final : public Commands {
 public:
  // Redirections, retries after a failover and TRYAGAIN pauses that one command may take.
  static constexpr int kMaxRedirects = 16;
  // Pools of nodes outside the slot map (learnt from MOVED, ASK or Node) kept at once.
  static constexpr std::size_t kMaxLearntNodes = 64;

  // Options.Addr is the first node asked for the slot map; Options.DB must be 0. Dials nothing.
  explicit Cluster(Options options);
  ~Cluster() override;

  const Options& Settings() const override { return options_; }
  PoolStats Stats() const override;

  lib::base::Error Ping() override;
  lib::base::Result<bool> SIsMember(std::string_view key, std::string_view member) override;
  lib::base::Result<std::int64_t> SAdd(std::string_view key, std::string_view member) override;
  lib::base::Result<std::int64_t> ZAdd(std::string_view key, double score,
                                       std::string_view member) override;
  lib::base::Result<bool> Expire(std::string_view key, std::chrono::seconds ttl) override;
  lib::base::Result<std::int64_t> TTL(std::string_view key) override;
  lib::base::Result<std::int64_t> Del(std::string_view key) override;
  lib::base::Result<std::vector<std::pair<std::string, double>>> ZRangeWithScores(
      std::string_view key, std::int64_t start, std::int64_t stop) override;
  lib::base::Result<std::vector<std::string>> Keys(std::string_view pattern) override;
  // The key is the first argument, except for EVAL and its kind (the first of the keys they
  // name) and for commands without keys (PING, INFO, CLUSTER, MULTI, EXEC...), which go to any
  // master.
  using Commands::Do;
  lib::base::Result<Reply> Do(std::span<const std::string_view> args) override;
  lib::base::Result<std::vector<lib::base::Result<Reply>>> Exec(const Pipeline& pipeline) override;

  // Loads the slot map again from the first node that gives it.
  lib::base::Error Reload();
  // The masters of the slot map, in the order of their first slot.
  std::vector<std::string> Masters() const;
  // The master the client sends the key's commands to now; empty when no map is loaded.
  std::string MasterOf(std::string_view key) const;
  // The pool of one node, made on first use: for what concerns one node (INFO, DBSIZE, FLUSHALL).
  // A node outside the map counts among the learnt ones.
  std::shared_ptr<Redis> Node(const std::string& addr);
  ClusterCounts Counts() const;

 private:
  using Replies = std::vector<lib::base::Result<Reply>>;

  lib::base::Error loaded();  // loads the first map, once

  // Sends the commands to the master of `slot` (any master when slot is negative), following
  // redirections as a unit.
  lib::base::Result<Replies> send(int slot, const Pipeline& unit);
  // The master of the slot; any master for a negative or uncovered slot; null without a map.
  std::shared_ptr<Redis> ownerOf(int slot);
  // The pool of a node address (spelt as nodeAddr spells it); mu_ held exclusively.
  std::shared_ptr<Redis> poolLocked(const std::string& addr);
  // Loads the map unless another thread tried to since `seen` (an attempts_ count); `failed` is
  // asked last.
  void reloadAfter(std::int64_t seen, const std::string& failed);
  lib::base::Error load(const std::string& failed);  // refreshMu_ held
  lib::base::Result<Reply> askSlots(const std::string& addr, std::chrono::milliseconds left) const;
  void install(SlotMap map);  // refreshMu_ held

  Options options_;

  // Lock order: refreshMu_, then mu_.
  std::mutex refreshMu_;  // one map load at a time
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Redis>> slots_;  // guarded by mu_; empty until the first load
  // Guarded by mu_: the pools of the map's masters, by address.
  std::unordered_map<std::string, std::shared_ptr<Redis>> nodes_;
  // Guarded by mu_: pools of other nodes, the most recently used last; kMaxLearntNodes at most.
  std::vector<std::pair<std::string, std::shared_ptr<Redis>>> learnt_;
  // Guarded by mu_: every node of the last map once, the masters first.
  std::vector<std::string> known_;

  std::atomic<std::int64_t> moved_{0};
  std::atomic<std::int64_t> ask_{0};
  std::atomic<std::int64_t> tryAgain_{0};
  std::atomic<std::int64_t> loads_{0};
  std::atomic<std::int64_t> attempts_{0};  // loads ended, failed ones included
};

}  // namespace pkg::redis
