// An unbuffered (rendezvous) channel: Send returns once a receiver has taken the value.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace lib::base {

// Safe for many senders and many receivers. The sending side closes it; a closed channel makes
// Send return false and Receive return std::nullopt once nothing is left to hand over.
template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until a receiver has taken the value. False (value dropped) when the channel is
  // or becomes closed before that.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    // One hand-over at a time: a second sender waits until the slot is free.
    senderCv_.wait(lock, [&] { return closed_ || !slot_.has_value(); });
    if (closed_) {
      return false;
    }
    slot_.emplace(std::move(value));
    const unsigned long ticket = ++sent_;
    receiverCv_.notify_one();
    takenCv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) {
      return true;
    }
    // Closed while nobody had taken it: withdraw the value.
    slot_.reset();
    senderCv_.notify_all();
    return false;
  }

  // Blocks until a value is handed over; std::nullopt once the channel is closed.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    receiverCv_.wait(lock, [&] { return closed_ || slot_.has_value(); });
    if (!slot_.has_value()) {
      return std::nullopt;
    }
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    takenCv_.notify_all();
    senderCv_.notify_one();
    return value;
  }

  // Wakes every waiter; later Sends fail and Receives return std::nullopt.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    receiverCv_.notify_all();
    senderCv_.notify_all();
    takenCv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable senderCv_;    // a sender may fill the slot
  std::condition_variable receiverCv_;  // the slot holds a value
  std::condition_variable takenCv_;     // a receiver took a value
  std::optional<T> slot_;               // guarded by mu_
  unsigned long sent_ = 0;              // guarded by mu_
  unsigned long taken_ = 0;             // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
};

}  // namespace lib::base
