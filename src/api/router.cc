/*
 * Keeps routes in a tree with one level per path segment and answers requests by walking it. add()
 * turns a pattern into nodes and also keeps it in a flat list, from which nest() and merge()
 * replay another router's routes and then its fall-through marks. match() tries text, then the
 * parameter, then the rest of the path, and backtracks from dead ends; dispatch() turns its result
 * into a response or runs the handler. A bad pattern aborts the process while the table is built.
 */
#include "api/router.h"

#include <array>
#include <cstdlib>
#include <optional>

#include <boost/url/pct_string_view.hpp>

#include "platform/log.h"
#include "records/utf8.h"

namespace fenndb::api {

// A node with no methods is only a step towards a longer pattern, and match() passes over it.
// Patterns share nodes, so "/a/{x}" and "/a/{x}/b" hang off one param child and have to use one
// name for it.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> rest;  // "{*name}": always a leaf
  std::string rest_name;
  std::map<http::verb, Handler> methods;
  bool fall_through = false;
};

namespace {

constexpr std::array<http::verb, 6> kAllowOrder = {http::verb::get,   http::verb::head,
                                                   http::verb::post,  http::verb::put,
                                                   http::verb::patch, http::verb::delete_};

// Needs a non-empty path, since the first byte is dropped unseen. Empty segments are kept: "/"
// gives one empty segment and "/a/" gives "a" and "", so "/a" and "/a/" are different routes. The
// pieces are views into path, which match() relies on to compute an offset.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // the leading "/"
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// "{}" and "{*}" fit neither this test nor is_rest(), so they count as plain text.
bool is_param(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}' && seg[1] != '*';
}
bool is_rest(std::string_view seg) {
  return seg.size() > 3 && seg.front() == '{' && seg[1] == '*' && seg.back() == '}';
}

[[noreturn]] void bad_pattern(std::string_view pattern, std::string_view why) {
  log::get("fenndb_client_lib::api::router")->critical("bad route pattern {}: {}", pattern, why);
  std::abort();
}

// Percent-decodes one parameter; the message says why it cannot be text.
std::optional<std::string> decode_param(std::string_view raw, std::string& why) {
  auto pct = boost::urls::make_pct_string_view(boost::core::string_view(raw.data(), raw.size()));
  if (!pct) {
    why = pct.error().message();
    return std::nullopt;
  }
  std::string decoded = pct->decode();
  // Bytes that the lossy conversion would alter are not UTF-8; "%FF" is refused here although its
  // escape is well formed.
  if (records::to_utf8_lossy(decoded) != decoded) {
    why = "invalid utf-8 sequence in path parameter";
    return std::nullopt;
  }
  return decoded;
}

}  // namespace

