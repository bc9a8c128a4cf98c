#include "api/peer_owner.h"

#include <array>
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
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto uid = find_socket_owner(read_all(path), peer, local)) return uid;
  return std::nullopt;
}

bool peer_lookup_available() {
  std::ifstream in("/proc/net/tcp");
  return in.good();
}

}  // namespace fenndb::api
