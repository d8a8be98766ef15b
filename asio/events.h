// The two kinds of event the driver binding hands to the device supervisor.
// Both are shared: a holder keeps a replaced driver's event alive and valid.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace mirlot::asio {

/// Signalled by closing it: once closed it stays signalled for every waiter.
/// Any thread.
class ClosableEvent {
 public:
  /// Closes the event; false when it was closed already.
  bool Close();
  bool IsClosed() const;
  /// Blocks until closed.
  void Wait() const;
  /// Blocks until closed or `ms` milliseconds passed; true when closed.
  bool WaitFor(int ms) const;
  /// Calls `fn` once when the event closes (at once if it is closed), on the
  /// closing thread: for a waiter that watches several events. `fn` must only
  /// signal. Replaces an earlier watcher.
  void Watch(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  std::function<void()> watcher_;
};

/// An event without buffering: Send waits until a receiver has taken the
/// signal. Closing it releases every sender at once, and later sends return
/// at once (the event of a driver that was replaced). Any thread.
class RendezvousEvent {
 public:
  /// True once a receiver took this signal; false when the event is closed.
  bool Send();
  /// Takes a waiting sender's signal if there is one.
  bool TryTake();
  void Close();
  /// Calls `fn` whenever a sender starts waiting, on the sender's thread:
  /// for a receiver that watches several events. `fn` must only signal.
  void Watch(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  unsigned long sent_ = 0;   // sends begun
  unsigned long taken_ = 0;  // sends taken
  std::function<void()> watcher_;
};

}  // namespace mirlot::asio