// These are defined here because unique_ptr needs the complete Node to destroy it, and the header
// only declares it.
Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(http::verb method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') bad_pattern(pattern, "must start with /");
  // The list keeps its own copy of the handler, as the tree takes the original at the end.
  entries_.push_back({method, std::string(pattern), handler});
  const auto segs = split_segments(pattern);
  Node* n = root_.get();
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string_view seg = segs[i];
    if (is_rest(seg)) {
      if (i + 1 != segs.size()) bad_pattern(pattern, "{*name} must come last");
      const std::string name(seg.substr(2, seg.size() - 3));
      if (!n->rest) {
        n->rest = std::make_unique<Node>();
        n->rest_name = name;
      } else if (n->rest_name != name) {
        bad_pattern(pattern, "a second name for one {*name}");
      }
      n = n->rest.get();
    } else if (is_param(seg)) {
      const std::string name(seg.substr(1, seg.size() - 2));
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        bad_pattern(pattern, "a second name for one parameter");
      }
      n = n->param.get();
    } else {
      auto& child = n->literals[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  if (!n->methods.emplace(method, std::move(handler)).second) bad_pattern(pattern, "method given twice");
}

// Call this after add(): it walks existing nodes and creates none, and a missing route aborts.
void Router::fall_through(std::string_view pattern) {
  fall_through_.emplace_back(pattern);
  const auto segs = split_segments(pattern);
  Node* n = root_.get();
  for (std::string_view seg : segs) {
    if (is_rest(seg)) n = n->rest.get();
    else if (is_param(seg)) n = n->param.get();
    else {
      auto it = n->literals.find(seg);
      n = it == n->literals.end() ? nullptr : it->second.get();
    }
    if (!n) bad_pattern(pattern, "no such route");
  }
  n->fall_through = true;
}

// Routes go in first because fall_through() needs their nodes. The prefix is joined as text, so
// "/api/v1" with "/x" gives "/api/v1/x".
void Router::nest(std::string_view prefix, Router inner) {
  for (auto& e : inner.entries_) add(e.method, std::string(prefix) + e.pattern, std::move(e.handler));
  for (auto& p : inner.fall_through_) fall_through(std::string(prefix) + p);
}

void Router::merge(Router other) { nest("", std::move(other)); }

size_t Router::route_count() const { return entries_.size(); }

// The handler in the result points into the tree, so it is valid only while the router's nodes
// live.
Router::Match Router::match(http::verb method, std::string_view path) const {
  Match m;
  if (path.empty() || path.front() != '/') return m;
  const auto segs = split_segments(path);

  struct Candidate {
    const Node* node;
    std::vector<std::pair<std::string_view, std::string_view>> raw_params;
  };
  std::vector<http::verb> allowed;
  bool first_seen = false;
  bool decided = false;
  std::optional<Candidate> found;

  // Visits the routes that match, most specific first, until one decides.
  auto consider = [&](const Candidate& c) {
    const Node& n = *c.node;
    if (n.methods.empty()) return;
    const bool serves = n.methods.count(method) ||
                        (method == http::verb::head && n.methods.count(http::verb::get));
    if (serves) {
      found = c;
      decided = true;
      return;
    }
    for (const auto& [v, h] : n.methods) allowed.push_back(v);
    first_seen = true;
    // Without the mark, a route that matches the path ends the search even when a later one serves
    // the method: with GET "/a/{x}" and POST "/a/{*y}", POST "/a/b" gets 405.
    if (!n.fall_through) decided = true;
  };

  std::vector<std::pair<std::string_view, std::string_view>> params;
  auto walk = [&](auto& self, const Node& n, size_t i) -> void {
    if (decided) return;
    if (i == segs.size()) {
      consider({&n, params});
      return;
    }
    // A text match that leads nowhere does not end the search: with "/a/b" and "/{x}/d", the path
    // "/a/d" enters "a", finds no "d" and comes back to try x = "a".
    if (auto it = n.literals.find(segs[i]); it != n.literals.end()) self(self, *it->second, i + 1);
    if (decided) return;
    if (n.param && !segs[i].empty()) {
      params.emplace_back(n.param_name, segs[i]);
      self(self, *n.param, i + 1);
      params.pop_back();
    }
    if (decided) return;
    if (n.rest) {
      // The segment is a view into path, so the pointer difference is its position: for
      // "/files/a/b" the second segment starts at 7 and the rest is "a/b".
      const size_t offset = static_cast<size_t>(segs[i].data() - path.data());
      const std::string_view rest = path.substr(offset);
      if (rest.empty()) return;
      params.emplace_back(n.rest_name, rest);
      consider({n.rest.get(), params});
      params.pop_back();
    }
  };
  walk(walk, *root_, 0);

  if (found) {
    const Node& n = *found->node;
    auto it = n.methods.find(method);
    if (it == n.methods.end()) it = n.methods.find(http::verb::get);
    // Decoding follows the split and the choice of route, so "%2F" puts a slash inside one
    // parameter, and a bad escape gives 400 rather than a try at another route.
    for (const auto& [name, raw] : found->raw_params) {
      std::string why;
      auto value = decode_param(raw, why);
      if (!value) {
        m.kind = Match::Kind::kInvalidPath;
        m.detail = std::move(why);
        m.params.clear();
        return m;
      }
      m.params.push_back({std::string(name), std::move(*value)});
    }
    m.kind = Match::Kind::kFound;
    m.handler = &it->second;
    return m;
  }
  if (!first_seen) return m;
  m.kind = Match::Kind::kMethodNotAllowed;
  for (http::verb v : kAllowOrder) {
    const bool listed = std::find(allowed.begin(), allowed.end(), v) != allowed.end() ||
                        (v == http::verb::head &&
                         std::find(allowed.begin(), allowed.end(), http::verb::get) != allowed.end());
    if (!listed) continue;
    if (!m.allow.empty()) m.allow += ',';
    m.allow += std::string(http::to_string(v));
  }
  return m;
}

boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
  Match m = match(request.message.method(), request.path);
  switch (m.kind) {
    case Match::Kind::kNotFound: co_return empty_response(http::status::not_found);
    case Match::Kind::kMethodNotAllowed: {
      Response r = empty_response(http::status::method_not_allowed);
      r.headers.emplace_back("Allow", m.allow);
      co_return r;
    }
    case Match::Kind::kInvalidPath:
      co_return text_response(http::status::bad_request, "Invalid URL: " + m.detail);
    case Match::Kind::kFound: break;
  }
  request.params = std::move(m.params);
  co_return co_await (*m.handler)(request);
}

}  // namespace fenndb::api
