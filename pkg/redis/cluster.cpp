#include "pkg/redis/cluster.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <numeric>
#include <thread>
#include <unordered_set>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "lib/base/format.h"
#include "pkg/redis/decode.h"
#include "pkg/redis/slot.h"

namespace pkg::redis {

using lib::base::Error;
using lib::base::Result;
using lib::base::Sprintf;

struct SlotMap {
  std::vector<std::string> nodes;  // each node once, the masters first, in the order they came
  std::vector<int> owners;         // the index of each slot's master in nodes, -1 for none
};

namespace {

// Pauses before resending after TRYAGAIN: 1 ms, doubling up to 100 ms, about a second over the
// whole redirection limit; a migration moves a slot's keys in far less.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{100};

// The slot every keyed command of the batch shares; -1 when none has a key.
Result<int> unitSlot(const Pipeline& unit) {
  int slot = -1;
  for (std::size_t i = 0; i < unit.KeyCount(); ++i) {
    const int s = KeySlot(unit.Key(i));
    if (slot >= 0 && s != slot) {
      return Error(Sprintf(
          "redis cluster: the commands of one batch have keys in different slots (%d and %d)", slot,
          s));
    }
    slot = s;
  }
  return slot;
}

std::string hostOf(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

// One node, one pool: an address is kept as host, colon, port (an IPv6 host without brackets, as
// the cluster writes them in its redirections), spelt one way. A numeric host is written as the
// resolver the dial goes through reads it, so "127.00.0.1", "127.1" and "[::1]" name 127.0.0.1 and
// ::1; a name is written in lower case; the port in decimal without leading zeros. None when the
// host is empty or the port is not one.
std::optional<std::string> nodeAddr(std::string_view host, std::string_view port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int number = 0;
  if (host.empty() || port.empty() ||
      std::from_chars(port.data(), port.data() + port.size(), number).ptr !=
          port.data() + port.size() ||
      number <= 0 || number > 65535) {
    return std::nullopt;
  }
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {  // the usual spelling, already the one
    return Sprintf("%s:%d", text, number);
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) == 0) {
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    char numeric[NI_MAXHOST];
    if (::getnameinfo(list->ai_addr, list->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
      return Sprintf("%s:%d", numeric, number);
    }
  }
  std::string name = text;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Sprintf("%s:%d", name, number);
}

std::optional<std::string> nodeAddr(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  return nodeAddr(addr.substr(0, colon), addr.substr(colon + 1));
}

// What a server error reply asks of the client.
struct Redirect {
  enum class Kind { kNone, kMoved, kAsk, kTryAgain, kDown };
  Kind kind = Kind::kNone;
  int slot = -1;
  std::string addr;
  std::string text;  // the server's reply
};

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "MOVED 3999 127.0.0.1:6381", "ASK 3999 :6381" (no host: the replying node's), "TRYAGAIN ...",
// "CLUSTERDOWN ...".
Redirect redirectOf(const std::string& text, std::string_view replierHost) {
  Redirect r;
  r.text = text;
  Redirect::Kind kind = Redirect::Kind::kNone;
  std::string_view rest;
  if (startsWith(text, "MOVED ")) {
    kind = Redirect::Kind::kMoved;
    rest = std::string_view(text).substr(6);
  } else if (startsWith(text, "ASK ")) {
    kind = Redirect::Kind::kAsk;
    rest = std::string_view(text).substr(4);
  } else if (startsWith(text, "TRYAGAIN")) {
    r.kind = Redirect::Kind::kTryAgain;
    return r;
  } else if (startsWith(text, "CLUSTERDOWN")) {
    r.kind = Redirect::Kind::kDown;
    return r;
  } else {
    return r;
  }
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) {
    return r;  // not a redirection this client understands: passed on as an error
  }
  int slot = -1;
  const std::string_view slotText = rest.substr(0, space);
  if (std::from_chars(slotText.data(), slotText.data() + slotText.size(), slot).ec != std::errc() ||
      slot < 0 || slot >= kClusterSlots) {
    return r;
  }
  std::string addr(rest.substr(space + 1));
  if (startsWith(addr, ":")) {
    addr = std::string(replierHost) + addr;
  }
  std::optional<std::string> node = nodeAddr(addr);
  if (!node.has_value()) {
    return r;
  }
  r.kind = kind;
  r.slot = slot;
  r.addr = std::move(*node);
  return r;
}

// The first redirection among a batch's replies: commands queued in a MULTI are refused one by
// one and EXEC then aborts, so any of them may carry it.
Redirect firstRedirect(const std::vector<Result<Reply>>& replies, std::string_view replierHost) {
  for (const Result<Reply>& reply : replies) {
    if (!reply.Ok()) {
      Redirect r = redirectOf(reply.Err().Message(), replierHost);
      if (r.kind != Redirect::Kind::kNone) {
        return r;
      }
    }
  }
  return {};
}

// One node of a CLUSTER SLOTS entry: host, port, id and, since Redis 7, more.
Result<std::string> parseNode(const Reply& node, std::string_view askedHost) {
  if (node.Kind != Reply::Type::kArray || node.Elements.size() < 2 ||
      node.Elements[0].Kind != Reply::Type::kString ||
      node.Elements[1].Kind != Reply::Type::kInteger) {
    return Error("redis cluster: unexpected node in the CLUSTER SLOTS reply");
  }
  std::string_view host = node.Elements[0].Str;
  if (host.empty() || host == "?") {  // the node does not know its own address
    host = askedHost;
  }
  std::optional<std::string> addr = nodeAddr(host, std::to_string(node.Elements[1].Integer));
  if (!addr.has_value()) {
    return Error("redis cluster: unexpected node in the CLUSTER SLOTS reply");
  }
  return std::move(*addr);
}

// Built in one pass over the reply, whatever the number of its ranges and nodes.
Result<SlotMap> parseSlots(const Reply& reply, std::string_view askedHost) {
  if (reply.Kind != Reply::Type::kArray) {
    return Error("redis cluster: unexpected CLUSTER SLOTS reply");
  }
  if (reply.Elements.empty()) {
    return Error("redis cluster: no slot is assigned to a master");
  }
  SlotMap map;
  std::unordered_map<std::string, int> index;  // into map.nodes
  const auto intern = [&](std::string addr) {
    auto [it, added] = index.emplace(std::move(addr), static_cast<int>(map.nodes.size()));
    if (added) {
      map.nodes.push_back(it->first);
    }
    return it->second;
  };
  struct Range {
    int from, to, master;
  };
  std::vector<Range> ranges;
  ranges.reserve(reply.Elements.size());
  std::vector<std::string> replicas;
  for (const Reply& entry : reply.Elements) {
    if (entry.Kind != Reply::Type::kArray || entry.Elements.size() < 3 ||
        entry.Elements[0].Kind != Reply::Type::kInteger ||
        entry.Elements[1].Kind != Reply::Type::kInteger || entry.Elements[0].Integer < 0 ||
        entry.Elements[1].Integer >= kClusterSlots ||
        entry.Elements[0].Integer > entry.Elements[1].Integer) {
      return Error("redis cluster: unexpected slot range in the CLUSTER SLOTS reply");
    }
    for (std::size_t i = 2; i < entry.Elements.size(); ++i) {
      auto addr = parseNode(entry.Elements[i], askedHost);
      if (!addr.Ok()) {
        return addr.Err();
      }
      if (i == 2) {
        ranges.push_back({static_cast<int>(entry.Elements[0].Integer),
                          static_cast<int>(entry.Elements[1].Integer),
                          intern(std::move(addr).Value())});
      } else {
        replicas.push_back(std::move(addr).Value());
      }
    }
  }
  for (std::string& replica : replicas) {
    (void)intern(std::move(replica));
  }
  // Where ranges overlap (no cluster sends such a map) the later one wins, as if each were laid
  // over the ones before. Laid down from the last, every slot is written once: next[s] is the
  // first slot from s on that no range laid down so far holds.
  map.owners.assign(kClusterSlots, -1);
  std::vector<int> next(kClusterSlots + 1);
  std::iota(next.begin(), next.end(), 0);
  const auto unheld = [&](int s) {
    while (next[s] != s) {
      next[s] = next[next[s]];
      s = next[s];
    }
    return s;
  };
  for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
    for (int s = unheld(r->from); s <= r->to; s = unheld(s + 1)) {
      map.owners[s] = r->master;
      next[s] = s + 1;
    }
  }
  return map;
}

Options withAddr(Options options, const std::string& addr) {
  options.Addr = addr;
  return options;
}

}  // namespace

// Every node gets the same settings: the defaults are filled in once (a Redis dials nothing when
// it is made), so Settings() shows what the nodes use.
Cluster::Cluster(Options options) : options_(Redis(std::move(options)).Settings()) {}

Cluster::~Cluster() = default;

PoolStats Cluster::Stats() const {
  std::shared_lock lock(mu_);
  PoolStats sum;
  const auto add = [&](const Redis& pool) {
    const PoolStats s = pool.Stats();
    sum.Open += s.Open;
    sum.Idle += s.Idle;
    sum.Dials += s.Dials;
  };
  for (const auto& [addr, pool] : nodes_) {
    add(*pool);
  }
  for (const auto& [addr, pool] : learnt_) {
    add(*pool);
  }
  return sum;
}

std::shared_ptr<Redis> Cluster::poolLocked(const std::string& addr) {
  if (auto it = nodes_.find(addr); it != nodes_.end()) {
    return it->second;
  }
  auto it = std::find_if(learnt_.begin(), learnt_.end(),
                         [&](const auto& entry) { return entry.first == addr; });
  if (it != learnt_.end()) {
    std::rotate(it, it + 1, learnt_.end());  // the most recently used last
    return learnt_.back().second;
  }
  if (learnt_.size() >= kMaxLearntNodes) {
    // The least recently used goes: its idle connections close once no command holds it, and the
    // slots a redirection gave it go to any master, which redirects again if it must.
    const std::shared_ptr<Redis> gone = std::move(learnt_.front().second);
    learnt_.erase(learnt_.begin());
    std::replace(slots_.begin(), slots_.end(), gone, std::shared_ptr<Redis>());
  }
  learnt_.emplace_back(addr, std::make_shared<Redis>(withAddr(options_, addr)));
  return learnt_.back().second;
}

std::shared_ptr<Redis> Cluster::Node(const std::string& addr) {
  const std::string node = nodeAddr(addr).value_or(addr);
  {
    std::shared_lock lock(mu_);
    if (auto it = nodes_.find(node); it != nodes_.end()) {
      return it->second;
    }
  }
  std::unique_lock lock(mu_);
  return poolLocked(node);
}

Result<Reply> Cluster::askSlots(const std::string& addr, std::chrono::milliseconds left) const {
  // A client of its own, with time-outs cut to what is left: one connection, closed after.
  Options o = withAddr(options_, addr);
  o.PoolSize = 1;
  o.DialTimeout = std::min(o.DialTimeout, left);
  o.WriteTimeout = std::min(o.WriteTimeout, left);
  o.ReadTimeout = std::min(o.ReadTimeout, left);
  Redis node(std::move(o));
  return node.Do({"CLUSTER", "SLOTS"});
}

Error Cluster::load(const std::string& failed) {
  std::vector<std::string> candidates;
  {
    std::shared_lock lock(mu_);
    candidates = known_;
  }
  const std::string seed = nodeAddr(options_.Addr).value_or(options_.Addr);
  if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
    candidates.push_back(seed);
  }
  // The node that just failed is asked last: it is most likely down.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const std::string& addr) { return addr != failed; });
  const auto budget = options_.DialTimeout + options_.WriteTimeout + options_.ReadTimeout;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  Error last;
  std::size_t asked = 0;
  for (const std::string& addr : candidates) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      last = Error(lib::base::ErrorKind::kTimeout,
                   Sprintf("%d ms spent, %d of %d nodes asked, the last: %s", budget.count(), asked,
                           candidates.size(), last.Message()));
      break;
    }
    ++asked;
    auto reply = askSlots(addr, left);
    if (!reply.Ok()) {
      last = reply.Err();
      continue;
    }
    auto map = parseSlots(*reply, hostOf(addr));
    if (!map.Ok()) {
      last = map.Err().Wrap("from " + addr);
      continue;
    }
    install(std::move(map).Value());
    attempts_.fetch_add(1, std::memory_order_release);
    return {};
  }
  attempts_.fetch_add(1, std::memory_order_release);
  return last.Wrap("redis cluster: no node gave the slot map");
}

