/*
 * Checks how the user behind a loopback connection is found from the kernel's socket table. The
 * first test feeds fixed tables to find_socket_owner, which needs no network, and the second asks
 * loopback_peer_uid about a real connection inside this process. Both pass the peer's endpoint
 * first and the API's own second. That order picks the client's row, since each connection is
 * listed once from either end.
 */
#include "api/peer_owner.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fenndb::api {
namespace {

using boost::asio::ip::make_address;
using tcp = boost::asio::ip::tcp;

// Lines as the kernel writes them: the client at 127.0.0.1:40000 (uid 1000)
// talks to the API at 127.0.0.1:9400 (uid 0), whose own socket is listed too.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:24B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0\n"
    "   1: 0100007F:24B8 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:9C40 0100007F:24B8 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0 20 4 30 10 -1\n";
// ::1 port 40001 (uid 65534) to ::1 port 9400, and a v4-mapped client.
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:24B8 01 00000000:00000000 00:00000000 00000000 65534        0 4 1 0\n"
    "   1: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:24B8 01 00000000:00000000 00:00000000 00000000  1001        0 5 1 0\n";

TEST(PeerOwner, FindsThePeersSocketNotOurs) {
  struct Case {
    std::string_view table;
    tcp::endpoint peer, local;
    std::optional<uid_t> uid;
  } cases[] = {
      {kTcp, {make_address("127.0.0.1"), 40000}, {make_address("127.0.0.1"), 9400}, 1000},
      {kTcp, {make_address("::ffff:127.0.0.1"), 40000}, {make_address("::ffff:127.0.0.1"), 9400}, 1000},
      {kTcp, {make_address("127.0.0.1"), 40005}, {make_address("127.0.0.1"), 9400}, std::nullopt},
      {kTcp, {make_address("127.0.0.2"), 40000}, {make_address("127.0.0.1"), 9400}, std::nullopt},
      {kTcp6, {make_address("::1"), 40001}, {make_address("::1"), 9400}, 65534},
      {kTcp6, {make_address("127.0.0.1"), 40002}, {make_address("127.0.0.1"), 9400}, 1001},
      {"", {make_address("127.0.0.1"), 40000}, {make_address("127.0.0.1"), 9400}, std::nullopt},
      {"title\n   0: 0100007F:9C40 0100007F:24B8 01 x\n", {make_address("127.0.0.1"), 40000},
       {make_address("127.0.0.1"), 9400}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer.address().to_string() + ":" + std::to_string(c.peer.port()));
    EXPECT_EQ(find_socket_owner(c.table, c.peer, c.local), c.uid);
  }
}

TEST(PeerOwner, ALiveConnectionIsOwnedByThisProcessesUser) {
  ASSERT_TRUE(peer_lookup_available());
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  // Connecting before accept does not block, because the kernel completes the handshake from the
  // listen queue.
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();
  // The served socket's remote end is the client socket, which this process opened and still
  // holds, so the expected owner is its own effective user.
  EXPECT_EQ(loopback_peer_uid(served.remote_endpoint(), served.local_endpoint()), ::geteuid());
}

}  // namespace
}  // namespace fenndb::api
