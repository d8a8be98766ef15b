#include "log/queue.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "log/writer.h"

namespace mirlot::logging {
namespace {

constexpr size_t kSlots = 1024;  // a power of two: positions wrap with a mask
constexpr size_t kMessageBytes = 480;

struct alignas(64) Slot {
  std::atomic<size_t> sequence;
  int severity;
  std::chrono::system_clock::time_point time;
  uint32_t length;
  char message[kMessageBytes];
};

struct Ring {
  Slot slots[kSlots];
  alignas(64) std::atomic<size_t> enqueue_pos{0};
  alignas(64) std::atomic<size_t> dequeue_pos{0};
  std::atomic<uint64_t> dropped{0};

  Ring() {
    for (size_t i = 0; i < kSlots; ++i) slots[i].sequence.store(i, std::memory_order_relaxed);
  }

  bool Push(int severity, std::string_view message) {
    size_t pos = enqueue_pos.load(std::memory_order_relaxed);
    for (;;) {
      Slot& s = slots[pos & (kSlots - 1)];
      const size_t seq = s.sequence.load(std::memory_order_acquire);
      const intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        if (enqueue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          s.severity = severity;
          s.time = std::chrono::system_clock::now();
          s.length = static_cast<uint32_t>(message.size() < kMessageBytes ? message.size() : kMessageBytes);
          std::memcpy(s.message, message.data(), s.length);
          s.sequence.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
      } else {
        pos = enqueue_pos.load(std::memory_order_relaxed);
      }
    }
  }

  // Copies the next record out; false when the ring is empty.
  bool Pop(int& severity, std::chrono::system_clock::time_point& time, std::string& message) {
    size_t pos = dequeue_pos.load(std::memory_order_relaxed);
    for (;;) {
      Slot& s = slots[pos & (kSlots - 1)];
      const size_t seq = s.sequence.load(std::memory_order_acquire);
      const intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (dequeue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          severity = s.severity;
          time = s.time;
          message.assign(s.message, s.length);
          s.sequence.store(pos + kSlots, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = dequeue_pos.load(std::memory_order_relaxed);
      }
    }
  }
};

Ring& TheRing() {
  static auto* ring = new Ring;  // never destroyed: producers may run during exit
  return *ring;
}

}  // namespace

bool Enqueue(int severity, std::string_view message) {
  if (!Enabled(severity)) return false;
  return TheRing().Push(severity, message);
}

uint64_t QueueDropCount() { return TheRing().dropped.load(std::memory_order_relaxed); }

void DrainQueue() {
  // One drainer at a time: the drain thread and an exit can overlap, and two
  // consumers would write records out of order.
  static auto* drain_lock = new std::mutex;
  std::lock_guard guard(*drain_lock);
  int severity;
  std::chrono::system_clock::time_point time;
  std::string message;
  while (TheRing().Pop(severity, time, message)) WriteLine(severity, time, message);
}

void StartQueueDrain() {
  static std::once_flag once;
  std::call_once(once, [] {
    TheRing();
    // The drain runs until the process ends; what is still queued at a normal
    // exit is written by the exit handler.
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        DrainQueue();
      }
    }).detach();
    std::atexit([] { DrainQueue(); });
  });
}

}  // namespace mirlot::logging