void Cluster::install(SlotMap map) {
  // Built outside the lock, reusing the pools the client has: the lock only swaps them in.
  std::unordered_map<std::string, std::shared_ptr<Redis>> have;
  {
    std::shared_lock lock(mu_);
    have = nodes_;
    for (const auto& [addr, pool] : learnt_) {
      have.emplace(addr, pool);
    }
  }
  std::vector<std::shared_ptr<Redis>> pools(map.nodes.size());
  std::vector<std::shared_ptr<Redis>> slots(kClusterSlots);
  std::unordered_map<std::string, std::shared_ptr<Redis>> nodes;
  for (int s = 0; s < kClusterSlots; ++s) {
    const int owner = map.owners[s];
    if (owner < 0) {
      continue;
    }
    std::shared_ptr<Redis>& pool = pools[owner];
    if (pool == nullptr) {
      const std::string& addr = map.nodes[owner];
      if (auto it = have.find(addr); it != have.end()) {
        pool = it->second;
      } else {
        pool = std::make_shared<Redis>(withAddr(options_, addr));
      }
      nodes.emplace(addr, pool);
    }
    slots[s] = pool;
  }
  std::vector<std::pair<std::string, std::shared_ptr<Redis>>> learnt;
  {
    std::unique_lock lock(mu_);
    slots_.swap(slots);
    nodes_.swap(nodes);
    known_.swap(map.nodes);
    learnt_.swap(learnt);
  }
  loads_.fetch_add(1, std::memory_order_release);
  // The replaced pools that no command holds close their connections here, outside the lock.
}

