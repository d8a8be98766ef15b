/*
 * Reads a whole WAV file into per-channel doubles, and writes one by streaming interleaved bytes
 * through a single-producer ring. Write copies into ring_ and advances head_. The thread that Open
 * starts runs Drain, whose Flush copies from tail_ to the file and counts dataBytes_. Open writes
 * a 44-byte header with zero sizes. Close stops and joins the thread, then FinishHeader patches
 * both sizes, so the sizes are right only after Close.
 */
#include "drivers/virtual/wav.h"

#include <chrono>
#include <cstring>
#include <fstream>

#include "drivers/virtual/samples.h"

namespace mirlot::drivers {

namespace {

// Little-endian reads; the top byte is cast first so that shifting it by 24 does not go through a
// signed int.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The little-endian sample type a WAV file's samples have.
int32_t FileType(uint16_t format, uint16_t bits) {
  // Format 3 is IEEE float and 1 is integer PCM; any other format or bit depth gives -1, which
  // ReadWav reports as unsupported.
  if (format == 3) return bits == 32 ? ASIOSTFloat32LSB : bits == 64 ? ASIOSTFloat64LSB : -1;
  if (format != 1) return -1;
  return bits == 16 ? ASIOSTInt16LSB : bits == 24 ? ASIOSTInt24LSB : bits == 32 ? ASIOSTInt32LSB : -1;
}

}  // namespace

Result<WavData> ReadWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error("can not open WAV file " + path);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0) {
    return Error("not a WAV file " + path);
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  // Walks the chunks after the 12-byte RIFF header; a chunk whose stated size runs past the file
  // is read only up to the file's end (avail). fmt must come before data, else channels is still 0
  // and the file is refused.
  for (size_t at = 12; at + 8 <= d.size();) {
    const uint32_t size = U32(d.data() + at + 4);
    const uint8_t* body = d.data() + at + 8;
    const size_t avail = std::min<size_t>(size, d.size() - at - 8);
    if (std::memcmp(d.data() + at, "fmt ", 4) == 0 && avail >= 16) {
      format = U16(body);
      channels = U16(body + 2);
      rate = U32(body + 4);
      bits = U16(body + 14);
      // The extensible layout carries the real format code in the first two bytes of its
      // subformat, 24 bytes into the fmt body.
      if (format == 0xFFFE && avail >= 26) format = U16(body + 24);  // WAVE_FORMAT_EXTENSIBLE
    } else if (std::memcmp(d.data() + at, "data", 4) == 0) {
      const int32_t type = FileType(format, bits);
      if (channels == 0 || type < 0) return Error("unsupported WAV format in " + path);
      const int bytes = TypeBytes(type);
      // Trailing bytes short of a whole frame are ignored: 16-bit stereo with 1001 data bytes
      // gives 1001 / 4 = 250 frames.
      const size_t frames = avail / (static_cast<size_t>(bytes) * channels);
      WavData w;
      w.rate = rate;
      w.channels.assign(channels, std::vector<double>(frames));
      for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < channels; ++c)
          w.channels[c][i] = Decode(body + (i * channels + c) * bytes, type);
      if (frames == 0) return Error("empty WAV file " + path);
      return w;
    }
    // Chunks are padded to even length, so an odd size skips one extra byte.
    at += 8 + size + (size & 1);
  }
  return Error("no audio in WAV file " + path);
}

