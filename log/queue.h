// The queued writer, for threads that must never block on the console:
// a bounded ring of 1024 record slots (multi-producer, multi-consumer, one
// sequence counter per slot, positions advanced by compare-and-swap). When the
// ring is full a record is dropped and counted. A drain thread started by
// SetupLogging wakes every 10 ms and hands queued records, in order, to the
// console writer.
#pragma once

#include <cstdint>
#include <string_view>

namespace mirlot::logging {

/// [rt] never blocks, allocates or makes a system call. The message is
/// truncated to the slot size. Returns false when the record was dropped
/// (ring full, or severity above the level).
bool Enqueue(int severity, std::string_view message);

/// Records dropped because the ring was full.
uint64_t QueueDropCount();

/// Drains the ring once, now (the drain thread calls this every 10 ms).
void DrainQueue();

}  // namespace mirlot::logging