Error Cluster::Reload() {
  std::lock_guard lock(refreshMu_);
  return load("");
}

void Cluster::reloadAfter(std::int64_t seen, const std::string& failed) {
  std::lock_guard lock(refreshMu_);
  if (attempts_.load(std::memory_order_acquire) != seen) {
    // Another command loaded the map, or tried to, while this one waited: a node that is down or
    // hung would otherwise cost every waiting command a load of its own, one after the other.
    return;
  }
  (void)load(failed);  // on failure the old map stays, and the command reports its own error
}

std::shared_ptr<Redis> Cluster::ownerOf(int slot) {
  std::shared_lock lock(mu_);
  if (slots_.empty()) {
    return nullptr;
  }
  if (slot >= 0 && slots_[slot] != nullptr) {
    return slots_[slot];
  }
  // No key, or a slot the map leaves uncovered: any master answers, redirecting if it must.
  for (const auto& owner : slots_) {
    if (owner != nullptr) {
      return owner;
    }
  }
  return nullptr;
}

Error Cluster::loaded() {
  if (loads_.load(std::memory_order_acquire) != 0) {
    return {};
  }
  std::lock_guard lock(refreshMu_);
  return loads_.load(std::memory_order_acquire) != 0 ? Error() : load("");
}

Result<Cluster::Replies> Cluster::send(int slot, const Pipeline& unit) {
  if (Error err = loaded(); !err.Ok()) {
    return err;
  }
  std::shared_ptr<Redis> node = ownerOf(slot);
  std::optional<Pipeline> asking;  // ASKING and the batch, made on the first ASK
  bool ask = false;
  for (int attempt = 0;; ++attempt) {
    if (node == nullptr) {
      return Error(lib::base::ErrorKind::kConnection,
                   Sprintf("redis cluster: no master serves slot %d", slot));
    }
    const std::int64_t seen = attempts_.load(std::memory_order_acquire);
    auto sent = node->Exec(ask ? *asking : unit);
    const std::string addr = node->Settings().Addr;
    if (!sent.Ok()) {
      // The node may be gone. If the cluster has failed over, the reloaded map names the
      // slot's new master; otherwise the connection's error stands.
      if (ask || attempt >= kMaxRedirects) {
        return sent.Err();
      }
      reloadAfter(seen, addr);
      std::shared_ptr<Redis> next = ownerOf(slot);
      if (next == nullptr || next->Settings().Addr == addr) {
        return sent.Err();
      }
      node = std::move(next);
      continue;
    }
    Replies replies = std::move(sent).Value();
    if (ask && !replies.empty()) {
      replies.erase(replies.begin());  // ASKING's own +OK
    }
    ask = false;
    Redirect r = firstRedirect(replies, hostOf(addr));
    if (r.kind == Redirect::Kind::kNone) {
      return replies;
    }
    if (r.kind == Redirect::Kind::kDown) {
      reloadAfter(seen, "");
      return Error(lib::base::ErrorKind::kConnection, r.text);
    }
    if (attempt >= kMaxRedirects) {
      return Error(Sprintf("redis cluster: too many redirections (%d) for slot %d, the last: %s",
                           kMaxRedirects, slot, r.text));
    }
    switch (r.kind) {
      case Redirect::Kind::kMoved: {
        moved_.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock lock(mu_);
        node = poolLocked(r.addr);
        if (!slots_.empty()) {
          slots_[r.slot] = node;
        }
        break;
      }
      case Redirect::Kind::kAsk:
        ask_.fetch_add(1, std::memory_order_relaxed);
        node = Node(r.addr);
        if (!asking.has_value()) {
          asking.emplace();
          asking->Add({"ASKING"}).Append(unit);
        }
        ask = true;
        break;
      default: {  // TRYAGAIN: the same node, after a pause
        tryAgain_.fetch_add(1, std::memory_order_relaxed);
        const auto pause = std::min<std::chrono::milliseconds>(
            kFirstPause * (std::int64_t{1} << std::min(attempt, 20)), kLongestPause);
        std::this_thread::sleep_for(pause);
        break;
      }
    }
  }
}

