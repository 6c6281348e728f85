// Test helpers for the local Redis Cluster of scripts/test-services: its nodes from the
// environment, what each node says about the cluster, and the operator's moves a test needs:
// migrating a slot by hand, killing a master and starting it again. And a fake cluster node for
// tests about nodes that misbehave.
#pragma once

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "pkg/redis/redis.h"
#include "pkg/redis/testing/server.h"

namespace pkg::redis::testing {

// Sets `nodes` (a std::vector<std::string> of "host:port") from TEST_REDIS_CLUSTER_NODES; without
// it the test is skipped, or fails when CI is set.
#define REQUIRE_TEST_REDIS_CLUSTER(nodes)                                       \
  do {                                                                          \
    const char* env = nullptr;                                                  \
    REQUIRE_TEST_SERVICE_ENV("TEST_REDIS_CLUSTER_NODES", "start-cluster", env); \
    std::istringstream words(env);                                              \
    (nodes).clear();                                                            \
    for (std::string word; words >> word;) {                                    \
      (nodes).push_back(word);                                                  \
    }                                                                           \
  } while (0)

// One line of CLUSTER NODES.
struct NodeView {
  std::string Id;
  std::string Addr;  // host:port, without the bus port
  bool Master = false;
  bool Failed = false;                     // flagged fail or fail? by the node asked
  std::string MasterId;                    // of a replica
  std::vector<std::pair<int, int>> Slots;  // ranges owned by a master
};

// Admin connections to every node of the test cluster, independent of the client under test.
class TestCluster {
 public:
  explicit TestCluster(std::vector<std::string> nodes) : nodes_(std::move(nodes)) {
    for (const std::string& addr : nodes_) {
      Options o;
      o.Addr = addr;
      o.PoolSize = 2;
      o.DialTimeout = std::chrono::milliseconds(1000);
      admin_.emplace(addr, std::make_unique<Redis>(o));
    }
  }

  const std::vector<std::string>& All() const { return nodes_; }
  Redis& At(const std::string& addr) { return *admin_.at(addr); }

  // The cluster as the first node that answers sees it.
  std::vector<NodeView> View() {
    for (const std::string& addr : nodes_) {
      auto text = At(addr).Do({"CLUSTER", "NODES"});
      if (text.Ok()) {
        return parse(text->Str);
      }
    }
    return {};
  }

  std::vector<NodeView> Masters() {
    std::vector<NodeView> out;
    for (NodeView& n : View()) {
      if (n.Master && !n.Failed && !n.Slots.empty()) {
        out.push_back(std::move(n));
      }
    }
    return out;
  }

  std::string OwnerOf(int slot) {
    for (const NodeView& m : Masters()) {
      for (const auto& [from, to] : m.Slots) {
        if (slot >= from && slot <= to) {
          return m.Addr;
        }
      }
    }
    return {};
  }

  std::string IdOf(const std::string& addr) {
    auto id = At(addr).Do({"CLUSTER", "MYID"});
    return id.Ok() ? id->Str : std::string();
  }

  // Keys of one node matching the pattern.
  std::vector<std::string> KeysAt(const std::string& addr, const std::string& pattern) {
    auto keys = At(addr).Keys(pattern);
    return keys.Ok() ? *keys : std::vector<std::string>{};
  }

