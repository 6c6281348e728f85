// A pool of connections of any kind, shared by many threads: limits on open and idle connections
// and on their age, callers that wait in turn at the open limit, and borrowed connections that
// give themselves back. The SQL pool and the Redis client each keep their connections in one.
//
//   auto pool = std::make_shared<Pool<Conn>>(Pool<Conn>::Settings{dial, closedErr});
//   auto conn = pool->Get();
//   if (!conn.Ok()) return conn.Err();
//   (*conn)->Send(...);  // back in the pool when *conn goes, on every path; closed if it broke
//
// C is movable and says what became of it:
//   bool Alive();         asked, outside the lock, before an idle connection is handed out again;
//                         false closes it unused (the server closed its end meanwhile). Cheap.
//   bool Usable() const;  asked when it comes back; false closes it (it saw a fault).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace lib::base {

struct PoolCounts {
  std::int64_t MaxOpen = 0;  // 0: no limit
  std::int64_t Open = 0;     // in use and idle; a dial under way counts
  std::int64_t Idle = 0;
  std::int64_t WaitCount = 0;  // callers that had to wait for a connection
  std::int64_t MaxIdleClosed = 0;
  std::int64_t MaxLifetimeClosed = 0;
};

// Owned through a shared_ptr, which the connections it made hold too: a borrowed connection can
// come back after its owner let the pool go. Close ends that circle (and the owner must call it).
template <class C>
class Pool : public std::enable_shared_from_this<Pool<C>> {
  struct Entry;

 public:
  struct Settings {
    // Makes a connection; runs outside the lock, on a slot already counted as open.
    std::function<Result<C>()> dial;
    Error closed;  // what Get gives once the pool is closed
  };

  // A connection taken from the pool. It goes back when this goes (or Release), or is closed when
  // Drop was called or it is no longer Usable; its slot is free again either way.
  class Borrowed {
   public:
    Borrowed() = default;
    Borrowed(Borrowed&& other) noexcept = default;
    Borrowed& operator=(Borrowed&& other) noexcept {
      if (this != &other) {
        Release();
        entry_ = std::move(other.entry_);
      }
      return *this;
    }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    ~Borrowed() { Release(); }

    explicit operator bool() const { return entry_ != nullptr; }
    C& operator*() const { return entry_->conn; }
    C* operator->() const { return &entry_->conn; }
    // It has been in the pool before, so the server may have closed it meanwhile.
    bool Reused() const { return entry_->reused; }

    // Closed on its way back instead of kept.
    void Drop() { entry_->drop = true; }
    // Back to the pool now; empty afterwards.
    void Release() {
      if (entry_ != nullptr) {
        Pool& pool = *entry_->pool;
        // A connection to close may hold the last reference to the pool: it goes after the
        // call, outside the pool's lock.
        const std::unique_ptr<Entry> closing = pool.giveBack(std::move(entry_));
      }
    }
    // Closes the connection and dials a fresh one in the same slot, so that no waiting caller can
    // take the slot in between. On failure the slot is given up and this is empty.
    Error Redial() {
      const std::shared_ptr<Pool> pool = entry_->pool;
      entry_.reset();
      auto fresh = pool->dial();
      if (!fresh.Ok()) {
        return fresh.Err();
      }
      entry_ = std::move(*fresh);
      return {};
    }

   private:
    friend class Pool;
    explicit Borrowed(std::unique_ptr<Entry> entry) : entry_(std::move(entry)) {}

    // Held inline, not behind another pointer: a borrow allocates nothing.
    std::unique_ptr<Entry> entry_;
  };

