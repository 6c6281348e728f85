#include "pkg/redis/cluster.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "lib/base/format.h"
#include "pkg/redis/slot.h"

namespace pkg::redis {

using lib::base::Error;
using lib::base::Result;
using lib::base::Sprintf;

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

// Node addresses are kept as host, colon, port (an IPv6 host without brackets, as the cluster
// writes them in its redirections), so one node has one pool.
std::string nodeAddr(std::string_view host, std::int64_t port) {
  return Sprintf("%s:%d", host, port);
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
  r.kind = kind;
  r.slot = slot;
  r.addr = std::move(addr);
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

struct SlotRange {
  int from = 0;
  int to = 0;
  std::string master;
  std::vector<std::string> replicas;
};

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
  return nodeAddr(host, node.Elements[1].Integer);
}

Result<std::vector<SlotRange>> parseSlots(const Reply& reply, std::string_view askedHost) {
  if (reply.Kind != Reply::Type::kArray) {
    return Error("redis cluster: unexpected CLUSTER SLOTS reply");
  }
  std::vector<SlotRange> ranges;
  for (const Reply& entry : reply.Elements) {
    if (entry.Kind != Reply::Type::kArray || entry.Elements.size() < 3 ||
        entry.Elements[0].Kind != Reply::Type::kInteger ||
        entry.Elements[1].Kind != Reply::Type::kInteger || entry.Elements[0].Integer < 0 ||
        entry.Elements[1].Integer >= kClusterSlots ||
        entry.Elements[0].Integer > entry.Elements[1].Integer) {
      return Error("redis cluster: unexpected slot range in the CLUSTER SLOTS reply");
    }
    SlotRange range;
    range.from = static_cast<int>(entry.Elements[0].Integer);
    range.to = static_cast<int>(entry.Elements[1].Integer);
    for (std::size_t i = 2; i < entry.Elements.size(); ++i) {
      auto addr = parseNode(entry.Elements[i], askedHost);
      if (!addr.Ok()) {
        return addr.Err();
      }
      if (i == 2) {
        range.master = std::move(addr).Value();
      } else {
        range.replicas.push_back(std::move(addr).Value());
      }
    }
    ranges.push_back(std::move(range));
  }
  if (ranges.empty()) {
    return Error("redis cluster: no slot is assigned to a master");
  }
  return ranges;
}

Error unexpected(std::string_view command) {
  return Error("redis: unexpected reply type to " + std::string(command));
}

Result<std::int64_t> integerOf(const Result<Reply>& r, std::string_view command) {
  if (!r.Ok()) {
    return r.Err();
  }
  if (r->Kind != Reply::Type::kInteger) {
    return unexpected(command);
  }
  return r->Integer;
}

Result<std::vector<std::string>> stringsOf(const Result<Reply>& r, std::string_view command) {
  if (!r.Ok()) {
    return r.Err();
  }
  if (r->Kind != Reply::Type::kArray) {
    return unexpected(command);
  }
  std::vector<std::string> out;
  out.reserve(r->Elements.size());
  for (const Reply& e : r->Elements) {
    if (e.Kind != Reply::Type::kString) {
      return unexpected(command);
    }
    out.push_back(e.Str);
  }
  return out;
}

}  // namespace

// Every node gets the same settings: the defaults are filled in once (a Redis dials nothing when
// it is made), so Settings() shows what the nodes use.
Cluster::Cluster(Options options) : options_(Redis(std::move(options)).Settings()) {}

Cluster::~Cluster() = default;

PoolStats Cluster::Stats() const {
  std::shared_lock lock(mu_);
  PoolStats sum;
  for (const auto& [addr, pool] : nodes_) {
    const PoolStats s = pool->Stats();
    sum.Open += s.Open;
    sum.Idle += s.Idle;
    sum.Dials += s.Dials;
  }
  return sum;
}

std::shared_ptr<Redis> Cluster::poolLocked(const std::string& addr) {
  auto it = nodes_.find(addr);
  if (it != nodes_.end()) {
    return it->second;
  }
  Options o = options_;
  o.Addr = addr;
  auto pool = std::make_shared<Redis>(std::move(o));
  nodes_.emplace(addr, pool);
  return pool;
}

std::shared_ptr<Redis> Cluster::Node(const std::string& addr) {
  {
    std::shared_lock lock(mu_);
    if (auto it = nodes_.find(addr); it != nodes_.end()) {
      return it->second;
    }
  }
  std::unique_lock lock(mu_);
  return poolLocked(addr);
}

