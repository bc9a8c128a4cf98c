// The event stream: frames from the engine's change events, filtered by
// event type and path prefix, and the stalled and closed stream switches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/server_records.h"
#include "test_server/curl_util.h"
#include "test_util/test_server.h"

namespace fenndb {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_server_test::StreamReader;
using testing::TestServer;

// One event as a listener sees it, with the "event: " and "data: " prefixes already removed.
struct Frame {
  std::string event;
  std::string data;
};

// Frames as a listener reads them: split at "\n\n", "event: " and "data: " lines.
std::vector<Frame> frames_of(const std::string& text) {
  std::vector<Frame> out;
  size_t at = 0;
  // Jumps from one blank line to the next. Text after the last "\n\n" is a frame still arriving
  // and is left out, so a snapshot of an open stream can be parsed at any moment. "event: a\ndata:
  // {}\n\nevent: b" gives one frame, a with {}.
  for (size_t end; (end = text.find("\n\n", at)) != std::string::npos; at = end + 2) {
    Frame f;
    std::string frame = text.substr(at, end - at);
    size_t line_at = 0;
    // Walks the lines of one frame; the last has no newline after it, since the split removed it,
    // and the break below ends the loop there.
    while (line_at <= frame.size()) {
      size_t nl = frame.find('\n', line_at);
      std::string line = frame.substr(line_at, nl == std::string::npos ? std::string::npos : nl - line_at);
      if (line.starts_with("event: ")) f.event = line.substr(7);
      if (line.starts_with("data: ")) f.data = line.substr(6);
      if (nl == std::string::npos) break;
      line_at = nl + 1;
    }
    // Blocks without an event name, such as comment lines, are not counted as frames.
    if (!f.event.empty()) out.push_back(f);
  }
  return out;
}

// Gives each test a server of its own, so events from one test cannot reach another's stream. The
// options parameter lets a derived fixture start the server with other arguments.
class EventsTest : public ::testing::Test {
 protected:
  explicit EventsTest(testing::TestServerOptions options = {}) : server_(std::move(options)) {}
  std::unique_ptr<StreamReader> open(const std::string& query) {
    // Taken before the reader starts, so that a rise in the count shows that this stream has been
    // registered. Without the wait, a test could change a file before the server was listening for
    // this stream and then wait for a frame that does not come.
    const uint64_t before = server_.counter("event_streams_open");
    auto reader = std::make_unique<StreamReader>(server_.base_url() + "/system/events" + query,
                                                 "Bearer " + server_.api_key());
    // Up to 500 waits of 10 ms, about five seconds, before the check below reports a failure.
    for (int i = 0; i < 500 && server_.counter("event_streams_open") == before; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(server_.counter("event_streams_open"), before);
    return reader;
  }
  TestServer server_;
};

TEST_F(EventsTest, CreatedAndDeletedFramesCarryBothEntryLists) {
  auto stream = open("?events=entries_created,entries_deleted&path_prefix=/watched");
  // Sent first, so that a leak through the prefix filter would show as an extra frame and upset
  // the count of two.
  ASSERT_EQ(server_.authed("PUT", "/files/other/x.txt", "x").status, 201);  // outside the prefix
  ASSERT_EQ(server_.authed("PUT", "/files/watched/a.txt", "a").status, 201);
  ASSERT_EQ(server_.authed("DELETE", "/files/watched/a.txt").status, 200);
  ASSERT_TRUE(stream->wait_for("entries_deleted", 10s)) << stream->text();
  const std::string text = stream->text();
  EXPECT_EQ(text.find('\r'), std::string::npos);  // LF line ends
  std::vector<Frame> frames = frames_of(text);
  ASSERT_EQ(frames.size(), 2u) << text;
  EXPECT_EQ(frames[0].event, "entries_created");
  EXPECT_EQ(frames[1].event, "entries_deleted");
  for (const Frame& f : frames) {
    json data = json::parse(f.data);
    ASSERT_EQ(data["entries"].size(), 1u);
    EXPECT_EQ(data["entries"][0]["path"], "/watched/a.txt");
    // The same entry list is carried at the top level and again inside the payload, and the two
    // must agree.
    EXPECT_EQ(data["payload"]["entries"], data["entries"]);
    // The record form reads it too.
    auto ev = records::remote_event_from_json(f.data);
    ASSERT_TRUE(ev.ok()) << f.data;
    EXPECT_EQ(ev->event_type, f.event);
  }
  // Status is stored by the reader thread only when its transfer ends, so it would still read 0 on
  // an open stream. stop() aborts the transfer and joins the thread, which makes the value final.
  stream->stop();
  EXPECT_EQ(stream->status(), 200);
}

TEST_F(EventsTest, EventTypeFilterAndUnauthorizedStream) {
  // The create happens before the delete, so once the delete frame has arrived, a missing create
  // frame means it was filtered out and is not just late.
  auto stream = open("?events=entries_deleted");
  ASSERT_EQ(server_.authed("PUT", "/files/t.txt", "t").status, 201);
  ASSERT_EQ(server_.authed("DELETE", "/files/t.txt").status, 200);
  ASSERT_TRUE(stream->wait_for("entries_deleted", 10s));
  EXPECT_EQ(stream->text().find("entries_created"), std::string::npos);

  // A refused request ends by itself, so the reader finishes without stop() and its status can be
  // read.
  StreamReader refused(server_.base_url() + "/system/events", "Bearer wrong");
  ASSERT_TRUE(refused.wait_ended(10s));
  EXPECT_EQ(refused.status(), 401);
}

TEST_F(EventsTest, PublishedEventsAndRawFrames) {
  auto stream = open("?path_prefix=/p");
  // One event names two paths, and just one lies under "/p": entries are filtered one by one, not
  // the event as a whole.
  server_.publish_event({{"event_type", "entries_created"},
                         {"entries", {{{"path", "/p/one"}}, {{"path", "/q/two"}}}}});
  ASSERT_TRUE(stream->wait_for("/p/one", 10s));
  // The bytes go out as given, carriage returns included, and past the path filter although the
  // list is empty. frames_of() could not split this frame, because "\r\n\r\n" holds no "\n\n".
  server_.publish_raw_frame("event: entries_created\r\ndata: {\"entries\":[]}\r\n\r\n");
  ASSERT_TRUE(stream->wait_for("\r\n\r\n", 10s));
  EXPECT_EQ(stream->text().find("/q/two"), std::string::npos);
}

TEST_F(EventsTest, ClosedAndStalledStreams) {
  // A closed stream answers 200 with an empty body, so a listener sees a normal end and not an
  // error status.
  server_.add_fault({{"path", "/system/events"}, {"stream", "close"}, {"times", 1}});
  StreamReader closed(server_.base_url() + "/system/events", "Bearer " + server_.api_key());
  ASSERT_TRUE(closed.wait_ended(10s));
  EXPECT_EQ(closed.status(), 200);
  EXPECT_EQ(closed.text(), "");

  server_.add_fault({{"path", "/system/events"}, {"stream", "stall"}, {"times", 1}});
  // open() succeeds because a stalled stream still counts as open; what it lacks is frames.
  auto stalled = open("");
  ASSERT_EQ(server_.authed("PUT", "/files/s.txt", "s").status, 201);
  // Uses the whole 500 ms when things go right, since silence can be shown only by waiting. The
  // next check tells a stall from a close.
  EXPECT_FALSE(stalled->wait_for("entries_created", 500ms));
  EXPECT_FALSE(stalled->wait_ended(10ms));

  // The server ends the stream after one frame, so the PUT below both produces that frame and
  // triggers the end.
  server_.add_fault({{"path", "/system/events"}, {"close_after_frames", 1}, {"times", 1}});
  auto one = open("");
  ASSERT_EQ(server_.authed("PUT", "/files/t.txt", "t").status, 201);
  ASSERT_TRUE(one->wait_ended(10s));
  EXPECT_EQ(frames_of(one->text()).size(), 1u);
}

// The event form is chosen when the server starts, so these tests need their own fixture and
// cannot switch it midway.
class PayloadFormEventsTest : public EventsTest {
 protected:
  PayloadFormEventsTest() : EventsTest(testing::TestServerOptions{.extra_args = {"--event-form", "payload"}}) {}
};

TEST_F(PayloadFormEventsTest, FramesCarryTheirEntriesInThePayloadOnly) {
  auto stream = open("?events=entries_created");
  ASSERT_EQ(server_.authed("PUT", "/files/p/a.txt", "a").status, 201);
  ASSERT_TRUE(stream->wait_for("/p/a.txt", 10s)) << stream->text();
  std::vector<Frame> frames = frames_of(stream->text());
  ASSERT_EQ(frames.size(), 1u);
  json data = json::parse(frames[0].data);
  // The list is absent from the top level, so a reader of this form has to fall back to the
  // payload.
  EXPECT_FALSE(data.contains("entries"));
  ASSERT_EQ(data["payload"]["entries"].size(), 1u);
  EXPECT_EQ(data["payload"]["entries"][0]["path"], "/p/a.txt");
  stream->stop();
}

}  // namespace
}  // namespace fenndb
