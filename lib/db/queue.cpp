#include "lib/db/queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "lib/base/no_destructor.h"

namespace lib::db {

struct StatementQueue::State {
  explicit State(std::chrono::milliseconds wakeUp) : idleWakeUp(wakeUp) {}

  const std::chrono::milliseconds idleWakeUp;
  std::shared_mutex lock;                       // guards list
  std::deque<std::shared_ptr<QueueItem>> list;  // oldest first

  // The stop signal and the hand-offs. Lock order: lock before mu, never the other way round.
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t stopsRequested = 0;  // guarded by mu
  std::uint64_t stopsTaken = 0;      // guarded by mu
  bool quited = false;               // guarded by mu; set once, never reset

  bool stopPendingLocked() const { return stopsTaken < stopsRequested; }
  void takeStopLocked() {
    ++stopsTaken;
    quited = true;
    cv.notify_all();
  }
  bool listEmpty() {
    std::shared_lock l(lock);
    return list.empty();
  }
};

namespace {

// Starts `body` on a detached thread that takes no signals. The consumer starts before main, so
// without this it would be the one thread of a program that waits for SIGTERM with sigwait
// still taking the signal, and its default action would end the process. Throws like
// std::thread when no thread can be made.
template <class F>
void startDetached(F body) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

StatementQueue::StatementQueue(std::chrono::milliseconds idleWakeUp)
    : s_(std::make_shared<State>(idleWakeUp)) {}

void StatementQueue::Push(std::shared_ptr<QueueItem> item) {
  std::unique_lock l(s_->lock);
  s_->list.push_back(std::move(item));
}

void StatementQueue::waiter(State& s, HandOff& h) {
  while (s.listEmpty()) {
    std::unique_lock lk(s.mu);
    if (s.cv.wait_for(lk, s.idleWakeUp, [&] { return s.stopPendingLocked(); })) {
      s.takeStopLocked();
      h.closed_ = true;  // quited is already set for the consumer that sees this
      s.cv.notify_all();
      return;
    }
  }
  std::shared_ptr<QueueItem> item;
  {
    std::unique_lock l(s.lock);
    item = std::move(s.list.front());  // only the one live waiter removes items
    s.list.pop_front();
  }
  std::unique_lock lk(s.mu);
  h.item_ = std::move(item);
  h.offered_ = true;
  s.cv.notify_all();
  s.cv.wait(lk, [&] { return h.taken_ || s.stopPendingLocked(); });
  if (!h.taken_) {
    // The stop came first: the item is dropped unexecuted.
    s.takeStopLocked();
    h.item_.reset();
    h.offered_ = false;
  }
  h.closed_ = true;
  s.cv.notify_all();
}

std::shared_ptr<StatementQueue::HandOff> StatementQueue::Pop() {
  std::shared_ptr<HandOff> h(new HandOff(s_));
  try {
    startDetached([s = s_, h] { waiter(*s, *h); });
  } catch (...) {
    // No thread to wait with: hand back an empty, closed point without stopping the queue.
    std::lock_guard lk(s_->mu);
    h->closed_ = true;
  }
  return h;
}

std::shared_ptr<QueueItem> StatementQueue::HandOff::Receive() {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return (offered_ && !taken_) || closed_; });
  if (!offered_ || taken_) {
    return nullptr;
  }
  taken_ = true;
  s_->cv.notify_all();
  return std::move(item_);
}

void StatementQueue::Start() {
  const std::shared_ptr<State> s = s_;
  while (true) {
    {
      std::lock_guard lk(s->mu);
      if (s->quited) {
        return;
      }
    }
    std::shared_ptr<QueueItem> item = Pop()->Receive();
    if (item == nullptr) {
      std::unique_lock lk(s->mu);
      if (s->quited) {
        return;
      }
      // The waiter could not be started: try again after an idle period.
      s->cv.wait_for(lk, s->idleWakeUp, [&] { return s->quited; });
      continue;
    }
    // The outcome is nobody's: a failed statement does not hold up the next one.
    (void)item->DB.ExecArgs(item->Query, item->Params);
  }
}

void StatementQueue::Stop() {
  std::unique_lock lk(s_->mu);
  if (s_->quited) {
    return;
  }
  const std::uint64_t ticket = ++s_->stopsRequested;
  s_->cv.notify_all();
  s_->cv.wait(lk, [&] { return s_->stopsTaken >= ticket || s_->quited; });
}

StatementQueue& SharedQueue() {
  // Never destroyed: the consumer and its waiters may still be blocked on it during exit.
  static lib::base::NoDestructor<StatementQueue> queue;
  [[maybe_unused]] static const bool started = [] {
    StatementQueue* q = queue.get();
    try {
      startDetached([q] {
        try {
          q->Start();
        } catch (...) {
          // Nothing may leave a thread body; the queue just stops consuming.
        }
      });
    } catch (...) {
      // Without a thread the queue keeps its items and runs none; Queue still never fails.
    }
    return true;
  }();
  return *queue;
}

void Database::QueueArgs(std::string_view query, std::vector<lib::sql::Value> args) {
  auto item = std::make_shared<QueueItem>();
  item->DB = *this;
  item->Query = std::string(query);
  item->Params = std::move(args);
  SharedQueue().Push(std::move(item));
}

}  // namespace lib::db
