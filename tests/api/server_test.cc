/*
 * Runs the HTTP server on a real port and checks what it does around the handlers: limits on body,
 * head and connections, refusals, timeouts, keep-alive and the graceful stop. Many tests use a
 * small probe router whose run counter, shared with the test, tells whether a request got as far
 * as the handler's own work. Ordinary exchanges go through TestServer::call; where the exact
 * bytes, the timing or the number of connections matter, the test opens a Connection and sends raw
 * text. Several tests end with a plain request to show that serving goes on after a refusal.
 */
#include "api/server.h"

#include <gtest/gtest.h>

#include "api/blocking.h"
#include "api/rejections.h"
#include "api_fixture.h"
#include "records/api_requests.h"
#include "test_util/temp_dir.h"

namespace fenndb::api::test {
namespace {

using http::verb;

// A router with one JSON-body route that records what it read.
struct Probe {
  // Atomic because handlers count up outside the test's own thread.
  std::atomic<int> runs{0};
  // A plain string, so read it only after the reply has arrived, when the handler is done writing
  // it.
  std::string last_path;
};

// The routes cover a handler that parses its body, one that never looks at it and one that needs
// only a path parameter. The first two lambdas share ownership of the probe, so it lives as long
// as the router or the test needs it.
Router probe_router(std::shared_ptr<Probe> probe) {
  Router r;
  r.add(verb::post, "/api/v1/probe", [probe](Request& req) -> boost::asio::awaitable<Response> {
    auto body = read_json_body<records::OpenFolderRequest>(req);
    // The error side is itself a finished Response and goes out as it is. Because the counter
    // comes after this line, a refused body leaves it at 0.
    if (!body) co_return std::move(body).error();
    ++probe->runs;
    probe->last_path = body->path;
    co_return json_response("{}");
  });
  r.add(verb::post, "/api/v1/ignore", [probe](Request&) -> boost::asio::awaitable<Response> {
    ++probe->runs;
    co_return json_response("{}");
  });
  r.add(verb::get, "/api/v1/echo/{id}", [](Request& req) -> boost::asio::awaitable<Response> {
    co_return json_response(std::string(req.param("id")));
  });
  return r;
}

struct RefusalCase {
  const char* name;
  const char* content_type;  // nullptr: no Content-Type
  std::string body;
  unsigned status;
  // Compared only up to its own length, because details from the parser may follow it.
  std::string text_prefix;
};

TEST(Server, JsonBodiesAreRefusedBeforeTheHandlerRuns) {
  auto probe = std::make_shared<Probe>();
  TestServer server(probe_router(probe));
  // The rows follow the order of the checks. The first two bodies are valid JSON, so only the
  // content type can cause the 415; text that does not parse gives 400; JSON that parses but does
  // not fit the target type gives 422.
  const RefusalCase cases[] = {
      {"text/plain", "text/plain", R"({"path":"/x"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type", nullptr, R"({"path":"/x"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"syntax", "application/json", R"({"path":)", 400, "Failed to parse the request body as JSON: "},
      {"wrong kind", "application/json", R"({"path":1.5})", 422,
       "Failed to deserialize the JSON body into the target type: path: invalid type"},
      {"missing key", "application/json", R"({})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `path`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    if (c.content_type) headers.push_back(std::string("Content-Type: ") + c.content_type);
    const Reply r = server.call("POST", "/api/v1/probe", c.body, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body.substr(0, c.text_prefix.size()), c.text_prefix) << r.body;
    // A 415 carries no parser details, so here the whole body must match and not just its start.
    if (c.status == 415) EXPECT_EQ(r.body, c.text_prefix);
  }
  EXPECT_EQ(probe->runs, 0);

  // The accepted counterpart: a type with a +json suffix and a charset counts as JSON, and a key
  // the target type does not know is ignored.
  const Reply ok = server.call("POST", "/api/v1/probe", R"({"path":"/x","extra":[1]})",
                               {"Content-Type: application/vnd.x+json; charset=utf-8"});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(probe->runs, 1);
  EXPECT_EQ(probe->last_path, "/x");
}

TEST(Server, BodyLimitIsExactAndHoldsWhereTheBodyIsIgnored) {
  auto probe = std::make_shared<Probe>();
  TestServer server(probe_router(probe));
  // A JSON body of exactly the limit: one long string value.
  std::string at_limit = R"({"path":")";
  // The opening text is 9 bytes and the closing quote and brace are 2, so the filler is kBodyLimit
  // - 11 and the sum is exactly kBodyLimit.
  at_limit += std::string(kBodyLimit - at_limit.size() - 2, 'a');
  at_limit += "\"}";
  ASSERT_EQ(at_limit.size(), kBodyLimit);
  const Reply read = server.call("POST", "/api/v1/probe", at_limit, {"Content-Type: application/json"});
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(probe->runs, 1);

  // A space after the closing brace is still valid JSON, so the size is the only reason to refuse
  // this body.
  const std::string over = at_limit + " ";
  // The second route never asks for its body, so a 413 there shows that the limit does not depend
  // on the handler reading it.
  for (const char* target : {"/api/v1/probe", "/api/v1/ignore"}) {
    SCOPED_TRACE(target);
    const Reply r = server.call("POST", target, over, {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  }
  EXPECT_EQ(probe->runs, 1);
}

TEST(Server, ChunkedBodyOverTheLimitIsRefused) {
  auto probe = std::make_shared<Probe>();
  TestServer server(probe_router(probe));
  Connection c(server.port());
  std::string req = fmt::format("POST /api/v1/ignore HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: chunked\r\n\r\n",
                                server.host());
  // A chunked request announces no total, so the size shows only as the chunks are counted. Three
  // chunks of 1048576 bytes, 100000 in hex, make 3145728 bytes; that sum must stay above
  // kBodyLimit for this test to mean anything.
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 3; ++i) req += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  // The zero-length chunk ends the body properly, so the refusal is about size and not about a
  // message cut short.
  req += "0\r\n\r\n";
  c.send(req);
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
  EXPECT_EQ(probe->runs, 0);
}

TEST(Server, RefusalQuotesAtMostTheFirst200CharactersOfABadValue) {
  Router r;
  r.add(verb::patch, "/settings", [](Request& req) -> boost::asio::awaitable<Response> {
    auto body = read_json_body<records::UpdateSettingsRequest>(req);
    if (!body) co_return std::move(body).error();
    co_return json_response("{}");
  });
  r.add(verb::get, "/page", [](Request& req) -> boost::asio::awaitable<Response> {
    auto q = read_query<records::PagingQuery>(req);
    if (!q) co_return std::move(q).error();
    co_return json_response("{}");
  });
  TestServer server(std::move(r));
  const std::string huge(1'000'000, 'v');
  const Reply body = server.call("PATCH", "/settings", R"({"sync_interval_seconds":")" + huge + "\"}",
                                 {"Content-Type: application/json"});
  EXPECT_EQ(body.status, 422u);
  const std::string expected_start =
      "Failed to deserialize the JSON body into the target type: sync_interval_seconds: invalid type: string \"" +
      std::string(200, 'v') + "...\", expected u64 at line 1 column ";
  EXPECT_EQ(body.body.substr(0, expected_start.size()), expected_start);
  // The expected start already ends in "column ", so the 20 characters of slack leave room for the
  // number but not for more of the quoted value.
  EXPECT_LT(body.body.size(), expected_start.size() + 20);

  // 50,000 digits cannot fit a u64. The answer is 400 where the body got 422, and it has no line
  // or column, so the text can be compared whole. The target must stay below kHeadLimit, or the
  // head would be refused first.
  const Reply query = server.call("GET", "/page?limit=" + std::string(50'000, '7'));
  EXPECT_EQ(query.status, 400u);
  EXPECT_EQ(query.body, "Failed to deserialize query string: limit: invalid value: string \"" +
                            std::string(200, '7') + "...\", expected u64");
}

TEST(Server, HeadOverTheLimitGets431AndAHeadThatNeverEndsIsClosed) {
  auto probe = std::make_shared<Probe>();
  ServerOptions opts;
  // Kept short so that the unfinished head below is given up quickly; the 5 seconds allowed there
  // are slack for a slow machine.
  opts.head_timeout = std::chrono::milliseconds(300);
  TestServer server(probe_router(probe), opts);
  {
    Connection c(server.port());
    // The value of X-Big alone is kHeadLimit long, so the request line and the other fields push
    // the head over the limit.
    c.send(raw_request("GET", "/api/v1/echo/x", server.host(), {}, {"X-Big: " + std::string(kHeadLimit, 'h')}));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431u);
  }
  {
    Connection c(server.port());
    // The Host line never ends, so no complete request exists to answer and the server can only
    // close.
    c.send("GET /api/v1/echo/x HTTP/1.1\r\nHost: ");
    EXPECT_TRUE(c.closed_within(std::chrono::seconds(5)));
  }
  // Serving goes on.
  EXPECT_EQ(server.call("GET", "/api/v1/echo/x").status, 200u);
}

TEST(Server, ABodyThatTricklesInIsCutAtTheHeadTimeout) {
  auto probe = std::make_shared<Probe>();
  ServerOptions opts;
  opts.head_timeout = std::chrono::milliseconds(300);
  TestServer server(probe_router(probe), opts);
  Connection c(server.port());
  // The head says 1000 bytes; only a few come.
  std::string head = raw_request("POST", "/api/v1/probe", server.host(), std::string(1000, 'a'),
                                 {"Content-Type: application/json"});
  // Cutting 990 bytes off the end leaves the complete head and 10 of the 1000 body bytes. The
  // server is thus waiting inside the body, which shows that the timeout covers that part too.
  c.send(head.substr(0, head.size() - 990));
  EXPECT_TRUE(c.closed_within(std::chrono::seconds(5)));
  EXPECT_EQ(probe->runs, 0);
  EXPECT_EQ(server.call("GET", "/api/v1/echo/x").status, 200u);
}

TEST(Server, TwoHostFieldsAreABadRequestWhateverTheyName) {
  auto probe = std::make_shared<Probe>();
  TestServer server(probe_router(probe));
  // The first round repeats the correct host and the second names another one. Both are refused
  // alike, because the number of fields decides and not their values.
  for (const std::string& second : {server.host(), std::string("evil.example")}) {
    SCOPED_TRACE(second);
    Connection c(server.port());
    c.send(raw_request("GET", "/api/v1/echo/x", server.host(), {}, {"Host: " + second}));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    EXPECT_EQ(r->body, "Invalid request: more than one Host field");
  }
}

TEST(Server, ConnectionsPastTheCapAreClosedAndRoomComesBack) {
  auto probe = std::make_shared<Probe>();
  ServerOptions opts;
  opts.max_connections = 3;
  TestServer server(probe_router(probe), opts);
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Connection>(server.port()));
    // An answered request proves the server holds this one.
    held.back()->send(raw_request("GET", "/api/v1/echo/x", server.host()));
    // Reading the reply matters: a client can be connected while the server has not accepted it
    // yet, and the cap would then not be reached for certain.
    ASSERT_TRUE(held.back()->read());
  }
  Connection over(server.port());
  EXPECT_TRUE(over.closed_within(std::chrono::seconds(5)));
  // This closes one connection from the client's side. The server notices in its own time, so the
  // loop below keeps trying for up to 5 seconds.
  held.pop_back();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    // Each try needs a new connection, since one that came too early is closed by the server.
    Connection again(server.port());
    again.send(raw_request("GET", "/api/v1/echo/x", server.host()));
    auto r = again.read();
    served = r && r->status == 200u;
  }
  EXPECT_TRUE(served);
}

TEST(Server, MalformedRequestsAreRefusedAndServingGoesOn) {
  auto probe = std::make_shared<Probe>();
  TestServer server(probe_router(probe));
  // Three separate faults: no valid request line, an unsupported HTTP version and a Content-Length
  // that is not a number. Each must get a 400 reply, not just a closed connection.
  for (std::string bad : {std::string("NOT HTTP AT ALL\r\n\r\n"), std::string("GET / HTTP/9.9\r\n\r\n"),
                          fmt::format("GET /api/v1/echo/x HTTP/1.1\r\nHost: {}\r\nContent-Length: zz\r\n\r\n",
                                      server.host())}) {
    Connection c(server.port());
    c.send(bad);
    auto r = c.read();
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400u) << bad;
  }
  EXPECT_EQ(server.call("GET", "/api/v1/echo/a%20b").body, "a b");
  EXPECT_EQ(probe->runs, 0);
}

TEST(Server, KeepAliveServesRequestsInTurnAndHeadHasNoBody) {
  auto probe = std::make_shared<Probe>();
  TestServer server(probe_router(probe));
  Connection c(server.port());
  // Both requests leave in one write, so the second may already be waiting while the first is
  // served. The replies must still come in the order of the requests.
  c.send(raw_request("GET", "/api/v1/echo/one", server.host()) + raw_request("GET", "/api/v1/echo/two", server.host()));
  auto one = c.read();
  auto two = c.read();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body, "one");
  EXPECT_EQ(two->body, "two");
  c.send(raw_request("HEAD", "/api/v1/echo/three", server.host()));
  // The reply to HEAD announces 5 bytes, the length of "three", but sends none. The reader has to
  // know this, or it would wait for them.
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("content-length"), "5");
  // Had the HEAD reply carried a body, those bytes would now stand in front of this answer and
  // spoil it.
  c.send(raw_request("GET", "/api/v1/echo/four", server.host()));
  auto four = c.read();
  ASSERT_TRUE(four);
  EXPECT_EQ(four->body, "four");
}

