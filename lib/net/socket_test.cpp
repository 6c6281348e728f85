/*
 * Checks RefuseSelfConnect against real kernel sockets: one connected to itself, one connected to
 * a listener, one not connected and one of a Unix pair. The self-connected cases bind, read back
 * the port and dial it from the same socket; they check the error, the linger setting it leaves
 * and that the port is free after the close.
 */
#include "lib/net/socket.h"

#include <cerrno>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/net/testing/sockets.h"

namespace lib::net {
namespace {

using lib::net::testing::Fd;
using lib::net::testing::Loopback;

// Binds to a free loopback port, then connects to that same address: with nothing listening
// there, Linux completes the connect as a simultaneous open of the socket with itself.
TEST(RefuseSelfConnectTest, RefusesASocketConnectedToItself) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(fd.Get(), 0);
  sockaddr_in addr = Loopback(0);
  ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Port 0 let the kernel choose; this puts the chosen port into addr, so the connect below dials
  // the socket's own address.
  ASSERT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "the kernel did not complete a self-connection: " << errno;

  const lib::base::Error err = RefuseSelfConnect(fd.Get());
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(err.Message(), "connect: connection refused (connected to itself)");
  linger set{};
  socklen_t lingerLen = sizeof set;
  ASSERT_EQ(::getsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &set, &lingerLen), 0);
  // Linger on with a zero timeout is what turns the later close into a reset.
  EXPECT_EQ(set.l_onoff, 1);
  EXPECT_EQ(set.l_linger, 0);
}

// The refused socket must not hold its port after the close: a server restarting on that port
// has to be able to bind it at once.
TEST(RefuseSelfConnectTest, TheClosedSocketLeavesItsPortBindable) {
  // Declared outside the block because the port is needed again after the end of the block has
  // closed the first socket.
  sockaddr_in addr = Loopback(0);
  {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(fd.Get(), 0);
    ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_FALSE(RefuseSelfConnect(fd.Get()).Ok());
  }
  Fd server(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(server.Get(), 0);
  const int on = 1;
  // On Linux this option shares a port only if the earlier socket had set it too. The first one
  // did not, so a port left in TIME-WAIT would still fail the bind below.
  ASSERT_EQ(::setsockopt(server.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  EXPECT_EQ(::bind(server.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "port " << ntohs(addr.sin_port) << " still held: " << errno;
}

TEST(RefuseSelfConnectTest, AcceptsAConnectionToAListener) {
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(listener.Get(), 0);
  sockaddr_in addr = Loopback(0);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Fd client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(client.Get(), 0);
  // No accept is needed: the kernel completes the handshake from the listen queue. The client gets
  // a source port other than the listener's, so its two addresses differ.
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(RefuseSelfConnect(client.Get()).Ok());
}

TEST(RefuseSelfConnectTest, LeavesUnconnectedAndNonTcpSocketsAlone) {
  Fd unconnected(::socket(AF_INET, SOCK_STREAM, 0));
  // getpeername fails on a socket with no peer, and that counts as success.
  EXPECT_TRUE(RefuseSelfConnect(unconnected.Get()).Ok());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Fd a(pair[0]);
  Fd b(pair[1]);
  // Both ends have the family AF_UNIX, so the check passes the family comparison and reaches its
  // final false.
  EXPECT_TRUE(RefuseSelfConnect(a.Get()).Ok());
}

}  // namespace
}  // namespace lib::net
