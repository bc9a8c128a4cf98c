// The event-stream listener against fenndb-test-server.
#include "sync/runner/sse_listener.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "runner_fixture.h"
#include "test_util/test_server.h"

namespace fenndb::sync {
namespace {

using std::chrono::milliseconds;
using testing::eventually;

// Each test gets a server of its own and a connection that points to it, so counters, faults and
// recorded requests start afresh.
class SseListenerTest : public ::testing::Test {
 protected:
  // The options let a derived fixture start the server with other arguments.
  explicit SseListenerTest(fenndb::testing::TestServerOptions options = {}) : server(std::move(options)) {
    conn.id = "c1";
    conn.name = "Srv";
    // The extra slash is deliberate: the listener has to join the address and the path without
    // doubling it, which the check of the request target relies on.
    conn.url = server.base_url() + "/";
    conn.auth_type = records::AuthType::kApiKey;
    conn.api_key = server.api_key();
  }
  // Includes requests that were answered with an error, so its size is the number of connection
  // attempts.
  std::vector<nlohmann::json> stream_requests() {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests())
      if (r["target"].get<std::string>().starts_with("/system/events")) out.push_back(r);
    return out;
  }
  // The next change a frame carried, past the notices of opened streams.
  std::optional<ServerChange> next(Receiver<ServerChange>& rx, milliseconds limit = milliseconds(5000)) {
    std::optional<ServerChange> got;
    // An empty channel leaves got empty and the poll goes on; a notice is counted and the next
    // item taken at once; anything else ends the wait. After the limit the result is empty.
    eventually([&] {
      while ((got = rx.channel().try_receive()) && got->event_type == "stream_opened") ++opened_notices;
      return got.has_value();
    }, limit);
    return got;
  }
  // Grows only as next() passes over notices, so those still in the channel are not counted.
  size_t opened_notices = 0;
  // Listener threads are detached: let each one notice its receiver is gone
  // and end before the process exits, so none is caught mid-request. A
  // listener only notices at a send, so the event names a path under every
  // prefix these tests listen on; the server drops a stream once a write to
  // it fails, so no stream left means every listener has closed its own.
  void TearDown() override {
    const nlohmann::json last = {{"event_type", "entries_created"},
                                 {"entries", {{{"path", "/teardown"}}, {{"path", "/docs/teardown"}}}}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Publishing returns how many streams were written to. The deadline keeps a listener that does
    // not end from hanging the run.
    while (server.publish_event(last) > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  // Short waits so that tests with failing connections finish quickly: the first retry comes after
  // 50 ms and the second after 100 ms.
  SseListenerOptions fast{milliseconds(50), milliseconds(200), milliseconds(50)};
  fenndb::testing::TestServer server;
  records::RemoteConnection conn;
};

// Blanks around the address and its trailing slash are removed. In the prefix, slashes stay while
// the space, & and = are escaped; a bare & would start another query parameter. With no prefix or
// with two, the parameter is left out.
TEST(EventStreamUrl, PrefixEncodedOnlyForExactlyOne) {
  records::RemoteConnection c;
  c.url = " http://h:1/ ";
  const std::string base = "http://h:1/system/events?events=entries_created,entries_deleted";
  EXPECT_EQ(event_stream_url(c, {"/"}), base + "&path_prefix=/");
  EXPECT_EQ(event_stream_url(c, {"/a b&c=d/"}), base + "&path_prefix=/a%20b%26c%3Dd/");
  EXPECT_EQ(event_stream_url(c, {}), base);
  EXPECT_EQ(event_stream_url(c, {"/a/", "/b/"}), base);
}

TEST_F(SseListenerTest, ChangesUnderThePrefixArriveInOrderWithTheRawKey) {
  auto rx = spawn_sse_listener(conn, {"/docs/"}, fast);
  // An event published before the stream is open would reach nobody, so the tests wait for the
  // counter first.
  ASSERT_TRUE(eventually([&] { return server.counter("event_streams_open") >= 1; }));
  server.publish_event({{"event_type", "entries_created"},
                        {"entries", {{{"path", "/docs/a.txt"}}, {{"path", "/other/b"}}, {{"path", "/docs/c"}}}}});
  // /other/b lies outside the prefix, so the second change received must already be /docs/c.
  auto a = next(rx);
  auto c = next(rx);
  ASSERT_TRUE(a && c);
  EXPECT_EQ(*a, (ServerChange{"entries_created", "/docs/a.txt"}));
  EXPECT_EQ(*c, (ServerChange{"entries_created", "/docs/c"}));
  auto reqs = stream_requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["target"], "/system/events?events=entries_created,entries_deleted&path_prefix=/docs/");
  bool bearer = false;
  // The value is compared only for the authorization header, in either spelling; any other header
  // counts as false.
  for (const auto& h : reqs[0]["headers"])
    bearer |= h[0] == "authorization" || h[0] == "Authorization" ? h[1] == "Bearer " + server.api_key() : false;
  EXPECT_TRUE(bearer);
  // The API key itself is the bearer token, without a token exchange beforehand.
  EXPECT_EQ(server.counter("token_exchanges"), 0u);
}

// A server that puts the paths only in the payload's entries.
class SseListenerPayloadForm : public SseListenerTest {
 protected:
  SseListenerPayloadForm()
      : SseListenerTest(fenndb::testing::TestServerOptions{.extra_args = {"--event-form", "payload"}}) {}
};

TEST_F(SseListenerPayloadForm, AServerChangeArrivesFromThePayloadsEntries) {
  auto rx = spawn_sse_listener(conn, {"/docs/"}, fast);
  ASSERT_TRUE(eventually([&] { return server.counter("event_streams_open") >= 1; }));
  // A real upload, so the server builds the event itself. The change carries the path without the
  // leading /files of the request.
  ASSERT_EQ(server.authed("PUT", "/files/docs/a.txt", "a").status, 201);
  auto got = next(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ServerChange{"entries_created", "/docs/a.txt"}));
}

// The listener has no prefixes here, so changes of any path are passed on.
TEST_F(SseListenerTest, FramesSplitAcrossWritesAndCrlfLinesAreRead) {
  auto rx = spawn_sse_listener(conn, {}, fast);
  ASSERT_TRUE(eventually([&] { return server.counter("event_streams_open") >= 1; }));
  // The first write stops inside the JSON string, after /x/y. The second completes that frame,
  // then adds a keepalive comment, which must yield no change, and a whole frame with plain line
  // feeds.
  server.publish_raw_frame("event: entries_deleted\r\ndata: {\"entries\":[{\"path\":\"/x/y");
  server.publish_raw_frame("\"}]}\r\n\n: keepalive\n\nevent: entries_created\ndata: {\"entries\":[{\"path\":\"/z\"}]}\n\n");
  auto got = next(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ServerChange{"entries_deleted", "/x/y"}));
  got = next(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ServerChange{"entries_created", "/z"}));
}

