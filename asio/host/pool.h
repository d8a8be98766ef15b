// The host's worker pool: a FIFO queue of switch tasks and N threads at
// real-time priority that run them. The buffer switch queues the first tasks
// and waits until the pool is idle; tasks queue their follow-up tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace mirlot::asio::host {

class CDriver;

struct Task {
  enum class Kind : uint8_t { Input, Instance, Output, Silence };
  CDriver* host;
  int32_t index;  // buffer half
  Kind kind;
  int32_t arg;    // driver input, instance or global output channel
};

class WorkerPool {
 public:
  /// Application thread. Starts `threads` workers (at least 1); each asks for
  /// real-time scheduling first and logs a WARN line when it is refused.
  explicit WorkerPool(int threads);
  /// Application thread: stops and joins the workers; queued tasks are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()); }

  /// Application thread, while no switch runs: room for `tasks` queued tasks,
  /// the most one switch can have queued at once.
  void Reserve(size_t tasks);

  /// [rt] Queues the tasks in one locked step and wakes all workers.
  void PushBatch(const Task* tasks, size_t n);
  /// [rt] Queues one task and wakes one worker.
  void Push(const Task& task);
  /// [rt] Waits until no task is queued or running.
  void WaitIdle();

 private:
  void Run();
  void PushLocked(const Task& t);
  /// Spins (yielding) for at most `limit` until `ready` holds; true if it did.
  template <class F>
  static bool SpinFor(std::chrono::microseconds limit, F ready);
  void Publish() {
    queuedNow_.store(queued_, std::memory_order_release);
    busyNow_.store(queued_ + static_cast<size_t>(active_), std::memory_order_release);
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::vector<Task> ring_;  // the queue: head_ .. head_ + queued_
  size_t head_ = 0;
  size_t queued_ = 0;
  int active_ = 0;
  bool waiting_ = false;
  bool stop_ = false;
  // Copies of queued_ and queued_ + active_ for the short spins before
  // sleeping: a wake-up through the kernel costs tens of microseconds on a
  // virtual machine, more than most tasks take.
  std::atomic<size_t> queuedNow_{0};
  std::atomic<size_t> busyNow_{0};
  // True from the first task of a switch until the switch stops waiting: idle
  // workers spin only then, never into the time the driver's thread (often of
  // lower priority) needs to finish its cycle.
  std::atomic<bool> inSwitch_{false};
  std::vector<std::thread> workers_;
};

}  // namespace mirlot::asio::host
