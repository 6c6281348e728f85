#include "lib/base/channel.h"

#include <atomic>
#include <chrono>
#include <numeric>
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

TEST(WaitGroupTest, WaitsForAllDone) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    wg.Add();
    threads.emplace_back([&] {
      std::this_thread::sleep_for(10ms);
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
