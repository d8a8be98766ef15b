// A rendezvous event: an unbuffered hand-over between threads. A sender blocks
// until a receiver takes its signal; a receiver blocks until a sender comes (or
// waits on several events at once and takes the first). An event can be closed:
// from then on receivers take it at once, every time, and senders return at once
// (a driver's reset event is signalled this way).
//
//   Rendezvous changed;
//   // page thread:        changed.Signal();        // returns once taken
//   // supervisor thread:  Rendezvous* ev[] = {&quit, &changed};
//   //                     int which = Rendezvous::WaitAny(ev);
//
// All members may be called from any thread. Nothing here is real-time safe.
// An event must outlive every thread that waits on it or signals it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace mirlot {

class Rendezvous {
 public:
  using Clock = std::chrono::steady_clock;

  Rendezvous() = default;
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  /// Blocks until a receiver takes this signal. False when the event is (or gets)
  /// closed before that.
  bool Signal() { return SignalUntil(std::nullopt); }

  /// As Signal, giving up after `timeout` (the signal is then withdrawn).
  template <class Rep, class Period>
  bool SignalFor(std::chrono::duration<Rep, Period> timeout) {
    return SignalUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
  }

  /// Blocks until a sender comes and takes its signal. False when the event is closed.
  bool Wait() {
    Rendezvous* self[] = {this};
    return WaitAny(self) == 0 && !IsClosed();
  }

  /// Waits on several events; takes one signal (or a closed event) and returns its
  /// index, the lowest ready one first; -1 when `timeout` passes first.
  static int WaitAny(std::span<Rendezvous* const> events,
                     std::optional<Clock::duration> timeout = std::nullopt) {
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    Waiter w;
    for (Rendezvous* e : events) {
      std::lock_guard lock(e->mu_);
      e->waiters_.push_back(&w);
    }
    int taken = -1;
    for (;;) {
      for (size_t i = 0; i < events.size() && taken < 0; ++i) {
        if (events[i]->TryTake()) taken = static_cast<int>(i);
      }
      if (taken >= 0) break;
      std::unique_lock lock(w.mu);
      if (deadline) {
        if (!w.cv.wait_until(lock, *deadline, [&] { return w.fired; })) break;
      } else {
        w.cv.wait(lock, [&] { return w.fired; });
      }
      w.fired = false;
    }
    for (Rendezvous* e : events) {
      std::lock_guard lock(e->mu_);
      std::erase(e->waiters_, &w);
    }
    return taken;
  }

  /// Closes the event: waiting and later senders return false, receivers take it at
  /// once from now on. A second Close does nothing.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Sender* s : senders_) s->done = true;
    senders_.clear();
    cv_.notify_all();
    WakeWaiters();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  struct Sender {
    bool done = false;   // taken, or released by Close
    bool taken = false;
  };
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };

  bool SignalUntil(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    Sender me;
    senders_.push_back(&me);
    WakeWaiters();
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, [&] { return me.done; })) {
        std::erase(senders_, &me);
        return false;
      }
    } else {
      cv_.wait(lock, [&] { return me.done; });
    }
    return me.taken;
  }

  bool TryTake() {
    std::lock_guard lock(mu_);
    if (closed_) return true;
    if (senders_.empty()) return false;
    Sender* s = senders_.front();
    senders_.pop_front();
    s->taken = s->done = true;
    cv_.notify_all();
    return true;
  }

  // Called with mu_ held.
  void WakeWaiters() {
    for (Waiter* w : waiters_) {
      std::lock_guard lock(w->mu);
      w->fired = true;
      w->cv.notify_one();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Sender*> senders_;
  std::vector<Waiter*> waiters_;
  bool closed_ = false;
};

}  // namespace mirlot