Error WavWriter::Open(const std::string& path, int channels, uint32_t rate, int32_t type, size_t ringFrames) {
  // Reopening first finishes and closes any file still open.
  Close();
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return Error("can not create WAV file " + path);
  const int bytes = TypeBytes(type);
  uint8_t h[44] = {};
  std::memcpy(h, "RIFF", 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, IsFloat(type) ? 3 : 1);
  Put16(h + 22, static_cast<uint16_t>(channels));
  Put32(h + 24, rate);
  // Byte rate and block align: 48000 Hz with 2 channels of 3 bytes give 288000 and 6.
  Put32(h + 28, rate * channels * bytes);
  Put16(h + 32, static_cast<uint16_t>(channels * bytes));
  Put16(h + 34, static_cast<uint16_t>(bytes * 8));
  std::memcpy(h + 36, "data", 4);
  std::fwrite(h, 1, sizeof h, file_);
  dataBytes_ = 0;
  // One byte more than the requested frames, because one slot always stays empty so that head_ ==
  // tail_ means empty, never full.
  ring_.assign(ringFrames * channels * bytes + 1, 0);
  head_ = 0;
  tail_ = 0;
  stop_ = false;
  writer_ = std::thread([this] { Drain(); });
  return {};
}

void WavWriter::Write(const uint8_t* bytes, size_t size, bool wait) {
  if (!file_) return;
  const size_t cap = ring_.size();
  for (;;) {
    const size_t head = head_.load(std::memory_order_relaxed);
    const size_t tail = tail_.load(std::memory_order_acquire);
    // Free bytes with one kept empty: cap 9, head 7 and tail 2 give (2 + 9 - 7 - 1) % 9 = 3.
    const size_t room = (tail + cap - head - 1) % cap;
    if (room >= size) {
      // A block that crosses the ring's end is split in two; when it does not cross, the second
      // copy is empty.
      const size_t first = std::min(size, cap - head);
      std::memcpy(ring_.data() + head, bytes, first);
      std::memcpy(ring_.data(), bytes + first, size - first);
      // The acquire load of tail_ pairs with Flush's release store, and this release store
      // publishes the copied bytes to Flush's acquire load of head_.
      head_.store((head + size) % cap, std::memory_order_release);
      return;
    }
    if (!wait) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Wakes the writer thread rather than leaving it to its 10 ms timeout, then retries.
    cv_.notify_one();
    std::this_thread::yield();
  }
}

void WavWriter::Flush() {
  const size_t cap = ring_.size();
  const size_t head = head_.load(std::memory_order_acquire);
  size_t tail = tail_.load(std::memory_order_relaxed);
  while (tail != head) {
    // Each pass writes at most up to the ring's end: with cap 9, tail 7 and head 2 the first pass
    // writes 2 bytes and wraps tail to 0, and the second writes 2 more. tail_ advances after each
    // write so that Write can reuse the room.
    const size_t n = head > tail ? head - tail : cap - tail;
    std::fwrite(ring_.data() + tail, 1, n, file_);
    dataBytes_ += n;
    tail = (tail + n) % cap;
    tail_.store(tail, std::memory_order_release);
  }
}

void WavWriter::Drain() {
  std::unique_lock lock(mu_);
  while (!stop_.load()) {
    // Wakes every 10 ms, or sooner when Write or Close notifies.
    cv_.wait_for(lock, std::chrono::milliseconds(10));
    Flush();
  }
  // One last pass after stop_ empties whatever Write added before Close.
  Flush();
}

void WavWriter::FinishHeader() {
  uint8_t b[4];
  // The RIFF size at byte 4 is the header's remaining 36 bytes plus the data; the data size goes
  // at byte 40.
  Put32(b, static_cast<uint32_t>(36 + dataBytes_));
  std::fseek(file_, 4, SEEK_SET);
  std::fwrite(b, 1, 4, file_);
  Put32(b, static_cast<uint32_t>(dataBytes_));
  std::fseek(file_, 40, SEEK_SET);
  std::fwrite(b, 1, 4, file_);
}

void WavWriter::Close() {
  if (!file_) return;
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that the notify below cannot fall between Drain's check of stop_ and its
    // wait.
    stop_ = true;
  }
  cv_.notify_one();
  // The thread is joined before FinishHeader, so its last bytes are written and dataBytes_ is
  // final.
  writer_.join();
  FinishHeader();
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace mirlot::drivers
