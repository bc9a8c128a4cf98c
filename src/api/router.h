// Router: the method and path table of the local API and its matching rules.
//
// A pattern is a path of segments: text, "{name}" (one non-empty segment) or,
// last, "{*name}" (the non-empty rest of the path, slashes included). Among
// the routes that match a path, text beats a parameter at the same place and
// a parameter beats "{*name}"; the first match in that order is the path's
// route. Text segments are compared with the path as sent; parameters are
// percent-decoded ("+" stays "+") and must be UTF-8.
//
// The path's route answers for its methods; another method gets 405 with an
// Allow header, unless the route was marked fall_through(), in which case the
// next matching route that serves the method answers. HEAD is served by a
// GET handler when the route has no HEAD of its own.
//
// Thread safety: built on one thread, then only read (dispatch is const and
// may run on many threads at once).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/request.h"
#include "api/response.h"

namespace fenndb::api {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // REQUIRES: `pattern` starts with "/" and (method, pattern) is new.
  void add(http::verb method, std::string_view pattern, Handler handler);
  // Methods that `pattern`'s route does not serve go on to the next match.
  void fall_through(std::string_view pattern);
  // Adds every route of `inner` under `prefix` ("/api/v1").
  void nest(std::string_view prefix, Router inner);
  // Adds every route of `other` as it is.
  void merge(Router other);

  struct Match {
    enum class Kind { kFound, kNotFound, kMethodNotAllowed, kInvalidPath };
    Kind kind = Kind::kNotFound;
    const Handler* handler = nullptr;
    std::vector<records::FormPair> params;
    std::string allow;   // kMethodNotAllowed: "GET,HEAD,POST"
    std::string detail;  // kInvalidPath: the decoder's message
  };
  Match match(http::verb method, std::string_view path) const;

  // Matches the request's path and runs its handler, or answers 404 (empty),
  // 405 (empty, Allow) or 400 "Invalid URL: {detail}".
  boost::asio::awaitable<Response> dispatch(Request& request) const;

  size_t route_count() const;

 private:
  struct Node;
  struct Entry {
    http::verb method;
    std::string pattern;
    Handler handler;
  };
  std::unique_ptr<Node> root_;
  std::vector<Entry> entries_;  // registration order, for nest and merge
  std::vector<std::string> fall_through_;
};

}  // namespace fenndb::api