Result<Cluster::Replies> Cluster::Exec(const Pipeline& pipeline) {
  auto slot = unitSlot(pipeline);
  if (!slot.Ok()) {
    return slot.Err();
  }
  return send(*slot, pipeline);
}

Result<Reply> Cluster::Do(std::span<const std::string_view> args) {
  if (args.empty()) {
    return Error(std::string(kEmptyCommand));
  }
  Pipeline one;
  one.Add(args);
  auto replies = Exec(one);
  if (!replies.Ok()) {
    return replies.Err();
  }
  if (replies->size() != 1) {
    return Error("redis cluster: " + std::to_string(replies->size()) + " replies to one command");
  }
  return std::move(replies->front());
}

Error Cluster::Ping() {
  if (Error err = loaded(); !err.Ok()) {
    return err;
  }
  for (const std::string& addr : Masters()) {
    if (Error err = Node(addr)->Ping(); !err.Ok()) {
      return err.Wrap("redis cluster node " + addr);
    }
  }
  return {};
}

Result<bool> Cluster::SIsMember(std::string_view key, std::string_view member) {
  return OneOf(Do({"SISMEMBER", key, member}), "SISMEMBER");
}

Result<std::int64_t> Cluster::SAdd(std::string_view key, std::string_view member) {
  return IntegerOf(Do({"SADD", key, member}), "SADD");
}

