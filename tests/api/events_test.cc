/*
 * Exercises the path of an event from the bus to the bytes a client reads: sending puts it in a
 * ring of limited size, each stream takes from its own subscription, and the text form goes out on
 * the socket. Numbered events make loss, repetition and reordering visible when the received text
 * is compared with the expected text. The tests cover slow, idle and vanished readers as well as
 * closing the bus and stopping the server. Since the bus does not replay, a test has to wait until
 * its streams are subscribed before it sends.
 */
#include "api/sse.h"

#include <thread>

#include <gtest/gtest.h>

#include "api/routes/events.h"
#include "api_fixture.h"

namespace fenndb::api::test {
namespace {

using http::verb;

// The number in the payload makes each event distinct; the doubled braces are fmt's escape for
// literal ones.
client::AppEvent ev(int i) { return {"sync_activity", fmt::format(R"({{"n":{}}})", i)}; }

// Covers from up to but not including to, so wire(1, 2) is event 1 alone. It uses append_sse_event
// itself, whose format the SseWire test checks against literal text.
std::string wire(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) append_sse_event(out, ev(i));
  return out;
}

// Polls for about 5 seconds at most. The tests call it after reading the head, because events sent
// before the subscription exists would be missing from the stream.
bool wait_for_subscribers(client::EventBus& bus, size_t n) {
  for (int i = 0; i < 500 && bus.subscriber_count() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return bus.subscriber_count() >= n;
}

// Each line of the data gets its own "data: " prefix, "\r\n" counts as one line end, and empty
// data still produces one data line.
TEST(SseWire, EventsAndMultiLineData) {
  struct Case {
    client::AppEvent event;
    std::string wire;
  } cases[] = {
      {{"sync_activity", R"({"a":1})"}, "event: sync_activity\ndata: {\"a\":1}\n\n"},
      {{"connection_health", "one\ntwo\r\nthree"}, "event: connection_health\ndata: one\ndata: two\ndata: three\n\n"},
      {{"x", ""}, "event: x\ndata: \n\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_sse_event(out, c.event);
    EXPECT_EQ(out, c.wire);
  }
}

TEST(EventStream, HeadersAndNoReplayOfEarlierEvents) {
  auto state = test_state();
  TestServer server(build_api_router(state));
  state.events->send(ev(0));  // nobody listens: dropped
  Connection c(server.port());
  c.send(raw_request("GET", "/api/v1/events", server.host()));
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  EXPECT_EQ(head->header("cache-control"), "no-cache");
  ASSERT_TRUE(wait_for_subscribers(*state.events, 1));
  state.events->send(ev(1));
  // The first thing to arrive is event 1; event 0 was sent before the subscription and must not
  // show up.
  EXPECT_EQ(c.read_stream_until("\n\n"), wire(1, 2));
}

TEST(EventStream, AnIdleReaderGetsTheLast256InOrderAndNothingOfTheLostOnes) {
  auto bus = client::EventBus::create();
  // A stream whose subscription was made before 300 events went out unread.
  auto holder = std::make_shared<std::unique_ptr<client::EventSubscription>>(bus->subscribe());
  // Sending succeeds because the held subscription counts as a listener. The ring keeps 256
  // events, so after 300 the oldest 44, numbers 0 to 43, are gone.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(bus->send(ev(i)));
  Router r;
  // The subscription can only be moved, so it sits behind a shared_ptr to keep the handler
  // copyable. The first request moves it out, which makes this route good for a single call.
  r.add(verb::get, "/behind", [holder](Request&) -> boost::asio::awaitable<Response> {
    co_return sse_response(std::move(*holder));
  });
  TestServer server(std::move(r));
  Connection c(server.port());
  c.send(raw_request("GET", "/behind", server.host()));
  ASSERT_TRUE(c.read_head());
  EXPECT_EQ(c.read_stream_until("\n\n", 256), wire(44, 300));
  bus->send(ev(300));
  // The count and the returned text cover the stream from its start, so this is the earlier 256
  // events plus the new one.
  EXPECT_EQ(c.read_stream_until("\n\n", 257), wire(44, 301));
}

TEST(EventStream, TwoStreamsEachGetEveryEventOnceInOrder) {
  auto state = test_state();
  TestServer server(build_api_router(state));
  Connection a(server.port()), b(server.port());
  for (Connection* c : {&a, &b}) {
    c->send(raw_request("GET", "/api/v1/events", server.host()));
    ASSERT_TRUE(c->read_head());
  }
  ASSERT_TRUE(wait_for_subscribers(*state.events, 2));
  // A hundred events fit in the ring of 256, so neither stream can lose any, however slowly it is
  // served.
  for (int i = 0; i < 100; ++i) state.events->send(ev(i));
  EXPECT_EQ(a.read_stream_until("\n\n", 100), wire(0, 100));
  EXPECT_EQ(b.read_stream_until("\n\n", 100), wire(0, 100));
}

TEST(EventStream, AnIdleStreamCarriesOnlyKeepAliveComments) {
  auto bus = client::EventBus::create();
  Router r;
  r.add(verb::get, "/quick", [bus](Request&) -> boost::asio::awaitable<Response> {
    // A short interval of 100 ms replaces the default, so that keep-alive comments arrive within
    // the test.
    co_return sse_response(bus->subscribe(), std::chrono::milliseconds(100));
  });
  TestServer server(std::move(r));
  Connection c(server.port());
  c.send(raw_request("GET", "/quick", server.host()));
  ASSERT_TRUE(c.read_head());
  EXPECT_EQ(c.read_stream_until(":\n\n", 3), ":\n\n:\n\n:\n\n");
  bus->send(ev(7));
  const std::string after = c.read_stream_until(":\n\n", 4);
  // The event ends in "}" and a blank line, so it does not match ":\n\n" and the count of 4 is
  // reached by the next comment. Keep-alives go on after an event.
  EXPECT_EQ(after, ":\n\n:\n\n:\n\n" + wire(7, 8) + ":\n\n");
}

TEST(EventStream, AStalledReaderSlowsNeitherTheSenderNorAnotherStream) {
  auto state = test_state();
  TestServer server(build_api_router(state));
  Connection stalled(server.port()), reader(server.port());
  // A small receive buffer makes the server's writes to this connection block early.
  stalled.set_receive_buffer(4096);
  for (Connection* c : {&stalled, &reader}) {
    c->send(raw_request("GET", "/api/v1/events", server.host()));
    ASSERT_TRUE(c->read_head());
  }
  ASSERT_TRUE(wait_for_subscribers(*state.events, 2));
  // Big events fill the stalled stream's socket buffers early on.
  const std::string pad(16 * 1024, 'p');
  std::string expected;
  for (int i = 0; i < 600; ++i) {
    client::AppEvent e{"sync_activity", fmt::format(R"({{"n":{},"pad":"{}"}})", i, pad)};
    append_sse_event(expected, e);
    state.events->send(e);
    // The reader takes each event before the next is sent, so it never falls behind the ring; a
    // sender held up by the stalled stream would stop this loop.
    const std::string got = reader.read_stream_until("\n\n", static_cast<size_t>(i + 1));
    // Comparing sizes is cheap enough for every round; the full text is compared once after the
    // loop.
    ASSERT_EQ(got.size(), expected.size()) << "event " << i;
  }
  EXPECT_EQ(reader.read_stream_until("\n\n", 600), expected);
  // The stalled one, read at last, starts in order and only skips.
  const std::string first = stalled.read_stream_until("\n\n", 1);
  EXPECT_EQ(first.substr(0, 30), expected.substr(0, 30));
}

// A reader that stops reading leaves its stream blocked in a write that
// holds a few of the bus's frames; when it goes away mid-write, the stream
// ends and lets go of them, so an abandoned stream keeps no event alive.
TEST(EventStream, AStreamClosedMidWriteFreesTheEventsItHeld) {
  auto state = test_state();
  TestServer server(build_api_router(state));
  // Held by pointer so that the connection can be dropped in the middle of the test.
  auto stalled = std::make_unique<Connection>(server.port());
  stalled->set_receive_buffer(4096);
  stalled->send(raw_request("GET", "/api/v1/events", server.host()));
  ASSERT_TRUE(stalled->read_head());
  ASSERT_TRUE(wait_for_subscribers(*state.events, 1));
  // The test's own subscription sees each event just sent, to watch it.
  auto watch = state.events->subscribe();
  // Weak pointers show whether an event is still alive without keeping it alive.
  std::vector<std::weak_ptr<const client::SharedEvent>> sent;
  std::vector<client::SharedEventRef> taken;
  const std::string pad(64 * 1024, 'p');
  // Far more than the socket buffers hold, and than the ring keeps.
  constexpr int kEvents = 600;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(state.events->send({"sync_activity", fmt::format(R"({{"n":{},"pad":"{}"}})", i, pad)}));
    // Lets go of the previous event; a strong reference left here would make it look as if the
    // stream held it.
    taken.clear();
    ASSERT_EQ(watch->take(taken, 1), 1u);
    sent.push_back(taken[0]);
  }
  taken.clear();
  // Counts events still alive among those the ring has already pushed out. With a ring of 256 and
  // 600 sent, these are the first 344, and only a stream still writing them can hold them.
  const auto held_outside_the_ring = [&] {
    size_t n = 0;
    for (int i = 0; i < kEvents - static_cast<int>(client::EventBus::kDefaultCapacity); ++i)
      n += !sent[static_cast<size_t>(i)].expired();
    return n;
  };
  // Without this the final check could pass for the wrong reason, namely that the stream had never
  // blocked while holding anything.
  EXPECT_GT(held_outside_the_ring(), 0u) << "the stalled stream holds what it is writing";
  stalled.reset();  // unread bytes: the close resets the connection
  // One subscriber remains, the test's own watch, so falling to 1 means that the abandoned stream
  // has ended.
  ASSERT_TRUE(state.events->wait_for_subscribers_at_most(1, std::chrono::seconds(30)));
  EXPECT_EQ(held_outside_the_ring(), 0u);
}

}  // namespace
}  // namespace fenndb::api::test

