// An unbuffered (rendezvous) channel: Send returns once a receiver has the value.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace lib::base {

// Safe for many senders and many receivers. The sending side closes it; a closed channel makes
// Send return false and Receive return std::nullopt once nothing is left to hand over.
//
// A hand-over meets whichever side came first. A receiver already waiting gets the value put
// into its own slot and is woken; the sender returns at once instead of waiting for that thread
// to be scheduled, so feeding a pool of idle workers costs one wake-up per value, not two in a
// row. Only when no receiver waits does the sender block, queued with its value until one comes.
template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until a receiver has the value. False (value dropped) when the channel is or becomes
  // closed before that.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    if (closed_) {
      return false;
    }
    if (Waiter* receiver = receivers_.Pop()) {
      receiver->value.emplace(std::move(value));
      receiver->done = true;
      // Under the lock: the waiter lives on the receiver's stack, and once the lock is free the
      // receiver may see `done`, return and take its condition variable with it.
      receiver->cv.notify_one();
      return true;
    }
    Waiter self;
    self.value.emplace(std::move(value));
    senders_.Push(&self);
    self.cv.wait(lock, [&] { return self.done || closed_; });
    // Close empties the queue, so a sender still undone there was never taken.
    return self.done;
  }

  // Blocks until a value is handed over; std::nullopt once the channel is closed and no sender
  // is left waiting.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    if (Waiter* sender = senders_.Pop()) {
      std::optional<T> value = std::move(sender->value);
      sender->done = true;
      sender->cv.notify_one();
      return value;
    }
    if (closed_) {
      return std::nullopt;
    }
    Waiter self;
    receivers_.Push(&self);
    self.cv.wait(lock, [&] { return self.done || closed_; });
    // A value handed over before Close is still delivered.
    return self.done ? std::move(self.value) : std::nullopt;
  }

  // Wakes every waiter; later Sends fail and Receives return std::nullopt. Values of senders
  // still waiting are withdrawn.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Queue* queue : {&senders_, &receivers_}) {
      while (Waiter* waiter = queue->Pop()) {
        waiter->cv.notify_one();
      }
    }
  }

 private:
  // One blocked Send or Receive, on its own thread's stack; all its fields guarded by mu_.
  struct Waiter {
    std::condition_variable cv;
    std::optional<T> value;  // a sender's value, or the value handed to a receiver
    bool done = false;       // taken (sender) or filled (receiver)
    Waiter* next = nullptr;
  };

  // First come, first served; intrusive, so a hand-over allocates nothing.
  struct Queue {
    Waiter* head = nullptr;
    Waiter* tail = nullptr;

    void Push(Waiter* w) {
      (tail != nullptr ? tail->next : head) = w;
      tail = w;
    }
    Waiter* Pop() {
      Waiter* w = head;
      if (w != nullptr) {
        head = w->next;
        if (head == nullptr) {
          tail = nullptr;
        }
      }
      return w;
    }
  };

  std::mutex mu_;
  Queue senders_;    // guarded by mu_; never non-empty while receivers_ is
  Queue receivers_;  // guarded by mu_
  bool closed_ = false;
};

}  // namespace lib::base
