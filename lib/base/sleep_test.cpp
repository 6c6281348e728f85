#include "lib/base/sleep.h"

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace lib::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SleepForTest, SleepsTheWholeTimeWithoutAStop) {
  std::stop_source source;
  for (const std::stop_token& token : {std::stop_token(), source.get_token()}) {
    const auto began = Clock::now();
    EXPECT_TRUE(SleepFor(token, 20ms));
    EXPECT_GE(Clock::now() - began, 20ms);
  }
}

// A stop requested before the sleep, or from another thread while it begins or lasts. A sleep
// that missed it would last its whole minute; one that saw it returns in far less than the half
// a minute allowed here.
TEST(SleepForTest, AStopEndsItAtOnce) {
  std::stop_source before;
  before.request_stop();
  auto began = Clock::now();
  EXPECT_FALSE(SleepFor(before.get_token(), 1min));
  EXPECT_LT(Clock::now() - began, 30s);

  std::stop_source during;
  began = Clock::now();
  std::jthread stopper([&during] { during.request_stop(); });
  EXPECT_FALSE(SleepFor(during.get_token(), 1min));
  EXPECT_LT(Clock::now() - began, 30s);
}

}  // namespace
}  // namespace lib::base