TEST_F(SseListenerTest, ReconnectsAfterAClosedStreamAndAfterRefusals) {
  // Opens the listener's debug lines to the capture. Restore puts the filter back even if an
  // assertion leaves the test early.
  ASSERT_TRUE(log::set_filter("fenndb_client_lib::sync::sse_listener=debug,info"));
  struct Restore {
    ~Restore() { log::set_filter("info"); }
  } restore;
  log::TEST_Capture logs;
  // Two refusals, then a stream the server closes at once, then a good one.
  server.add_fault({{"path", "/system/events"}, {"status", 401}, {"times", 2}});
  // Takes effect once the two refusals are used up.
  server.add_fault({{"path", "/system/events"}, {"stream", "close"}, {"times", 1}});
  auto rx = spawn_sse_listener(conn, {"/"}, fast);
  // This counter includes streams that have closed again, so 2 means that the good stream is open.
  ASSERT_TRUE(eventually([&] { return server.counter("event_streams_open") >= 2; }));
  EXPECT_EQ(logs.matching("SSE connection to 'Srv' failed: server error: SSE returned HTTP 401 Unauthorized. Retrying in 50ms").size(), 1u);
  // The wait doubles from 50 to 100 ms, and a 401 is retried like other failures instead of ending
  // the listener.
  EXPECT_EQ(logs.matching("still failing (attempt 2). Retrying in 100ms").size(), 1u);
  EXPECT_EQ(logs.matching("SSE stream closed for 'Srv', reconnecting...").size(), 1u);
  server.publish_event({{"event_type", "entries_created"}, {"entries", {{{"path", "/after"}}}}});
  auto got = next(rx, milliseconds(8000));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/after");
  EXPECT_FALSE(logs.matching("recovered after 2 failures").empty());
}

