// WAV files of the virtual driver: reading a looped input file, and writing
// the outputs from the audio thread through a ring drained by a writer thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace mirlot::drivers {

/// A WAV file's samples, per channel, as values in [-1, 1) (doubles hold
/// 32-bit integer samples exactly).
struct WavData {
  uint32_t rate = 0;
  std::vector<std::vector<double>> channels;
};

/// Reads PCM 16/24/32-bit or IEEE float 32/64-bit files.
Result<WavData> ReadWav(const std::string& path);

/// Writes interleaved frames of one sample type to a WAV file. Write is
/// real-time safe; a writer thread moves the data to the file. The header is
/// complete after every Close, so the file is valid whenever the writer is closed.
class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter() { Close(); }
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  /// Application thread. `type` is the driver sample type of every channel.
  Error Open(const std::string& path, int channels, uint32_t rate, int32_t type, size_t ringFrames);
  /// Audio thread: appends one frame block of interleaved little-endian bytes.
  /// With `wait` false (a real-time clock) a full ring drops the block and
  /// counts it; with `wait` true it waits for room.
  void Write(const uint8_t* bytes, size_t size, bool wait);
  /// Application thread: drains the ring, completes the header, closes.
  void Close();
  uint64_t dropped() const { return dropped_.load(); }

 private:
  void Drain();
  void Flush();
  void FinishHeader();

  std::FILE* file_ = nullptr;
  std::vector<uint8_t> ring_;
  std::atomic<size_t> head_{0};  // written by the audio thread
  std::atomic<size_t> tail_{0};  // written by the writer thread
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0};
  uint64_t dataBytes_ = 0;
  std::thread writer_;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace mirlot::drivers