Error Cluster::load(const std::string& failed) {
  std::vector<std::string> candidates;
  {
    std::shared_lock lock(mu_);
    candidates = known_;
  }
  if (std::find(candidates.begin(), candidates.end(), options_.Addr) == candidates.end()) {
    candidates.push_back(options_.Addr);
  }
  // The node that just failed is asked last: it is most likely down.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const std::string& addr) { return addr != failed; });
  Error last;
  for (const std::string& addr : candidates) {
    const std::shared_ptr<Redis> node = Node(addr);
    auto reply = node->Do({"CLUSTER", "SLOTS"});
    if (!reply.Ok()) {
      last = reply.Err();
      continue;
    }
    auto ranges = parseSlots(*reply, hostOf(addr));
    if (!ranges.Ok()) {
      last = ranges.Err().Wrap("from " + addr);
      continue;
    }
    std::unique_lock lock(mu_);
    std::unordered_map<std::string, std::shared_ptr<Redis>> old;
    old.swap(nodes_);
    std::vector<std::string> masters, replicas;
    auto keep = [&](const std::string& a) {
      if (nodes_.count(a) == 0) {
        auto it = old.find(a);
        if (it != old.end()) {
          nodes_.emplace(a, it->second);
        }
      }
      return poolLocked(a);
    };
    std::vector<std::shared_ptr<Redis>> slots(kClusterSlots);
    for (const SlotRange& range : *ranges) {
      std::shared_ptr<Redis> master = keep(range.master);
      if (std::find(masters.begin(), masters.end(), range.master) == masters.end()) {
        masters.push_back(range.master);
      }
      std::fill(slots.begin() + range.from, slots.begin() + range.to + 1, master);
      for (const std::string& replica : range.replicas) {
        (void)keep(replica);  // dials nothing until it is asked for a map
        replicas.push_back(replica);
      }
    }
    slots_.swap(slots);
    known_ = std::move(masters);
    known_.insert(known_.end(), replicas.begin(), replicas.end());
    loads_.fetch_add(1, std::memory_order_release);
    return {};
  }
  return last.Wrap("redis cluster: no node gave the slot map");
}

Error Cluster::Reload() {
  std::lock_guard lock(refreshMu_);
  return load("");
}

void Cluster::reloadAfter(std::int64_t seen, const std::string& failed) {
  std::lock_guard lock(refreshMu_);
  if (loads_.load(std::memory_order_acquire) != seen) {
    return;  // another command reloaded the map while this one waited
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
      return Error(Sprintf("redis cluster: no master serves slot %d", slot));
    }
    const std::int64_t seen = loads_.load(std::memory_order_acquire);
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
      return Error(r.text);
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
    return Error("redis: empty command");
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
  auto n = integerOf(Do({"SISMEMBER", key, member}), "SISMEMBER");
  if (!n.Ok()) {
    return n.Err();
  }
  return *n == 1;
}

Result<std::int64_t> Cluster::SAdd(std::string_view key, std::string_view member) {
  return integerOf(Do({"SADD", key, member}), "SADD");
}

Result<std::int64_t> Cluster::ZAdd(std::string_view key, double score, std::string_view member) {
  const std::string text = FormatScore(score);
  return integerOf(Do({"ZADD", key, text, member}), "ZADD");
}

Result<bool> Cluster::Expire(std::string_view key, std::chrono::seconds ttl) {
  const std::string seconds = std::to_string(ttl.count());
  auto n = integerOf(Do({"EXPIRE", key, seconds}), "EXPIRE");
  if (!n.Ok()) {
    return n.Err();
  }
  return *n == 1;
}

Result<std::int64_t> Cluster::TTL(std::string_view key) {
  return integerOf(Do({"TTL", key}), "TTL");
}

Result<std::int64_t> Cluster::Del(std::string_view key) {
  return integerOf(Do({"DEL", key}), "DEL");
}

Result<std::vector<std::pair<std::string, double>>> Cluster::ZRangeWithScores(std::string_view key,
                                                                              std::int64_t start,
                                                                              std::int64_t stop) {
  const std::string from = std::to_string(start);
  const std::string to = std::to_string(stop);
  auto flat = stringsOf(Do({"ZRANGE", key, from, to, "WITHSCORES"}), "ZRANGE");
  if (!flat.Ok()) {
    return flat.Err();
  }
  if (flat->size() % 2 != 0) {
    return unexpected("ZRANGE");
  }
  std::vector<std::pair<std::string, double>> out;
  out.reserve(flat->size() / 2);
  for (std::size_t i = 0; i < flat->size(); i += 2) {
    auto score = ParseScore((*flat)[i + 1]);
    if (!score.Ok()) {
      return score.Err();
    }
    out.emplace_back(std::move((*flat)[i]), *score);
  }
  return out;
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
  const Redis* last = nullptr;
  for (const auto& owner : slots_) {
    if (owner == nullptr || owner.get() == last) {
      continue;
    }
    last = owner.get();
    const std::string& addr = owner->Settings().Addr;
    if (std::find(out.begin(), out.end(), addr) == out.end()) {
      out.push_back(addr);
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
