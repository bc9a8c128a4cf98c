/*
 * Decides whether a request may reach the local API by comparing its Host, and for methods other
 * than GET and HEAD its Origin, with fixed lists. The constructor builds both lists from the bind
 * address and port; check() only reads them. Matching is exact on trimmed, lower-case text, so the
 * listed names must be lower case too.
 */
#include "api/guard.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/rejections.h"

namespace fenndb::api {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

RequestGuard::RequestGuard(std::string_view bind_address, uint16_t port) {
  std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]"};
  std::string bind = lower(bind_address);
  // An IPv6 address needs brackets before a port can follow: "::1" becomes "[::1]", which is
  // already listed and so is not added twice.
  if (bind.find(':') != std::string::npos && bind.front() != '[') bind = "[" + bind + "]";
  if (!bind.empty() && !contains(names, bind)) names.push_back(bind);
  for (const auto& n : names) {
    hosts_.push_back(fmt::format("{}:{}", n, port));
    // Port 80 may be left out of a Host and an Origin.
    if (port == 80) hosts_.push_back(n);
  }
  for (const auto& h : hosts_) origins_.push_back("http://" + h);
}

std::optional<client::ClientError> RequestGuard::check(boost::beast::http::verb method,
                                                       std::optional<std::string_view> host,
                                                       std::optional<std::string_view> origin) const {
  using boost::beast::http::verb;
  if (!host || !contains(hosts_, lower(trim(*host)))) {
    return client::ClientError::forbidden(
        fmt::format("host not allowed: {}", host ? cap_text(*host) : std::string("(none)")));
  }
  // A request without an Origin passes on its Host alone, whatever its method.
  if (method == verb::get || method == verb::head || !origin) return std::nullopt;
  if (!contains(origins_, lower(trim(*origin)))) {
    return client::ClientError::forbidden(fmt::format("origin not allowed: {}", cap_text(*origin)));
  }
  return std::nullopt;
}

}  // namespace fenndb::api
