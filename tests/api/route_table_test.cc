/*
 * Checks how the router resolves a method and a path, without opening a socket. Four tests build
 * the application's full table and ask match() for the outcome; one builds two small routers by
 * hand to isolate fall_through, and the last looks at the placeholder response on its own. A match
 * carries a kind, the Allow list for a refused method, the handler and the decoded parameters, and
 * the tests read these directly. No handler runs here, so a path counts as found whether or not
 * its relationship exists.
 */
#include "api/route_table.h"

#include <gtest/gtest.h>

#include "api_fixture.h"

namespace fenndb::api::test {
namespace {

using http::verb;

TEST(RouteTable, EveryMethodAndPathPairIsEntered) {
  const Router r = build_api_router(test_state());
  // The count is exact, so adding or removing a row must change this number too. It catches a lost
  // row that no path in the other tests would touch.
  EXPECT_EQ(r.route_count(), 66u);
}

// What the table answers before (or instead of) any handler of a later
// issue: the row's 501, or the router's own 404 and 405.
struct MatchCase {
  verb method;
  const char* path;
  Router::Match::Kind kind;
  const char* allow;
};

TEST(RouteTable, MatchingPrefersTextThenParameterThenRest) {
  const Router r = build_api_router(test_state());
  using K = Router::Match::Kind;
  // GET on files/rel/open is found although the text route there takes POST, because matching goes
  // on to the route with the rest parameter. PATCH has no taker in either, so its Allow list joins
  // the methods of both. A browse path that ends in the slash after the relationship is not found:
  // the rest parameter needs some text.
  const MatchCase cases[] = {
      {verb::get, "/api/v1/sync/pause-all", K::kMethodNotAllowed, "POST"},
      {verb::get, "/api/v1/sync/runner/status", K::kFound, ""},
      {verb::post, "/api/v1/settings", K::kMethodNotAllowed, "GET,HEAD,PATCH"},
      {verb::get, "/api/v1/no-such-route", K::kNotFound, ""},
      {verb::get, "/status", K::kNotFound, ""},
      // Other methods of the fixed POST paths reach the file routes.
      {verb::get, "/api/v1/files/rel/open", K::kFound, ""},
      {verb::put, "/api/v1/files/rel/rename", K::kFound, ""},
      {verb::delete_, "/api/v1/files/rel/restore", K::kFound, ""},
      {verb::get, "/api/v1/files/rel/copy", K::kFound, ""},
      {verb::put, "/api/v1/files/rel/symlink", K::kFound, ""},
      {verb::patch, "/api/v1/files/rel/open", K::kMethodNotAllowed, "GET,HEAD,POST,PUT,DELETE"},
      {verb::put, "/api/v1/files/rel/docs/open", K::kFound, ""},
      {verb::get, "/api/v1/browse/rel/deleted", K::kFound, ""},
      {verb::get, "/api/v1/browse/rel/deleted/inner", K::kFound, ""},
      {verb::get, "/api/v1/browse/rel/", K::kNotFound, ""},
      {verb::head, "/api/v1/events", K::kFound, ""},
      {verb::delete_, "/api/v1/shares/rel/links/key", K::kFound, ""},
      {verb::get, "/api/v1/shares/rel/links/key", K::kMethodNotAllowed, "DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.path);
    const auto m = r.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.allow, c.allow);
  }
}

TEST(RouteTable, DeletedListingIsItsOwnRouteNotABrowseOfAFolderNamedDeleted) {
  const Router r = build_api_router(test_state());
  const auto deleted = r.match(verb::get, "/api/v1/browse/rel/deleted");
  const auto folder = r.match(verb::get, "/api/v1/browse/rel/deletedx");
  ASSERT_EQ(deleted.kind, Router::Match::Kind::kFound);
  ASSERT_EQ(folder.kind, Router::Match::Kind::kFound);
  // Both paths are found, so the kind alone could not tell the two routes apart.
  EXPECT_NE(deleted.handler, folder.handler);
  ASSERT_EQ(folder.params.size(), 2u);
  EXPECT_EQ(folder.params[1].key, "path");
  EXPECT_EQ(folder.params[1].value, "deletedx");
  // Only the relationship id is left, since "deleted" was matched as text and is not handed on as
  // a path.
  EXPECT_EQ(deleted.params.size(), 1u);
}

TEST(RouteTable, ParametersArriveDecoded) {
  const Router r = build_api_router(test_state());
  // The rest parameter spans two segments and arrives decoded: %2F becomes a slash that can no
  // longer be told from a literal one, and the plus sign stays a plus.
  const auto m = r.match(verb::get, "/api/v1/files/my%20rel/a%2Fb/c+d%C3%A9");
  ASSERT_EQ(m.kind, Router::Match::Kind::kFound);
  ASSERT_EQ(m.params.size(), 2u);
  EXPECT_EQ(m.params[0].key, "relationship_id");
  EXPECT_EQ(m.params[0].value, "my rel");
  EXPECT_EQ(m.params[1].value, "a/b/c+d\xC3\xA9");

  // %FF is a well-formed escape whose byte is not valid UTF-8, while %zz is no escape at all. Both
  // get a kind of their own, apart from an unknown path.
  const auto bad_utf8 = r.match(verb::get, "/api/v1/sync/%FF");
  EXPECT_EQ(bad_utf8.kind, Router::Match::Kind::kInvalidPath);
  const auto bad_escape = r.match(verb::get, "/api/v1/sync/%zz");
  EXPECT_EQ(bad_escape.kind, Router::Match::Kind::kInvalidPath);
}

TEST(Router, FallThroughSendsOtherMethodsToTheNextMatch) {
  auto h = [](std::string tag) -> Handler {
    return [tag](Request&) -> boost::asio::awaitable<Response> { co_return json_response(tag); };
  };
  Router plain, with;
  // Both routers get the same two routes, so any difference in their answers comes from
  // fall_through alone.
  for (Router* r : {&plain, &with}) {
    r->add(verb::post, "/files/{rel}/open", h("open"));
    r->add(verb::get, "/files/{rel}/{*path}", h("file"));
  }
  with.fall_through("/files/{rel}/open");
  EXPECT_EQ(plain.match(verb::get, "/files/r/open").kind, Router::Match::Kind::kMethodNotAllowed);
  const auto m = with.match(verb::get, "/files/r/open");
  ASSERT_EQ(m.kind, Router::Match::Kind::kFound);
  EXPECT_EQ(m.params.back().value, "open");
  // A method no route of the chain serves is still 405, listing them all.
  const auto none = with.match(verb::patch, "/files/r/open");
  EXPECT_EQ(none.kind, Router::Match::Kind::kMethodNotAllowed);
  // Only GET and POST were added; HEAD is listed because it comes with GET.
  EXPECT_EQ(none.allow, "GET,HEAD,POST");
}

// Every row has its handler now; a row added before its handler answers so.
TEST(RouteTable, AnUnbuiltRowAnswers501WithAJsonError) {
  // The row is named by its pattern without the /api/v1 prefix, and the message puts the prefix in
  // front.
  const Response r = not_built_response(verb::get, "/snapshots/{relationship_id}");
  EXPECT_EQ(r.status, http::status::not_implemented);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"category":"not_implemented","error":"not implemented: GET /api/v1/snapshots/{relationship_id}"})");
}

}  // namespace
}  // namespace fenndb::api::test
