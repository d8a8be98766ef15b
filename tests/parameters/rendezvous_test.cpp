/*
 * Tests a hand-off event whose Signal blocks until some Wait or WaitAny takes it. SignalFor
 * withdraws its signal when time runs out, WaitAny returns the index of the event it took or -1 on
 * timeout, and Close releases blocked callers and makes later calls return at once. Senders run on
 * their own threads (std::thread or std::async) while the main thread takes, so each test joins or
 * gets a sender only after its signal has been taken.
 */
#include "common/rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using mirlot::Rendezvous;

TEST(RendezvousTest, SenderReturnsOnlyOnceTaken) {
  Rendezvous ev;
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(ev.Signal());
    returned = true;
  });
  // Nobody takes it: a bounded wait on the sender's side shows it is still blocked.
  Rendezvous probe;
  // The probe has no taker, so SignalFor only serves as a 20 ms delay and returns false; that
  // gives the sender time to return if it were not blocked.
  EXPECT_FALSE(probe.SignalFor(20ms));
  EXPECT_FALSE(returned);
  // Wait must come before join: the sender returns only once taken, so joining first would never
  // finish.
  EXPECT_TRUE(ev.Wait());
  sender.join();
  EXPECT_TRUE(returned);
}

TEST(RendezvousTest, WaitAnyTakesOneSignalOfSeveralEvents) {
  Rendezvous quit, changed, other;
  Rendezvous* events[] = {&quit, &changed, &other};
  auto sender = std::async(std::launch::async, [&] { return changed.Signal(); });
  // Index 1 is `changed` in the events array.
  EXPECT_EQ(Rendezvous::WaitAny(events), 1);
  EXPECT_TRUE(sender.get());
  // The single signal was consumed, so a bounded WaitAny over all three finds nothing and returns
  // -1.
  EXPECT_EQ(Rendezvous::WaitAny(events, 10ms), -1) << "nothing left";
}

TEST(RendezvousTest, EverySenderIsTakenExactlyOnce) {
  Rendezvous ev;
  constexpr int kSenders = 8;
  std::vector<std::future<bool>> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(std::async(std::launch::async, [&] { return ev.Signal(); }));
  // Each Wait takes exactly one of the eight blocked senders.
  for (int i = 0; i < kSenders; ++i) EXPECT_TRUE(ev.Wait());
  for (auto& s : senders) EXPECT_TRUE(s.get());
  Rendezvous* one[] = {&ev};
  EXPECT_EQ(Rendezvous::WaitAny(one, 10ms), -1);
}

TEST(RendezvousTest, TimedSignalIsWithdrawn) {
  Rendezvous ev;
  // No taker within 10 ms, so the signal is withdrawn and false is returned.
  EXPECT_FALSE(ev.SignalFor(10ms));
  Rendezvous* one[] = {&ev};
  EXPECT_EQ(Rendezvous::WaitAny(one, 10ms), -1) << "a withdrawn signal is not taken later";
}

TEST(RendezvousTest, ClosedEventReleasesEveryoneAndStaysReady) {
  Rendezvous ev, other;
  auto blocked = std::async(std::launch::async, [&] { return ev.Signal(); });
  auto waiting = std::async(std::launch::async, [&] {
    Rendezvous* events[] = {&other, &ev};
    return Rendezvous::WaitAny(events);
  });
  // One of the two may meet the other first; closing releases whoever is left.
  ev.Close();
  // A second Close is accepted.
  ev.Close();
  // Whether the sender met the waiter or was released by Close depends on timing, so its result is
  // not checked.
  const bool sent = blocked.get();
  EXPECT_EQ(waiting.get(), 1);
  (void)sent;
  EXPECT_FALSE(ev.Signal()) << "a signal on a closed event returns at once";
  EXPECT_FALSE(ev.Wait());
  Rendezvous* events[] = {&other, &ev};
  // A closed event stays ready: WaitAny keeps returning its index, 1.
  EXPECT_EQ(Rendezvous::WaitAny(events), 1) << "again and again";
}

}  // namespace
