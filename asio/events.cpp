/*
 * Implements both event kinds with a mutex and condition variable each. Watchers are copied under
 * the lock and called after it is released, so a watcher may take other locks.
 */
#include "asio/events.h"

#include <chrono>

namespace mirlot::asio {

bool ClosableEvent::Close() {
  std::function<void()> watcher;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    watcher = watcher_;
  }
  cv_.notify_all();
  if (watcher) watcher();
  return true;
}

bool ClosableEvent::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void ClosableEvent::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

bool ClosableEvent::WaitFor(int ms) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return closed_; });
}

void ClosableEvent::Watch(std::function<void()> fn) {
  bool closed;
  {
    std::lock_guard lock(mu_);
    watcher_ = fn;
    closed = closed_;
  }
  if (closed && fn) fn();
}

bool RendezvousEvent::Send() {
  std::function<void()> watcher;
  unsigned long mine;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    mine = ++sent_;
    watcher = watcher_;
  }
  cv_.notify_all();
  if (watcher) watcher();
  std::unique_lock lock(mu_);
  // Each send waits for its own number: with two sends waiting, one TryTake raises taken to 1 and
  // frees only the first. A send taken before a close still returns true.
  cv_.wait(lock, [&] { return closed_ || taken_ >= mine; });
  return taken_ >= mine;
}

bool RendezvousEvent::TryTake() {
  {
    std::lock_guard lock(mu_);
    if (taken_ == sent_) return false;
    ++taken_;
  }
  cv_.notify_all();
  return true;
}

void RendezvousEvent::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void RendezvousEvent::Watch(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  watcher_ = std::move(fn);
}

}  // namespace mirlot::asio
