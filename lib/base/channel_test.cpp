#include "lib/base/channel.h"

#include <atomic>
#include <chrono>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/wait_group.h"

namespace lib::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, SendWaitsForReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // A waiting sender shows nothing outside the channel: this window shows that it waits.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "an unbuffered Send must not return before a receiver takes it";
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, ManySendersAndReceiversLoseNothing) {
  Channel<int> ch;
  constexpr int kPerSender = 2000;
  constexpr int kSenders = 4;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> receivers;
    for (int r = 0; r < 6; ++r) {
      receivers.emplace_back([&] {
        while (auto v = ch.Receive()) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
          for (int i = 1; i <= kPerSender; ++i) {
            EXPECT_TRUE(ch.Send(s * kPerSender + i));
          }
        });
      }
    }
    ch.Close();
  }
  const long n = kSenders * kPerSender;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(ChannelTest, CloseReleasesWaiters) {
  Channel<int> ch;
  std::jthread receiver([&] { EXPECT_EQ(ch.Receive(), std::nullopt); });
  std::jthread sender;
  // Nor does a waiter that has blocked: the pauses let each most likely block before the Close,
  // which must give the same answers when it comes first.
  std::this_thread::sleep_for(20ms);
  ch.Close();
  receiver.join();
  EXPECT_FALSE(ch.Send(1));
  Channel<int> pending;
  std::jthread blocked([&] { EXPECT_FALSE(pending.Send(1)); });
  std::this_thread::sleep_for(20ms);
  pending.Close();
  blocked.join();
  EXPECT_EQ(pending.Receive(), std::nullopt) << "a withdrawn value must not be delivered";
}

// Closed while senders and receivers are busy: a Send that returned true was received exactly
// once, and nothing whose Send failed was received at all.
TEST(ChannelTest, CloseWhileBusyDeliversEachValueExactlyOnce) {
  constexpr int kSenders = 8;
  constexpr int kReceivers = 8;
  constexpr int kPerSender = 1000;
  constexpr int kValues = kSenders * kPerSender;
  for (int round = 0; round < 10; ++round) {
    Channel<int> ch;
    std::vector<std::atomic<int>> received(kValues);
    std::vector<char> accepted(kValues, 0);  // each slot written by its own sender only
    std::atomic<int> total{0};
    std::vector<std::jthread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([&] {
        while (auto v = ch.Receive()) {
          ++received[*v];
          ++total;
        }
      });
    }
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) {
          const int v = s * kPerSender + i;
          accepted[v] = ch.Send(v) ? 1 : 0;
        }
      });
    }
    // Close at a different point of the traffic each round.
    const int closeAt = (round + 1) * kValues / 12;
    while (total.load() < closeAt) {
      std::this_thread::yield();
    }
    ch.Close();
    senders.clear();
    receivers.clear();
    int delivered = 0;
    for (int v = 0; v < kValues; ++v) {
      ASSERT_EQ(received[v].load(), accepted[v]) << "value " << v << " in round " << round;
      delivered += accepted[v];
    }
    EXPECT_EQ(delivered, total.load());
    EXPECT_FALSE(ch.Send(1));
    EXPECT_EQ(ch.Receive(), std::nullopt);
  }
}

// A receiver that is already waiting takes the value even when Close follows the Send at once.
TEST(ChannelTest, ValueHandedToAWaitingReceiverSurvivesClose) {
  for (int round = 0; round < 200; ++round) {
    Channel<int> ch;
    std::atomic<bool> entered{false};
    std::optional<int> got;
    std::jthread receiver([&] {
      entered = true;
      got = ch.Receive();
    });
    while (!entered.load()) {
      std::this_thread::yield();
    }
    const bool sent = ch.Send(round);
    ch.Close();
    receiver.join();
    EXPECT_EQ(got.has_value(), sent);
    if (sent) {
      EXPECT_EQ(*got, round);
    }
  }
}

TEST(WaitGroupTest, WaitsForAllDone) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    wg.Add();
    threads.emplace_back([&] {
      std::this_thread::sleep_for(10ms);  // work, so that Wait most likely begins first
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 8);
  WaitGroup idle;
  idle.Wait();  // zero count: returns at once
}

}  // namespace
}  // namespace lib::base
