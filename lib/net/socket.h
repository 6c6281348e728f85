// Checks on connected sockets that every client of this program runs after dialling TCP.
#pragma once

#include "lib/base/error.h"

namespace lib::net {

// A TCP dial to a loopback port where nothing listens can be completed by the kernel as a
// connection of the socket to itself, when the port it was given as its own source port is the
// one it dials (simultaneous open). Such a socket reads back whatever it writes, so a client
// would take its own request for the server's answer. Gives an error worded as a refused dial
// ("connect: connection refused (connected to itself)") when the socket's local address equals
// its peer address, and then arranges for the caller's close to reset the connection rather
// than hold the port in TIME-WAIT; success for any other socket, including sockets that are not TCP
// or whose addresses cannot be read (the caller's own I/O then reports what is wrong with them).
lib::base::Error RefuseSelfConnect(int fd);

}  // namespace lib::net