TEST(Server, NotFoundIsEmptyAndWrongMethodListsTheAllowedOnes) {
  TestServer server(build_api_router(test_state()));
  const Reply nf = server.call("GET", "/api/v1/nothing/here");
  EXPECT_EQ(nf.status, 404u);
  EXPECT_EQ(nf.body, "");
  const Reply na = server.call("GET", "/api/v1/sync/pause-all");
  EXPECT_EQ(na.status, 405u);
  EXPECT_EQ(na.header("allow"), "POST");
  EXPECT_EQ(na.body, "");
  // No cross-origin headers, ever.
  const Reply pre = server.call("OPTIONS", "/api/v1/shutdown", {}, {"Origin: http://127.0.0.1"});
  EXPECT_EQ(pre.header("access-control-allow-origin"), "");
}

TEST(Server, BindingAnAddressInUseFails) {
  TestServer first(build_api_router(test_state()));
  ServerOptions opts;
  // The first server must stay alive until the end, so that its port is still taken when the
  // second one starts.
  opts.port = first.port();
  auto second = ApiServer::start(build_api_router(test_state()), opts);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "server");
}


TEST(Server, GracefulStopLeavesARequestThatRunsOverBehind) {
  // The flags are shared because the blocking work can outlive the handler that started it;
  // references to locals of the handler would dangle.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Router r;
  r.add(verb::get, "/api/v1/stuck", [started, finished](Request& req) -> boost::asio::awaitable<Response> {
    *started = true;
    co_await run_blocking(req.blocking, [finished] {
      // A sleep cannot be interrupted, and 1500 ms is far longer than the 200 ms the stop is
      // given.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      *finished = true;
      return true;
    });
    co_return json_response("{}");
  });
  auto server = std::make_unique<TestServer>(std::move(r));
  Connection idle(server->port());  // keep-alive, no request: closed at once
  Connection busy(server->port());
  busy.send(raw_request("GET", "/api/v1/stuck", server->host()));
  // The stop must find the request under way, however slowly it was read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!*started && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // If the request had not begun, the stop could find nothing to wait for and the check for false
  // below would prove nothing.
  ASSERT_TRUE(*started);
  const auto t0 = std::chrono::steady_clock::now();
  // False says that a request was still running when the 200 ms were over.
  EXPECT_FALSE(server->server().graceful_stop(std::chrono::milliseconds(200)));
  // The bound lies between the 200 ms wait and the 1500 ms sleep, so passing it means the stop
  // gave up on the work and did not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  EXPECT_FALSE(idle.read());
  // The work left behind finishes on its own and touches nothing freed.
  server.reset();
  while (!*finished && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*finished);
}

}  // namespace
}  // namespace fenndb::api::test