Result<std::int64_t> Cluster::ZAdd(std::string_view key, double score, std::string_view member) {
  const std::string text = FormatScore(score);
  return IntegerOf(Do({"ZADD", key, text, member}), "ZADD");
}

Result<bool> Cluster::Expire(std::string_view key, std::chrono::seconds ttl) {
  const std::string seconds = std::to_string(ttl.count());
  return OneOf(Do({"EXPIRE", key, seconds}), "EXPIRE");
}

Result<std::int64_t> Cluster::TTL(std::string_view key) {
  return IntegerOf(Do({"TTL", key}), "TTL");
}

Result<std::int64_t> Cluster::Del(std::string_view key) {
  return IntegerOf(Do({"DEL", key}), "DEL");
}

Result<std::vector<std::pair<std::string, double>>> Cluster::ZRangeWithScores(std::string_view key,
                                                                              std::int64_t start,
                                                                              std::int64_t stop) {
  const std::string from = std::to_string(start);
  const std::string to = std::to_string(stop);
  return ScoresOf(Do({"ZRANGE", key, from, to, "WITHSCORES"}), "ZRANGE");
}

Result<std::vector<std::string>> Cluster::Keys(std::string_view pattern) {
  if (Error err = loaded(); !err.Ok()) {
    return err;
  }
  std::vector<std::string> all;
  for (const std::string& addr : Masters()) {
    auto keys = Node(addr)->Keys(pattern);
    if (!keys.Ok()) {
      return keys.Err().Wrap("redis cluster node " + addr);
    }
    all.insert(all.end(), std::make_move_iterator(keys->begin()),
               std::make_move_iterator(keys->end()));
  }
  return all;
}

std::vector<std::string> Cluster::Masters() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& owner : slots_) {
    if (owner != nullptr && seen.insert(owner->Settings().Addr).second) {
      out.push_back(owner->Settings().Addr);
    }
  }
  return out;
}

std::string Cluster::MasterOf(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (slots_.empty()) {
    return {};
  }
  const auto& owner = slots_[KeySlot(key)];
  return owner == nullptr ? std::string() : owner->Settings().Addr;
}

ClusterCounts Cluster::Counts() const {
  return {moved_.load(std::memory_order_relaxed), ask_.load(std::memory_order_relaxed),
          tryAgain_.load(std::memory_order_relaxed), loads_.load(std::memory_order_relaxed)};
}

}  // namespace pkg::redis
