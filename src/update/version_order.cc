/*
 * Orders two version texts by three numbers read from each, or by the raw texts when either does
 * not parse.
 */
#include "update/version_order.h"

namespace fenndb::update {
namespace {

std::optional<uint32_t> version_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so n is at most 4294967295 before the next multiplication and the
    // 64-bit value cannot overflow, however long the piece.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

std::optional<std::array<uint32_t, 3>> parse_version(std::string_view text) {
  std::array<uint32_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos && i < 2) return std::nullopt;
    auto n = version_piece(text.substr(0, dot));
    if (!n) return std::nullopt;
    out[i] = *n;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

bool version_is_newer(std::string_view latest, std::string_view current) {
  const auto a = parse_version(latest);
  const auto b = parse_version(current);
  if (a && b) return *a > *b;
  return latest > current;
}

}  // namespace fenndb::update
