#include "api/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace fenndb::api {
namespace {

using tcp = boost::asio::ip::tcp;

// An address as the tables compare it: IPv4 (v4-mapped IPv6 too) or IPv6,
// in network byte order, and the port.
struct Key {
  bool v4 = true;
  std::array<uint8_t, 16> bytes{};
  uint16_t port = 0;
  bool operator==(const Key&) const = default;
};

Key key_of(const tcp::endpoint& e) {
  Key k;
  k.port = e.port();
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(k.bytes.data(), b.data(), 4);
  } else {
    k.v4 = false;
    const auto b = a.to_v6().to_bytes();
    std::memcpy(k.bytes.data(), b.data(), 16);
  }
  return k;
}

bool parse_hex32(std::string_view s, uint32_t& out) {
  if (s.size() != 8) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). Each group of
// eight digits is a 32-bit word as the kernel holds it, so its bytes in host
// order are the address bytes in network order.
std::optional<Key> parse_address(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, colon), port = text.substr(colon + 1);
  Key k;
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  k.v4 = addr.size() == 8;
  for (size_t w = 0; w < addr.size() / 8; ++w) {
    uint32_t word = 0;
    if (!parse_hex32(addr.substr(w * 8, 8), word)) return std::nullopt;
    std::memcpy(k.bytes.data() + w * 4, &word, 4);
  }
  uint32_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p, 16);
  if (ec != std::errc() || end != port.data() + port.size() || p > 0xFFFF) return std::nullopt;
  k.port = static_cast<uint16_t>(p);
  // A v4-mapped IPv6 socket compares as IPv4.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!k.v4 && std::memcmp(k.bytes.data(), kMapped, 12) == 0) {
    std::memmove(k.bytes.data(), k.bytes.data() + 12, 4);
    std::memset(k.bytes.data() + 4, 0, 12);
    k.v4 = true;
  }
  return k;
}

// The result of one lookup through the kernel's socket diagnostics.
enum class Diag { kFound, kNone, kUnavailable };

// Asks the kernel for the one socket whose local end is `src` and whose
// remote end is `dst`. Unlike reading a socket table, its cost does not grow
// with the number of sockets open on the machine.
Diag sock_diag_uid(const Key& src, const Key& dst, int family, uid_t& uid) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Diag::kUnavailable;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(src.port);
  msg.req.id.idiag_dport = htons(dst.port);
  auto put = [family](const Key& k, __be32* out) {
    if (family == AF_INET) {
      std::memcpy(out, k.bytes.data(), 4);
    } else if (k.v4) {
      // An IPv6 socket connected over IPv4 holds the mapped form.
      uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      std::memcpy(mapped + 12, k.bytes.data(), 4);
      std::memcpy(out, mapped, 16);
    } else {
      std::memcpy(out, k.bytes.data(), 16);
    }
  };
  put(src, msg.req.id.idiag_src);
  put(dst, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof msg)
    return Diag::kUnavailable;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return Diag::kUnavailable;
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return Diag::kUnavailable;
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // No such socket; any other refusal means the lookup cannot be made.
      return e->error == -ENOENT ? Diag::kNone : Diag::kUnavailable;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
      return Diag::kFound;
    }
  }
  return Diag::kUnavailable;
}

std::string read_all(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<uid_t> find_socket_owner(std::string_view table, const tcp::endpoint& peer, const tcp::endpoint& local) {
  const Key want_local = key_of(peer), want_remote = key_of(local);
  size_t pos = table.find('\n');  // the title line
  while (pos != std::string_view::npos && pos < table.size()) {
    const size_t end = std::min(table.find('\n', pos + 1), table.size());
    std::string_view line = table.substr(pos + 1, end - pos - 1);
    pos = end;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string_view fields[8];
    size_t n = 0;
    while (n < 8) {
      const size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const size_t stop = std::min(line.find(' '), line.size());
      fields[n++] = line.substr(0, stop);
      line.remove_prefix(stop);
    }
    if (n < 8) continue;
    auto l = parse_address(fields[1]), r = parse_address(fields[2]);
    if (!l || !r || !(*l == want_local) || !(*r == want_remote)) continue;
    uint32_t uid = 0;
    auto [p, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc() || p != fields[7].data() + fields[7].size()) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> loopback_peer_uid(const tcp::endpoint& peer, const tcp::endpoint& local) {
  // The peer's socket is IPv4 or IPv6 whatever form the listener sees it in.
  const Key src = key_of(peer), dst = key_of(local);
  bool unavailable = false;
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET && !(src.v4 && dst.v4)) continue;
    uid_t uid = 0;
    const Diag d = sock_diag_uid(src, dst, family, uid);
    if (d == Diag::kFound) return uid;
    unavailable = unavailable || d == Diag::kUnavailable;
  }
  if (!unavailable) return std::nullopt;
  // Without socket diagnostics, the tables.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto uid = find_socket_owner(read_all(path), peer, local)) return uid;
  return std::nullopt;
}

bool peer_lookup_available() {
  std::ifstream in("/proc/net/tcp");
  return in.good();
}

}  // namespace fenndb::api