TEST_F(SseListenerTest, EveryOpenedStreamSendsOneNoticeBeforeItsChanges) {
  // A stream the server closes at once, then one that stays.
  server.add_fault({{"path", "/system/events"}, {"stream", "close"}, {"times", 1}});
  auto rx = spawn_sse_listener(conn, {"/"}, fast);
  ASSERT_TRUE(eventually([&] { return server.counter("event_streams_open") >= 2; }));
  server.publish_event({{"event_type", "entries_created"}, {"entries", {{{"path", "/after"}}}}});
  auto got = next(rx, milliseconds(8000));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/after");
  // One for the stream that was closed at once and one for the stream that stayed. Both were
  // queued before /after, so next() has counted them by now.
  EXPECT_EQ(opened_notices, 2u);
}

TEST_F(SseListenerTest, EndsOnceTheReceiverIsGone) {
  {
    auto rx = spawn_sse_listener(conn, {"/"}, fast);
    ASSERT_TRUE(eventually([&] { return server.counter("event_streams_open") >= 1; }));
  }
  server.publish_event({{"event_type", "entries_created"}, {"entries", {{{"path", "/x"}}}}});
  // The listener gives up its stream at that send and does not come back.
  std::this_thread::sleep_for(milliseconds(500));
  // The waits in fast are at most 200 ms, so a listener that still retried would open another
  // stream within the next 500 ms and raise the counter.
  const uint64_t opened = server.counter("event_streams");
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(server.counter("event_streams"), opened);
}

// The error answer has a body without end. A listener that read it to the end would get stuck on
// the first attempt.
TEST_F(SseListenerTest, AnEndlessErrorAnswerIsCutAndRetriedWithTheBackOff) {
  log::TEST_Capture logs;
  server.add_fault({{"path", "/system/events"}, {"status", 500}, {"endless", true}, {"times", 2}});
  auto rx = spawn_sse_listener(conn, {"/"}, fast);
  ASSERT_TRUE(eventually([&] { return server.counter("event_streams_open") >= 1; }, milliseconds(10000)));
  EXPECT_EQ(logs.matching("SSE connection to 'Srv' failed: server error: SSE returned HTTP 500 Internal Server Error. "
                          "Retrying in 50ms").size(), 1u);
  // Two failed attempts and the one that opened the stream.
  EXPECT_EQ(stream_requests().size(), 3u);
}

// Nothing arrives on a stalled stream, so there is no change to send at which the listener could
// notice the missing receiver. It has to find out while it waits.
TEST_F(SseListenerTest, AStoppedListenerLeavesASilentStreamWithinTwoSeconds) {
  server.add_fault({{"path", "/system/events"}, {"stream", "stall"}});
  {
    auto rx = spawn_sse_listener(conn, {"/"}, fast);
    ASSERT_TRUE(eventually([&] { return server.counter("event_streams_live") == 1; }));
  }
  // The live counter falls when a stream closes, unlike the one for opened streams.
  EXPECT_TRUE(eventually([&] { return server.counter("event_streams_live") == 0; }, milliseconds(2000)));
  server.clear_faults();
}

}  // namespace
}  // namespace fenndb::sync
