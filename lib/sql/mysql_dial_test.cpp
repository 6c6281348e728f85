// The MySQL driver against peers that fail below the protocol: no database server involved.
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/sql/sql.h"
#include "lib/sql/testing/peers.h"

namespace lib::sql {
namespace {

using lib::base::Error;
using namespace std::chrono_literals;

std::shared_ptr<Pool> openAt(int port, const std::string& params) {
  auto pool = Open("mysql", "u:p@tcp(127.0.0.1:" + std::to_string(port) + ")/db?" + params);
  EXPECT_TRUE(pool.Ok()) << pool.Err().Message();
  return pool.Ok() ? *pool : nullptr;
}

TEST(MysqlDialTest, ServerThatNeverGreetsFailsWithinTheDialTimeOut) {
  std::optional<testing::Tarpit> tarpit(std::in_place);
  ASSERT_TRUE(tarpit->Ok());
  auto pool = openAt(tarpit->Port(), "timeout=1s");
  ASSERT_NE(pool, nullptr);
  auto ping = std::async(std::launch::async, [&] { return pool->Ping(); });
  const bool returned = ping.wait_for(60s) == std::future_status::ready;
  if (!returned) {
    tarpit.reset();  // resets the waiting connection, so that the test ends
  }
  ASSERT_TRUE(returned) << "Ping still waits for the greeting a minute into a 1 s time-out";
  const Error err = ping.get();
  EXPECT_NE(err.Message().find("timed out after 1s"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Kind(), lib::base::ErrorKind::kTimeout);
  EXPECT_EQ(pool->Stats().OpenConnections, 0);
}

// Linux gives connect() its source port from the ephemeral range by walking the range from an
// offset of the destination's own, in steps of 2 to 16, ports of the range start's parity
// first. Dials to an unused port of that parity inside the range are thus, sooner or later,
// handed that very port as their source, and the socket connects to itself. Plain dials show
// where the walk stands (a refused socket keeps its port); when its next step may land on the
// target, the driver dials instead.
TEST(MysqlDialTest, SocketConnectedToItselfIsRefusedAtOnce) {
  int low = 0;
  int high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  ASSERT_LT(low + 1000, high) << "no ephemeral port range to walk";
  int target = 0;
  for (int candidate = low + ((high - low) / 4) * 2; target == 0; candidate += 2) {
    ASSERT_LT(candidate, high);
    testing::Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in addr = testing::Loopback(candidate);
    if (::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      target = candidate;  // free, and nothing listens there once the probe is closed
    }
  }
  auto pool = openAt(target, "timeout=30s");
  ASSERT_NE(pool, nullptr);

  bool refused = false;
  int driverDials = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    testing::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in addr = testing::Loopback(target);
    const bool connected =
        ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    const int from = testing::LocalPort(fd.Get());
    if (connected || from >= target || target - from > 16) {
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    const Error err = pool->Ping();
    ++driverDials;
    ASSERT_FALSE(err.Ok()) << "nothing listens on " << target;
    if (err.Message().find("connected to itself") != std::string::npos) {
      refused = true;
      EXPECT_NE(err.Message().find("Can't connect"), std::string::npos) << err.Message();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s)
          << "refused at once, not after the 30 s dial time-out";
    }
  }
  ASSERT_TRUE(refused) << "no dial of the driver (" << driverDials << " of them) was handed port "
                       << target << " before the deadline";
  EXPECT_EQ(pool->Stats().OpenConnections, 0);
}

}  // namespace
}  // namespace lib::sql
