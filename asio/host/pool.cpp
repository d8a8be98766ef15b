#include "asio/host/pool.h"

#include <chrono>

#include "asio/host/core.h"
#include "log/log.h"
#include "platform/thread.h"

namespace mirlot::asio::host {

namespace {
// How long an idle worker looks for the next task, and the switch for the end
// of its work, before sleeping: together they save most kernel wake-ups of a
// switch, which cost tens of microseconds each on a virtual machine.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);
constexpr auto kIdleSpin = std::chrono::microseconds(200);
}  // namespace

template <class F>
bool WorkerPool::SpinFor(std::chrono::microseconds limit, F ready) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (ready()) return true;
    std::this_thread::yield();  // lets a worker of the same real-time priority run
  } while (std::chrono::steady_clock::now() < end);
  return ready();
}

WorkerPool::WorkerPool(int threads) {
  if (threads < 1) threads = 1;
  ring_.resize(64);
  active_ = threads;
  Publish();
  workers_.reserve(threads);
  for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkerPool::Reserve(size_t tasks) {
  std::lock_guard lock(mu_);
  if (tasks <= ring_.size()) return;
  std::vector<Task> ring(tasks);
  for (size_t i = 0; i < queued_; ++i) ring[i] = ring_[(head_ + i) % ring_.size()];
  ring_.swap(ring);
  head_ = 0;
}

void WorkerPool::PushLocked(const Task& t) {
  if (queued_ == ring_.size()) return;  // cannot happen with the reserved room
  ring_[(head_ + queued_) % ring_.size()] = t;
  ++queued_;
  Publish();
}

void WorkerPool::PushBatch(const Task* tasks, size_t n) {
  inSwitch_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < n; ++i) PushLocked(tasks[i]);
  }
  work_.notify_all();
}

void WorkerPool::Push(const Task& task) {
  inSwitch_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(mu_);
    PushLocked(task);
  }
  work_.notify_one();
}

void WorkerPool::WaitIdle() {
  if (SpinFor(kIdleSpin, [this] { return busyNow_.load(std::memory_order_acquire) == 0; })) {
    // Synchronise with the last worker's writes through the mutex.
    std::lock_guard lock(mu_);
    if (active_ == 0 && queued_ == 0) {
      inSwitch_.store(false, std::memory_order_release);
      return;
    }
  }
  std::unique_lock lock(mu_);
  waiting_ = true;
  idle_.wait(lock, [this] { return active_ == 0 && queued_ == 0; });
  waiting_ = false;
  inSwitch_.store(false, std::memory_order_release);
}

void WorkerPool::Run() {
  if (!platform::SetRealtimePriority()) {
    logging::Level(logging::Severity::Warn, "Failed to get high priority for processing task");
  }
  std::unique_lock lock(mu_);
  for (;;) {
    --active_;
    Publish();
    if (waiting_ && active_ == 0 && queued_ == 0) idle_.notify_all();
    if (queued_ == 0 && !stop_) {
      lock.unlock();
      SpinFor(kWorkerSpin, [this] {
        return queuedNow_.load(std::memory_order_acquire) > 0 || !inSwitch_.load(std::memory_order_acquire);
      });
      lock.lock();
    }
    work_.wait(lock, [this] { return stop_ || queued_ > 0; });
    if (stop_) return;
    const Task t = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --queued_;
    ++active_;
    Publish();
    lock.unlock();
    t.host->RunTask(t);
    lock.lock();
  }
}

}  // namespace mirlot::asio::host
