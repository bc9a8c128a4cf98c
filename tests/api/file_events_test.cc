// GET /sync/{id}/file-events against a real server process: paths seen from
// the remote root, refusals before the stream, frames the stream cannot
// carry, and a stream that outlives the request time limit.
#include <gtest/gtest.h>

#include "api/routes/sync_file_events.h"
#include "sync_fixture.h"

namespace fenndb::api::test {
namespace {

// The first test checks the mapping from server paths to relationship paths by direct calls; the
// others open the event stream through the API and let the test server publish events or raw
// frames into it. A test stores a relationship, opens its stream, publishes, and reads until a
// known text arrives. That order matters: open returns after the upstream's count of open streams
// has risen, so what is published next has a listener. Two derived fixtures change one condition
// each in their constructors, the event form or the time limits.
TEST(RelativeToRemoteRoot, PathsInsideTheRootOnly) {
  struct Case {
    std::string root, path;
    std::optional<std::string> want;
  };
  // A root gives the same result with or without its trailing slash. "/docs2/x" begins with the
  // text "/docs" but is not inside that folder, so it must map to nothing. A path without a
  // leading slash counts as starting at "/", and an empty root behaves like "/".
  const std::vector<Case> cases = {
      {"/docs", "/docs/a/b.txt", "/a/b.txt"},
      {"/docs/", "/docs/a/b.txt", "/a/b.txt"},
      {"/docs", "/docs", "/"},
      {"/docs/", "/docs/", "/"},
      {"/docs", "/docs2/x", std::nullopt},
      {"/docs", "/other", std::nullopt},
      {"/docs", "docs/a", "/a"},
      {"/", "/any/where", "/any/where"},
      {"", "x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(routes::relative_to_remote_root(c.root, c.path), c.want) << c.root << " " << c.path;
}

// The inherited constructors let a derived fixture hand its own server options on to SyncApiTest.
class FileEventsTest : public SyncApiTest {
 protected:
  using SyncApiTest::SyncApiTest;

  // A relationship stored as an older client may have left it: its root
  // without the trailing slash.
  void add_relationship(const std::string& id, const std::string& remote_path) {
    // Writes the config directly, so the root stays exactly as the caller spelled it. A failing
    // ASSERT returns from this helper alone; the test body would go on.
    ASSERT_TRUE(client::update_config(*state_.config, [&](records::ClientConfig& c) -> client::ClientResult<void> {
      records::SyncRelationship r;
      r.id = id;
      r.name = id;
      r.remote_connection_id = "c1";
      r.remote_path = remote_path;
      r.local_path = local(id).string();
      r.direction = records::SyncDirection::kPullOnly;
      c.relationships.push_back(r);
      return {};
    }));
  }

  // Opens the stream and waits until the server has it open too.
  std::unique_ptr<Connection> open(const std::string& id) {
    // Read before the request goes out: taken later, the count might already include the new
    // stream, and the wait for a higher value would time out.
    const uint64_t before = upstream_.counter("event_streams_open");
    auto c = std::make_unique<Connection>(api_->port());
    c->send(raw_request("GET", "/api/v1/sync/" + id + "/file-events", api_->host()));
    auto head = c->read_head();
    EXPECT_TRUE(head);
    // The function returns a value, so ASSERT macros cannot be used here; the check keeps a
    // missing head from being dereferenced.
    if (head) {
      EXPECT_EQ(head->status, 200u);
      EXPECT_EQ(head->header("content-type"), "text/event-stream");
    }
    EXPECT_TRUE(eventually([&] { return upstream_.counter("event_streams_open") > before; }));
    return c;
  }
};

TEST_F(FileEventsTest, ServerPathsArriveSeenFromTheRemoteRoot) {
  add_relationship("r1", "/docs");
  auto stream = open("r1");
  // Three entries must give two frames: "/docs/a/b.txt" becomes "/a/b.txt", the root itself
  // becomes "/", and "/docs2/x" gives none.
  upstream_.publish_event({{"event_type", "entries_created"},
                           {"entries", {{{"path", "/docs/a/b.txt"}}, {{"path", "/docs"}}, {{"path", "/docs2/x"}}}}});
  // Doubles as an end mark: once its path has been read, the frames of the first event lie before
  // it, so the absence of "docs2" means something.
  upstream_.publish_event({{"event_type", "entries_deleted"}, {"entries", {{{"path", "/docs/gone"}}}}});
  const std::string got = stream->read_stream_until("/docs/gone");
  // Compared as raw text, which also pins the key order and the blank line that ends a frame.
  EXPECT_NE(got.find("event: entries_created\ndata: "
                     R"({"relationship_id":"r1","event_type":"entries_created","remote_path":"/docs/a/b.txt","path":"/a/b.txt"})"
                     "\n\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(R"("remote_path":"/docs","path":"/"})"), std::string::npos) << got;
  EXPECT_EQ(got.find("docs2"), std::string::npos) << got;
  EXPECT_NE(got.find("event: entries_deleted\ndata: "
                     R"({"relationship_id":"r1","event_type":"entries_deleted","remote_path":"/docs/gone","path":"/gone"})"),
            std::string::npos)
      << got;
  // The query carried the root as its prefix ("/" needs no escape there).
  bool asked = false;
  for (const auto& req : upstream_.requests()) {
    if (req["target"] == "/system/events?events=entries_created,entries_deleted&path_prefix=/docs") asked = true;
  }
  EXPECT_TRUE(asked) << upstream_.requests().dump();
}

TEST_F(FileEventsTest, NamesWithLineBreaksAreSkippedAndAnOverlongFrameEndsTheStream) {
  add_relationship("r1", "/docs/");
  auto stream = open("r1");
  const std::string data = R"({"entries":[{"path":"/docs/x"}]})";
  // A lone carriage return ends a line in an event stream, so passing this name on would split the
  // frame for the reader.
  upstream_.publish_raw_frame("event: bad\rname\ndata: " + data + "\n\n");
  // The same data under a clean name shows that the stream goes on after the skipped frame.
  upstream_.publish_raw_frame("event: entries_created\ndata: " + data + "\n\n");
  const std::string got = stream->read_stream_until("\"path\":\"/x\"");
  EXPECT_EQ(Connection::occurrences(got, "event: "), 1u) << got;
  EXPECT_EQ(got.find("bad"), std::string::npos) << got;

  // 1,126,400 bytes with no blank line, so the frame never ends and keeps growing past 1 MiB.
  upstream_.publish_raw_frame(std::string(1100 * 1024, 'a'));
  stream->clear_stream();
  const std::string tail = stream->read_stream_until("upstream_error");
  EXPECT_EQ(Connection::occurrences(tail, "event: upstream_error\ndata: {\"error\":"), 1u) << tail;
  // The error event is the last thing sent; the API closes the connection itself.
  EXPECT_TRUE(stream->closed_within(std::chrono::seconds(5)));
}

TEST_F(FileEventsTest, RefusalsBeforeTheStreamStarts) {
  add_relationship("r1", "/docs/");
  Reply unknown = call("GET", "/api/v1/sync/nope/file-events");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"category":"not_found","error":"not found: relationship not found: nope"})");

  // The fault applies once. The upstream's 500 reaches the caller as a 502 that still carries the
  // upstream's own message.
  upstream_.add_fault({{"path", "/system/events"}, {"status", 500}, {"body", R"({"error":"boom"})"}, {"times", 1}});
  Reply boom = call("GET", "/api/v1/sync/r1/file-events");
  EXPECT_EQ(boom.status, 502u) << boom.body;
  json j = json::parse(boom.body);
  EXPECT_EQ(j["category"], "upstream_server");
  EXPECT_NE(j["error"].get<std::string>().find("boom"), std::string::npos) << boom.body;

  // Two rejections are needed, because a single 401 is answered with one more attempt.
  upstream_.add_fault({{"path", "/system/events"}, {"unauthorized_next", 2}});
  Reply rejected = call("GET", "/api/v1/sync/r1/file-events");
  EXPECT_EQ(json::parse(rejected.body)["category"], "upstream_rejected") << rejected.body;

  // Comes last because the config stays changed. The relationship is still there, so its lookup
  // succeeds and the request fails at the connection.
  ASSERT_TRUE(client::update_config(*state_.config, [](records::ClientConfig& c) -> client::ClientResult<void> {
    c.connections.clear();
    return {};
  }));
  Reply no_conn = call("GET", "/api/v1/sync/r1/file-events");
  EXPECT_EQ(no_conn.status, 404u);
  EXPECT_EQ(no_conn.body, R"({"category":"not_found","error":"not found: connection not found: c1"})");
}

// A server whose frames carry their paths in the payload's entries only.
class FileEventsPayloadFormTest : public FileEventsTest {
 protected:
  FileEventsPayloadFormTest()
      : FileEventsTest(fenndb::testing::TestServerOptions{.extra_args = {"--event-form", "payload"}}) {}
};

TEST_F(FileEventsPayloadFormTest, ServerPathsArriveFromThePayloadsEntries) {
  add_relationship("r1", "/docs");
  auto stream = open("r1");
  // Same call as for the default form, and the same frame is expected, so readers cannot tell
  // which form the server uses.
  upstream_.publish_event({{"event_type", "entries_created"}, {"entries", {{{"path", "/docs/a.txt"}}}}});
  const std::string got = stream->read_stream_until("/docs/a.txt");
  EXPECT_NE(got.find(R"({"relationship_id":"r1","event_type":"entries_created","remote_path":"/docs/a.txt","path":"/a.txt"})"),
            std::string::npos)
      << got;
}

// The request time limit and the keep-alive shortened, so that the stream
// outlives the limit within a second or two.
class FileEventsShortLimitTest : public FileEventsTest {
 protected:
  // GoogleTest runs the constructor before SetUp, so the shortened times are in place by then.
  FileEventsShortLimitTest() {
    api_options_.head_timeout = std::chrono::milliseconds(500);
    stream_keepalive_ = std::chrono::milliseconds(100);
  }
};

TEST_F(FileEventsShortLimitTest, TheStreamStaysOpenPastTheRequestTimeLimit) {
  add_relationship("r1", "/docs/");
  auto stream = open("r1");
  // Ten keep-alive comments: the stream has been quiet for twice the limit.
  const std::string quiet = stream->read_stream_until(":\n\n", 10);
  // Ten comments at 100 ms make about 1000 ms against a limit of 500 ms. With fewer, the event
  // below would prove nothing about the limit, hence the ASSERT.
  ASSERT_GE(Connection::occurrences(quiet, ":\n\n"), 10u) << quiet;
  upstream_.publish_event({{"event_type", "entries_created"}, {"entries", {{{"path", "/docs/late"}}}}});
  const std::string got = stream->read_stream_until("\"path\":\"/late\"");
  EXPECT_NE(got.find("\"path\":\"/late\""), std::string::npos) << got;
  EXPECT_EQ(got.find("upstream_error"), std::string::npos) << got;
}

}  // namespace
}  // namespace fenndb::api::test