  // Every node answers with the whole slot map served, none sees a failed node, three masters
  // have a replica each and every replica is in sync: the state a test may start from.
  ::testing::AssertionResult WaitHealthy(std::chrono::seconds limit) {
    std::string why;
    const auto healthy = [&] {
      why = unhealthy();
      return why.empty();
    };
    if (WaitUntil(healthy, limit, std::chrono::milliseconds(100))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the test cluster is not healthy: " << why;
  }

  // Waits until every other node sees `victim` failed and the whole slot map served by masters
  // that work: its replica has taken over.
  ::testing::AssertionResult WaitFailedOver(const std::string& victim, std::chrono::seconds limit) {
    if (WaitUntil([&] { return failedOver(victim); }, limit, std::chrono::milliseconds(50))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no replica took over from " << victim << " in time";
  }

  // The two halves of a slot migration, as an operator's resharding tool runs them.
  ::testing::AssertionResult BeginMigration(int slot, const std::string& from,
                                            const std::string& to) {
    const std::string s = std::to_string(slot);
    if (auto r = At(to).Do({"CLUSTER", "SETSLOT", s, "IMPORTING", IdOf(from)}); !r.Ok()) {
      return ::testing::AssertionFailure() << "IMPORTING: " << r.Err().Message();
    }
    if (auto r = At(from).Do({"CLUSTER", "SETSLOT", s, "MIGRATING", IdOf(to)}); !r.Ok()) {
      return ::testing::AssertionFailure() << "MIGRATING: " << r.Err().Message();
    }
    return ::testing::AssertionSuccess();
  }
  // Moves up to `most` keys of the slot that are still on `from`; gives how many it moved.
  int MigrateKeys(int slot, const std::string& from, const std::string& to, int most = 1000) {
    auto keys =
        At(from).Do({"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), std::to_string(most)});
    if (!keys.Ok() || keys->Elements.empty()) {
      return 0;
    }
    const std::size_t colon = to.rfind(':');
    std::vector<std::string> args = {
        "MIGRATE", to.substr(0, colon), to.substr(colon + 1), "", "0", "5000", "KEYS"};
    for (const Reply& key : keys->Elements) {
      args.push_back(key.Str);
    }
    std::vector<std::string_view> views(args.begin(), args.end());
    auto r = At(from).Do(std::span<const std::string_view>(views));
    EXPECT_TRUE(r.Ok()) << "MIGRATE: " << r.Err().Message();
    return r.Ok() ? static_cast<int>(keys->Elements.size()) : 0;
  }
  // Gives the slot to `to` on every master (the new owner first, as the tools do).
  ::testing::AssertionResult FinishMigration(int slot, const std::string& to) {
    const std::string id = IdOf(to);
    std::vector<std::string> order = {to};
    for (const NodeView& m : Masters()) {
      if (m.Addr != to) {
        order.push_back(m.Addr);
      }
    }
    for (const std::string& addr : order) {
      auto r = At(addr).Do({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", id});
      if (!r.Ok()) {
        return ::testing::AssertionFailure()
               << "SETSLOT NODE on " << addr << ": " << r.Err().Message();
      }
    }
    return ::testing::AssertionSuccess();
  }
  // The whole move, keys and all.
  ::testing::AssertionResult MoveSlot(int slot, const std::string& to) {
    const std::string from = OwnerOf(slot);
    if (from.empty()) {
      return ::testing::AssertionFailure() << "slot " << slot << " has no owner";
    }
    if (from == to) {
      return ::testing::AssertionSuccess();
    }
    if (auto r = BeginMigration(slot, from, to); !r) {
      return r;
    }
    while (MigrateKeys(slot, from, to) > 0) {
    }
    return FinishMigration(slot, to);
  }
  // Ends any half-done migration of the slot and gives it, with its keys, to `owner`.
  ::testing::AssertionResult RestoreSlot(int slot, const std::string& owner) {
    for (const NodeView& m : Masters()) {
      (void)At(m.Addr).Do({"CLUSTER", "SETSLOT", std::to_string(slot), "STABLE"});
    }
    return MoveSlot(slot, owner);
  }

  // Through scripts/test-services, which started the nodes.
  ::testing::AssertionResult Kill(const std::string& addr) {
    return ctl("kill-cluster-node", addr);
  }
  ::testing::AssertionResult Start(const std::string& addr) {
    return ctl("start-cluster-node", addr);
  }

 private:
  static std::vector<NodeView> parse(const std::string& text) {
    std::vector<NodeView> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      NodeView n;
      std::string addr, flags, ping, pong, epoch, link;
      if (!(words >> n.Id >> addr >> flags >> n.MasterId >> ping >> pong >> epoch >> link)) {
        continue;
      }
      n.Addr = addr.substr(0, addr.find('@'));
      std::istringstream flagWords(flags);
      for (std::string flag; std::getline(flagWords, flag, ',');) {
        n.Master = n.Master || flag == "master";
        n.Failed = n.Failed || flag == "fail" || flag == "fail?";
      }
      for (std::string range; words >> range;) {
        if (range.front() == '[') {
          continue;  // a migration in progress, not an owned slot
        }
        const std::size_t dash = range.find('-');
        const int from = std::stoi(range.substr(0, dash));
        const int to = dash == std::string::npos ? from : std::stoi(range.substr(dash + 1));
        n.Slots.emplace_back(from, to);
      }
      out.push_back(std::move(n));
    }
    return out;
  }

  std::string unhealthy() {
    int masters = 0, replicas = 0;
    for (const std::string& addr : nodes_) {
      auto info = At(addr).Do({"CLUSTER", "INFO"});
      if (!info.Ok()) {
        return addr + " does not answer: " + info.Err().Message();
      }
      if (info->Str.find("cluster_state:ok") == std::string::npos ||
          info->Str.find("cluster_slots_ok:16384") == std::string::npos) {
        return addr + " does not see the slot map served";
      }
      auto nodes = At(addr).Do({"CLUSTER", "NODES"});
      if (!nodes.Ok()) {
        return addr + ": " + nodes.Err().Message();
      }
      for (const NodeView& n : parse(nodes->Str)) {
        if (n.Failed) {
          return addr + " sees " + n.Addr + " failed";
        }
      }
      auto repl = At(addr).Do({"INFO", "replication"});
      if (!repl.Ok()) {
        return addr + ": " + repl.Err().Message();
      }
      if (repl->Str.find("role:slave") != std::string::npos) {
        if (repl->Str.find("master_link_status:up") == std::string::npos) {
          return addr + " is a replica out of sync";
        }
        ++replicas;
      } else {
        ++masters;
      }
    }
    if (masters != 3 || replicas != 3) {
      return std::to_string(masters) + " masters and " + std::to_string(replicas) + " replicas";
    }
    return {};
  }

  bool failedOver(const std::string& victim) {
    for (const std::string& addr : nodes_) {
      if (addr == victim) {
        continue;
      }
      auto info = At(addr).Do({"CLUSTER", "INFO"});
      auto nodes = At(addr).Do({"CLUSTER", "NODES"});
      if (!info.Ok() || !nodes.Ok() || info->Str.find("cluster_state:ok") == std::string::npos) {
        return false;
      }
      int served = 0;
      for (const NodeView& n : parse(nodes->Str)) {
        if (n.Addr == victim && !n.Failed) {
          return false;
        }
        if (n.Master && !n.Failed) {
          for (const auto& [from, to] : n.Slots) {
            served += to - from + 1;
          }
        }
      }
      if (served != 16384) {
        return false;
      }
    }
    return true;
  }

  ::testing::AssertionResult ctl(const std::string& verb, const std::string& addr) {
    const char* script = std::getenv("TEST_SERVICES_CTL");
    if (script == nullptr || *script == '\0') {
      return ::testing::AssertionFailure() << "TEST_SERVICES_CTL is not set";
    }
    const std::string command = std::string(script) + " " + verb + " " + addr;
    if (std::system(command.c_str()) != 0) {
      return ::testing::AssertionFailure() << command << " failed";
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<std::string> nodes_;
  std::map<std::string, std::unique_ptr<Redis>> admin_;
};

// A node that answers each command a client sends (an array of bulk strings) with the protocol
// bytes `answer` gives for its arguments, on every connection at once; an empty answer leaves the
// command unanswered, as a hung node would. It counts the connections clients have open to it.
class FakeNode {
 public:
  using Answer = std::function<std::string(const std::vector<std::string>& args)>;

  explicit FakeNode(Answer answer)
      : answer_(std::move(answer)), server_([this](int fd, std::stop_token) { serve(fd); }) {}

  std::string Addr() const { return server_.Addr(); }
  int Port() const { return std::stoi(Addr().substr(Addr().rfind(':') + 1)); }
  int Accepted() const { return server_.Accepted(); }
  int Open() const { return open_.load(); }

  // Reply bytes.
  static std::string Bulk(std::string_view s) {
    return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
  }
  static std::string Integer(long long n) { return ":" + std::to_string(n) + "\r\n"; }
  static std::string Array(const std::vector<std::string>& encoded) {
    std::string out = "*" + std::to_string(encoded.size()) + "\r\n";
    for (const std::string& e : encoded) {
      out += e;
    }
    return out;
  }
  // One entry of a CLUSTER SLOTS reply: the slots from..to and their nodes as host and port, the
  // master first.
  static std::string SlotRange(int from, int to,
                               const std::vector<std::pair<std::string, int>>& nodes) {
    std::vector<std::string> entry = {Integer(from), Integer(to)};
    for (const auto& [host, port] : nodes) {
      entry.push_back(
          Array({Bulk(host), Integer(port), Bulk("id-" + host + std::to_string(port))}));
    }
    return Array(entry);
  }

 private:
  // The first whole command in `in`, taken out of it; none while it is still incomplete.
  static std::optional<std::vector<std::string>> take(std::string& in) {
    std::size_t at = 0;
    const auto number = [&](char kind) -> std::optional<std::size_t> {
      const std::size_t end = in.find("\r\n", at);
      std::size_t n = 0;
      if (at >= in.size() || in[at] != kind || end == std::string::npos ||
          std::from_chars(in.data() + at + 1, in.data() + end, n).ptr != in.data() + end) {
        return std::nullopt;
      }
      at = end + 2;
      return n;
    };
    const std::optional<std::size_t> count = number('*');
    if (!count.has_value()) {
      return std::nullopt;
    }
    std::vector<std::string> args;
    for (std::size_t i = 0; i < *count; ++i) {
      const std::optional<std::size_t> length = number('$');
      if (!length.has_value() || in.size() < at + *length + 2) {
        return std::nullopt;
      }
      args.push_back(in.substr(at, *length));
      at += *length + 2;
    }
    in.erase(0, at);
    return args;
  }

  void serve(int fd) {
    ++open_;
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      in.append(buf, static_cast<std::size_t>(n));
      while (std::optional<std::vector<std::string>> args = take(in)) {
        const std::string reply = answer_(*args);
        if (!reply.empty() && !FakeServer::Send(fd, reply)) {
          break;
        }
      }
    }
    --open_;  // the client closed it (or the node is going away)
  }

  Answer answer_;
  std::atomic<int> open_{0};
  FakeServer server_;  // declared last: serves only while the rest exists
};

}  // namespace pkg::redis::testing