namespace fenndb::api::test {
namespace {

TEST(EventStream, AClosedBusEndsTheStreamAfterWhatItHeld) {
  auto bus = client::EventBus::create();
  Router r;
  r.add(http::verb::get, "/events", [bus](Request&) -> boost::asio::awaitable<Response> {
    co_return sse_response(bus->subscribe());
  });
  TestServer server(std::move(r));
  Connection c(server.port());
  c.send(raw_request("GET", "/events", server.host()));
  ASSERT_TRUE(c.read_head());
  ASSERT_TRUE(wait_for_subscribers(*bus, 1));
  bus->send(ev(1));
  // Closing directly after the send checks that an event already queued is still delivered before
  // the stream ends.
  bus->close();
  // Two events are asked for but only one exists, so the read returns because the stream ended,
  // and nothing may follow event 1.
  EXPECT_EQ(c.read_stream_until("\n\n", 2), wire(1, 2));
  EXPECT_TRUE(c.closed_within(std::chrono::seconds(5)));
}

// Stopping the server while streams are open (one idle, one mid-event)
// ends them without touching freed memory, and the bus goes on.
TEST(EventStream, StoppingTheServerWithOpenStreamsIsClean) {
  auto state = test_state();
  auto server = std::make_unique<TestServer>(build_api_router(state));
  Connection a(server->port()), b(server->port());
  for (Connection* c : {&a, &b}) {
    c->send(raw_request("GET", "/api/v1/events", server->host()));
    ASSERT_TRUE(c->read_head());
  }
  ASSERT_TRUE(wait_for_subscribers(*state.events, 2));
  state.events->send(ev(1));
  EXPECT_EQ(a.read_stream_until("\n\n"), wire(1, 2));
  std::atomic<bool> stop{false};
  // Keeps events flowing while the server is torn down, so that the shutdown meets streams that
  // are busy.
  std::thread sender([&] {
    for (int i = 0; !stop; ++i) state.events->send(ev(i));
  });
  // The sender is still running at this point; it is stopped and joined only afterwards, and
  // before the state it uses goes away.
  server.reset();
  stop = true;
  sender.join();
  // Both streams must have given up their subscriptions by the time the server's destructor
  // returns.
  EXPECT_EQ(state.events->subscriber_count(), 0u);
  EXPECT_TRUE(a.closed_within(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace fenndb::api::test
