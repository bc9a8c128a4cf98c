/*
 * Sends events through an EventBus and reads them back through its subscriptions, by polling, by
 * batch and by waker. Each subscription has its own read position, so one reader does not use up
 * another's events. The bus keeps a limited number of events, and a reader that falls behind loses
 * the oldest ones. Events sent before a subscription exists are not delivered to it.
 */
#include "client/event_bus.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace fenndb::client {
namespace {

AppEvent ev(int i) { return {"sync_activity", std::to_string(i)}; }

// Reads until nothing is waiting, which also moves the subscription past those events: a second
// call returns an empty list.
std::vector<std::string> drain(EventSubscription& s) {
  std::vector<std::string> out;
  while (auto e = s.try_next()) out.push_back(e->data);
  return out;
}

TEST(EventBus, SendWithoutSubscriberIsDroppedAndNotReplayed) {
  auto bus = EventBus::create();
  // The result tells whether a subscriber was there to receive the event.
  EXPECT_FALSE(bus->send(ev(1)));
  auto sub = bus->subscribe();
  EXPECT_FALSE(sub->try_next().has_value());
  EXPECT_TRUE(bus->send(ev(2)));
  EXPECT_EQ(drain(*sub), (std::vector<std::string>{"2"}));
}

TEST(EventBus, IdleSubscriberGetsTheNewest256InOrder) {
  auto bus = EventBus::create();
  auto sub = bus->subscribe();
  for (int i = 0; i < 300; ++i) bus->send(ev(i));
  auto got = drain(*sub);
  ASSERT_EQ(got.size(), 256u);
  // Of 300 events the last 256 are kept, so the first 300 - 256 = 44 are gone: got[0] is "44" and
  // got[255] is "299".
  for (int i = 0; i < 256; ++i) EXPECT_EQ(got[i], std::to_string(44 + i));
}

TEST(EventBus, TwoSubscribersEachGetEveryEventOnce) {
  auto bus = EventBus::create();
  auto a = bus->subscribe();
  auto b = bus->subscribe();
  for (int i = 0; i < 10; ++i) bus->send(ev(i));
  EXPECT_EQ(drain(*a), drain(*b));
  EXPECT_TRUE(drain(*a).empty());
}

TEST(EventBus, WakerFiresOnSendAndOnClose) {
  auto bus = EventBus::create();
  auto sub = bus->subscribe();
  int fired = 0;
  sub->on_ready([&] { ++fired; });
  EXPECT_EQ(fired, 0);
  bus->send(ev(1));
  EXPECT_EQ(fired, 1);
  bus->send(ev(2));  // one-shot: not fired again
  EXPECT_EQ(fired, 1);
  sub->on_ready([&] { ++fired; });  // events waiting: fires at once
  EXPECT_EQ(fired, 2);
  drain(*sub);
  // The drain above matters: with an event still waiting this waker would fire at once, and the
  // close would not be what is tested.
  sub->on_ready([&] { ++fired; });
  bus->close();
  EXPECT_EQ(fired, 3);
  EXPECT_TRUE(sub->closed());
  EXPECT_FALSE(bus->send(ev(3)));
}

// Fan-out shares one frame: each event is framed once, when sent, and every
// subscriber takes a reference to the same bytes.
TEST(EventBus, SubscribersTakeOneSharedFrameInOrder) {
  // With room for four, events 0 and 1 are pushed out and 2 to 5 remain. The first take returns 2,
  // 3 and 4, the second returns 5, both appended to the same vector.
  auto bus = EventBus::create(4);
  auto a = bus->subscribe();
  auto b = bus->subscribe();
  for (int i = 0; i < 6; ++i) bus->send({"sync_activity", "{\"n\":" + std::to_string(i) + "}"});
  std::vector<SharedEventRef> got_a, got_b;
  EXPECT_EQ(a->take(got_a, 3), 3u);  // fell behind by two: starts at the oldest held
  EXPECT_EQ(a->take(got_a, 10), 1u);
  EXPECT_EQ(b->take(got_b, 10), 4u);
  ASSERT_EQ(got_a.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // Equal pointers, not just equal text, show that the frame was not copied per subscriber.
    EXPECT_EQ(got_a[i].get(), got_b[i].get());
    EXPECT_EQ(got_a[i]->frame, "event: sync_activity\ndata: {\"n\":" + std::to_string(i + 2) + "}\n\n");
  }
  EXPECT_EQ(a->take(got_a, 10), 0u);
}

TEST(EventBus, DroppedSubscriptionUnregisters) {
  auto bus = EventBus::create();
  {
    auto sub = bus->subscribe();
    sub->on_ready([] { FAIL() << "waker of a dropped subscription"; });
    EXPECT_EQ(bus->subscriber_count(), 1u);
  }
  EXPECT_EQ(bus->subscriber_count(), 0u);
  EXPECT_FALSE(bus->send(ev(1)));
}

TEST(EventBus, ConcurrentSendersAndReaderKeepOrderPerSender) {
  // Reading starts after the senders have finished, so the bus must hold all 4 * 1000 events;
  // 65536 places leave none to be dropped.
  auto bus = EventBus::create(1 << 16);
  auto sub = bus->subscribe();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) bus->send({std::to_string(t), std::to_string(i)});
    });
  for (auto& t : ts) t.join();
  std::vector<int> last(4, -1);
  int n = 0;
  while (auto e = sub->try_next()) {
    int t = std::stoi(e->event), i = std::stoi(e->data);
    // The event name carries the sender and the data its counter, so a lost, repeated or reordered
    // event breaks the step of one. Order between senders is left open.
    EXPECT_EQ(i, last[t] + 1);
    last[t] = i;
    ++n;
  }
  EXPECT_EQ(n, 4000);
}

}  // namespace
}  // namespace fenndb::client
