// The deferred-statement queue: Database::Queue hands a statement over and returns at once; one
// consumer thread per process, started when the program initialises, runs the statements one at
// a time in the order they were queued, across all handles, and discards their outcomes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/db/database.h"
#include "lib/sql/value.h"

namespace lib::db {

struct QueueItem {
  Database DB;  // a copy of the caller's handle, sharing its pool
  std::string Query;
  std::vector<lib::sql::Value> Params;
};

// While the list is empty the waiter looks again this often; an item queued into an idle queue
// therefore starts within about this long.
inline constexpr std::chrono::milliseconds kQueueIdleWakeUp{2000};

class StatementQueue {
 public:
  // One item through Pop's waiter to the consumer; unbuffered: the waiter's delivery completes
  // only when the consumer takes the item.
  class HandOff;

  explicit StatementQueue(std::chrono::milliseconds idleWakeUp = kQueueIdleWakeUp);

  // Appends at the end. Never fails, never blocks beyond the list's lock.
  void Push(std::shared_ptr<QueueItem> item);
  // A fresh hand-off point, and a short-lived waiter thread that delivers the oldest item
  // through it, or closes it empty when a stop request comes first.
  std::shared_ptr<HandOff> Pop();
  // The consumer loop: runs queued statements until a stop request is taken.
  void Start();
  // Returns once a waiter has taken the request: a statement in progress completes, items still
  // listed are neither run nor removed. Returns at once when the queue has already stopped.
  void Stop();

 private:
  struct State;
  // The waiter thread's body.
  static void waiter(State& s, HandOff& h);
  std::shared_ptr<State> s_;  // shared with the detached waiters, which may outlive a Stop
};

class StatementQueue::HandOff {
 public:
  // Blocks until the waiter delivers (the item) or closes the hand-off empty (nullptr).
  std::shared_ptr<QueueItem> Receive();

 private:
  friend class StatementQueue;
  explicit HandOff(std::shared_ptr<StatementQueue::State> s) : s_(std::move(s)) {}
  std::shared_ptr<StatementQueue::State> s_;
  std::shared_ptr<QueueItem> item_;  // guarded by the queue's mutex, as are the flags
  bool offered_ = false;
  bool taken_ = false;
  bool closed_ = false;
};

// The process's queue, consumed by its own thread from program initialisation on; it is never
// destroyed, so nothing at exit waits for it or tears it down under the consumer.
StatementQueue& SharedQueue();

}  // namespace lib::db
