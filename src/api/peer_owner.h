// The owner of the other end of a loopback TCP connection: the API has no
// login, so it answers only processes of the user it runs as. The kernel
// names the user of every socket; the peer's socket is the one whose local
// end is the peer's address and whose remote end is ours. It is looked up
// through the kernel's socket diagnostics (netlink), one socket at a time,
// else in the socket tables (/proc/net/tcp and /proc/net/tcp6), which cost
// a read of every open socket and would stall the accepting thread when
// thousands are open.
//
// Thread safety: pure functions over the files they read.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace fenndb::api {

// The uid that owns the socket at `peer` connected to `local`; none when no
// such socket is listed (or the tables cannot be read).
std::optional<uid_t> loopback_peer_uid(const boost::asio::ip::tcp::endpoint& peer,
                                       const boost::asio::ip::tcp::endpoint& local);

// Looks `peer` -> `local` up in one table's text (the form of /proc/net/tcp
// or /proc/net/tcp6).
std::optional<uid_t> find_socket_owner(std::string_view table, const boost::asio::ip::tcp::endpoint& peer,
                                       const boost::asio::ip::tcp::endpoint& local);

// Whether the socket tables can be read on this system.
bool peer_lookup_available();

}  // namespace fenndb::api