  explicit Pool(Settings settings) : settings_(std::move(settings)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Idle connections kept for reuse (0 or less: none). Never above the open limit when that is
  // set. Default 2.
  void SetMaxIdle(std::int64_t n) {
    std::vector<std::unique_ptr<Entry>> toClose;  // closed after the lock is let go
    std::lock_guard lock(mu_);
    maxIdle_ = std::max<std::int64_t>(n, 0);
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) {
      maxIdle_ = maxOpen_;
    }
    trimIdleLocked(toClose);
  }
  // Open connections at most, in use or idle (0 or less: no limit, the default). At the limit,
  // callers wait for one to come back. The idle limit follows it down.
  void SetMaxOpen(std::int64_t n) {
    std::vector<std::unique_ptr<Entry>> toClose;
    std::lock_guard lock(mu_);
    maxOpen_ = std::max<std::int64_t>(n, 0);
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) {
      maxIdle_ = maxOpen_;
      trimIdleLocked(toClose);
    }
    handOutSlotsLocked();
  }
  // Connections older than this are closed instead of reused; 0 or less: never retired.
  void SetMaxLifetime(std::chrono::nanoseconds d) {
    std::vector<std::unique_ptr<Entry>> toClose;
    std::lock_guard lock(mu_);
    maxLifetime_ = d.count() > 0 ? d : std::chrono::nanoseconds(0);
    auto expired = std::stable_partition(idle_.begin(), idle_.end(),
                                         [&](const Idle& c) { return !expiredLocked(*c.entry); });
    for (auto it = expired; it != idle_.end(); ++it) {
      toClose.push_back(std::move(it->entry));
      --numOpen_;
      ++maxLifetimeClosed_;
    }
    idle_.erase(expired, idle_.end());
    handOutSlotsLocked();
  }
  // How long Get waits at the open limit before it gives up with `err` (0 or less: for ever, the
  // default).
  void SetWaitTimeout(std::chrono::nanoseconds d, Error err) {
    std::lock_guard lock(mu_);
    waitTimeout_ = d.count() > 0 ? d : std::chrono::nanoseconds(0);
    waitTimedOut_ = std::move(err);
  }

  // Closes the idle connections at once and the others when they come back; Get fails from here
  // on, callers waiting included. A second Close does nothing.
  void Close() {
    std::vector<std::unique_ptr<Entry>> toClose;
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    for (Idle& c : idle_) {
      toClose.push_back(std::move(c.entry));
    }
    idle_.clear();
    numOpen_ -= static_cast<std::int64_t>(toClose.size());
    for (Waiter* w : waiters_) {
      w->err = settings_.closed;
      w->done = true;
      w->cv.notify_one();
    }
    waiters_.clear();
  }

  PoolCounts Counts() const {
    std::lock_guard lock(mu_);
    PoolCounts c;
    c.MaxOpen = maxOpen_;
    c.Open = numOpen_;
    c.Idle = static_cast<std::int64_t>(idle_.size());
    c.WaitCount = waitCount_;
    c.MaxIdleClosed = maxIdleClosed_;
    c.MaxLifetimeClosed = maxLifetimeClosed_;
    return c;
  }

  // A connection: the idle one this thread gave back last, else the most recently used one, else
  // a new one while the open limit allows, else the next one to come back. `alwaysNew` skips the
  // idle ones (a retry after connections turned out bad).
  Result<Borrowed> Get(bool alwaysNew = false) {
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) {
        return settings_.closed;
      }
      if (!alwaysNew && !idle_.empty()) {
        // A connection that stays with its thread keeps its socket, the server thread at the
        // other end and its state warm on that thread's processor, where one handed from thread
        // to thread at every call costs each of them more than the pool does.
        const void* me = thisThread();
        auto pick = std::find_if(idle_.rbegin(), idle_.rend(),
                                 [&](const Idle& c) { return c.owner == me; });
        if (pick == idle_.rend()) {
          pick = idle_.rbegin();
        }
        std::unique_ptr<Entry> entry = std::move(pick->entry);
        idle_.erase(std::next(pick).base());
        if (expiredLocked(*entry)) {
          --numOpen_;
          ++maxLifetimeClosed_;
          lock.unlock();
          entry.reset();  // closing may talk to the server: never under the lock
          lock.lock();
          continue;
        }
        lock.unlock();
        if (entry->conn.Alive()) {
          return Borrowed(std::move(entry));
        }
        entry->drop = true;
        giveBack(std::move(entry)).reset();  // closed before the lock is taken again
        lock.lock();
        continue;
      }
      if (maxOpen_ <= 0 || numOpen_ < maxOpen_) {
        ++numOpen_;
        lock.unlock();
        return borrowed(dial());
      }
      Waiter w;
      waiters_.push_back(&w);
      ++waitCount_;
      if (waitTimeout_.count() > 0) {
        if (!w.cv.wait_for(lock, waitTimeout_, [&] { return w.done; })) {
          waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
          return waitTimedOut_;
        }
      } else {
        w.cv.wait(lock, [&] { return w.done; });
      }
      if (!w.err.Ok()) {
        return w.err;
      }
      if (w.mayDial) {
        lock.unlock();
        return borrowed(dial());
      }
      // A handed-over connection was just in use, so it is as alive as a connection can be known
      // to be; a dead one fails its call and is dropped like any other.
      return Borrowed(std::move(w.entry));
    }
  }

 private:
  struct Entry {
    std::shared_ptr<Pool> pool;  // taken once at the dial, not at every borrow: a count that
                                 // every thread bumps at every call is a cache line they all fight
                                 // over. Declared first, so it goes after the connection.
    C conn;
    std::chrono::steady_clock::time_point createdAt;
    bool reused = false;  // it has come back to the pool at least once
    bool drop = false;    // close it when it comes back
  };
  // A caller blocked for a connection. giveBack hands it either a connection or the right to dial
  // one (the open count already includes it).
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Entry> entry;
    bool mayDial = false;
    bool done = false;
    Error err;
  };
  struct Idle {
    const void* owner;  // the thread that gave it back
    std::unique_ptr<Entry> entry;
  };

  // Tells the calling thread from the others.
  static const void* thisThread() {
    static thread_local const char token = 0;
    return &token;
  }

  static Result<Borrowed> borrowed(Result<std::unique_ptr<Entry>> entry) {
    if (!entry.Ok()) {
      return entry.Err();
    }
    return Borrowed(std::move(*entry));
  }

  // On a slot already counted in numOpen_, which it gives up when the dial fails.
  Result<std::unique_ptr<Entry>> dial() {
    auto conn = settings_.dial();
    if (!conn.Ok()) {
      std::lock_guard lock(mu_);
      --numOpen_;
      handOutSlotsLocked();
      return conn.Err();
    }
    auto entry = std::unique_ptr<Entry>(
        new Entry{this->shared_from_this(), std::move(*conn), std::chrono::steady_clock::now()});
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        return entry;
      }
      --numOpen_;
    }
    return settings_.closed;  // the connection closes here, outside the lock
  }

  // Takes a connection back, or closes it when it was dropped or is not usable. A connection to
  // close is handed back to the caller, who lets it go after this call.
  [[nodiscard]] std::unique_ptr<Entry> giveBack(std::unique_ptr<Entry> entry) {
    bool drop = std::exchange(entry->drop, false) || !entry->conn.Usable();
    std::lock_guard lock(mu_);
    if (!drop && !closed_ && expiredLocked(*entry)) {
      drop = true;
      ++maxLifetimeClosed_;
    }
    if (!drop && !closed_) {
      entry->reused = true;
      if (!waiters_.empty()) {
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->entry = std::move(entry);
        w->done = true;
        w->cv.notify_one();
        return nullptr;
      }
      if (static_cast<std::int64_t>(idle_.size()) < maxIdle_) {
        idle_.push_back({thisThread(), std::move(entry)});
        return nullptr;
      }
      ++maxIdleClosed_;
    }
    --numOpen_;
    handOutSlotsLocked();
    return entry;
  }

  bool expiredLocked(const Entry& entry) const {
    return maxLifetime_.count() > 0 &&
           std::chrono::steady_clock::now() - entry.createdAt > maxLifetime_;
  }

  // Lets waiting callers dial while the open limit allows it: after a connection was closed, a
  // dial failed or the limit was raised.
  void handOutSlotsLocked() {
    while (!waiters_.empty() && (maxOpen_ <= 0 || numOpen_ < maxOpen_)) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      ++numOpen_;
      w->mayDial = true;
      w->done = true;
      w->cv.notify_one();
    }
  }

  void trimIdleLocked(std::vector<std::unique_ptr<Entry>>& toClose) {
    while (static_cast<std::int64_t>(idle_.size()) > maxIdle_) {
      // The least recently used go first.
      toClose.push_back(std::move(idle_.front().entry));
      idle_.erase(idle_.begin());
      --numOpen_;
      ++maxIdleClosed_;
    }
    handOutSlotsLocked();
  }

  const Settings settings_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;                   // guarded by mu_; most recently used last
  std::deque<Waiter*> waiters_;              // guarded by mu_; oldest first
  std::int64_t numOpen_ = 0;                 // guarded by mu_
  std::int64_t maxIdle_ = 2;                 // guarded by mu_
  std::int64_t maxOpen_ = 0;                 // guarded by mu_
  std::chrono::nanoseconds maxLifetime_{0};  // guarded by mu_
  std::chrono::nanoseconds waitTimeout_{0};  // guarded by mu_
  Error waitTimedOut_;                       // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  std::int64_t waitCount_ = 0;               // guarded by mu_
  std::int64_t maxIdleClosed_ = 0;           // guarded by mu_
  std::int64_t maxLifetimeClosed_ = 0;       // guarded by mu_
};

}  // namespace lib::base
