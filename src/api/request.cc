#include "api/request.h"

namespace fenndb::api {

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = message.find(boost::beast::string_view(name.data(), name.size()));
  if (it == message.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& p : params)
    if (p.key == name) return p.value;
  return {};
}

void split_target(std::string_view target, std::string& path, std::optional<std::string>& query) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) {
    path.assign(target);
    query.reset();
    return;
  }
  path.assign(target.substr(0, q));
  query.emplace(target.substr(q + 1));
}

}  // namespace fenndb::api
