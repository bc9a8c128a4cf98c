/*
 * Checks the events the engine announces and the sink that hands them out. The payload builders
 * turn records into JSON whose exact text is compared, new_engine_event wraps a payload with a
 * type, user, id and time, and a sink passes an event to the subscribers present when it is sent.
 * Each subscriber reads at its own pace from a bounded queue, so order, loss and waiting are
 * tested from the subscriber's side.
 */
#include "engine/engine_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "engine/event_sink.h"
#include "engine/file_header.h"

namespace fenndb::engine {
namespace {

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hexadecimal.
bool is_uuid_v4_text(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (s[i] == '-')) return false;
    if (!hyphen && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth and holds the
  // variant, whose top bits 10 allow 8, 9, a or b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(EngineEvents, NewEventHasAFreshVersionFourIdAndTheTimeOfConstruction) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    // The clock is read on both sides of the construction, so the event's time can be bounded
    // without a fixed clock.
    const int64_t before = unix_millis_now();
    EngineEvent e =
        new_engine_event(kEntriesDeleted, "alice", EventJson{{"entries", EventJson::array()}});
    const int64_t after = unix_millis_now();
    EXPECT_EQ(e.event_id.size(), 36u);
    EXPECT_TRUE(is_uuid_v4_text(e.event_id)) << e.event_id;
    ids.insert(e.event_id);
    EXPECT_EQ(e.event_type, "entries_deleted");
    EXPECT_EQ(e.user_id, "alice");
    EXPECT_FALSE(e.request_id.has_value());
    EXPECT_EQ(e.payload.dump(), R"({"entries":[]})");
    EXPECT_GE(e.timestamp, before);
    EXPECT_LE(e.timestamp, after);
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST(EngineEvents, EntryPayloadKeepsItsMemberOrder) {
  EntryEventRecord r;
  r.path = "/docs/Zebra notes.txt";
  r.content_type = "text/plain";
  r.size = 12;
  r.hash = "ab01ff";
  r.created_at = 1700000000000;
  r.updated_at = 1700000000123;
  EXPECT_EQ(entry_event_payload(r)->dump(),
            R"({"path":"/docs/Zebra notes.txt","entry_type":"file","content_type":"text/plain",)"
            R"("size":12,"hash":"ab01ff","created_at":1700000000000,"updated_at":1700000000123})");
  // The two optional members differ when unset: content_type is written as null, while
  // previous_hash is left out, as the first text shows.
  r.content_type.reset();
  r.previous_hash = "00ee";
  EXPECT_EQ(entry_event_payload(r)->dump(),
            R"({"path":"/docs/Zebra notes.txt","entry_type":"file","content_type":null,)"
            R"("size":12,"hash":"ab01ff","created_at":1700000000000,"updated_at":1700000000123,)"
            R"("previous_hash":"00ee"})");
}

TEST(EngineEvents, VersionPayloadKeepsItsMemberOrder) {
  VersionEventRecord r{"nightly", "snapshot", "c0ffee", 1700000000000};
  EXPECT_EQ(
      version_event_payload(r)->dump(),
      R"({"name":"nightly","version_type":"snapshot","root_hash":"c0ffee","created_at":1700000000000})");
  // Here an unset version_type becomes null, while an unset created_at drops out of the text.
  r.version_type.reset();
  r.created_at.reset();
  EXPECT_EQ(version_event_payload(r)->dump(),
            R"({"name":"nightly","version_type":null,"root_hash":"c0ffee"})");
}

TEST(EngineEvents, PayloadWithInvalidUtf8IsRefused) {
  EntryEventRecord e;
  // The byte 0xff never occurs in UTF-8, and 0xc3 below starts a two-byte sequence that does not
  // go on; both must come back as an error result.
  e.path = "/bad\xff";
  auto r = entry_event_payload(e);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(EngineError::Kind::JsonParseError));
  VersionEventRecord v{"ok", std::string("\xc3"), "00", std::nullopt};
  EXPECT_FALSE(version_event_payload(v).ok());
}

EngineEvent event(int n) {
  return new_engine_event(kEntriesCreated, "u" + std::to_string(n), EventJson::object());
}

TEST(EventSink, WithoutSubscribersEventsAreDropped) {
  EventSink sink = make_event_sink(4);
  EXPECT_EQ(sink->send(event(1)), 0u);
  EventSubscriber late = sink->subscribe();
  EXPECT_FALSE(late.try_recv().has_value());  // nothing from before it subscribed
  publish_event(nullptr, kEntriesCreated, "system", EventJson::object());  // no sink: nothing
}

TEST(EventSink, EverySubscriberSeesEveryEventInOrder) {
  // Room for 8 exceeds the 4 events sent, so neither subscriber loses one before the reading
  // starts.
  EventSink sink = make_event_sink(8);
  EventSubscriber a = sink->subscribe();
  EventSubscriber b = sink->subscribe();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sink->send(event(i)), 2u);
  publish_event(sink, kVersionsCreated, "bob", EventJson{{"versions", EventJson::array()}});
  for (EventSubscriber* s : {&a, &b}) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s->try_recv()->user_id, "u" + std::to_string(i));
    auto last = s->try_recv();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->event_type, "versions_created");
    EXPECT_EQ(last->user_id, "bob");
    EXPECT_FALSE(s->try_recv().has_value());
  }
}

TEST(EventSink, DroppedSubscriberIsForgotten) {
  EventSink sink = make_event_sink(2);
  EventSubscriber keep = sink->subscribe();
  { EventSubscriber gone = sink->subscribe(); }
  EXPECT_EQ(sink->subscriber_count(), 1u);
  EXPECT_EQ(sink->send(event(1)), 1u);
}

// A subscriber that does not read loses its oldest events; the sender is
// never held up by it.
TEST(EventSink, SlowSubscriberLosesOldestEvents) {
  EventSink sink = make_event_sink(3);
  EventSubscriber slow = sink->subscribe();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sink->send(event(i)), 1u);
  // Capacity 3 after 10 sends leaves events 7, 8 and 9, so 10 - 3 = 7 were lost; each send still
  // counted this subscriber.
  EXPECT_EQ(slow.lagged(), 7u);
  for (int i = 7; i < 10; ++i) EXPECT_EQ(slow.try_recv()->user_id, "u" + std::to_string(i));
  EXPECT_FALSE(slow.try_recv().has_value());
}

TEST(EventSink, ReceiverWaitsForAnEventFromAnotherThread) {
  EventSink sink = make_event_sink(4);
  // Subscribed before the thread starts, so the event is queued even if it is sent before recv_for
  // begins to wait.
  EventSubscriber sub = sink->subscribe();
  std::thread sender([&] { sink->send(event(42)); });
  auto e = sub.recv_for(std::chrono::seconds(30));
  // Joined before the assertion, which returns on failure: destroying a std::thread that is still
  // joinable ends the program.
  sender.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->user_id, "u42");
}

}  // namespace
}  // namespace fenndb::engine
