// Sample storage of the host: 64-byte aligned blocks and fixed-capacity FIFOs
// whose capacity is reserved before audio runs, so the switch never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace mirlot::asio::host {

/// One sample inside the host: a 4-byte value in the processing library's
/// format (32-bit float); all-zero bytes are silence.
using Sample = float;

/// Zeroed, 64-byte aligned samples, sized in whole blocks of 64 samples.
class AlignedSamples {
 public:
  AlignedSamples() = default;
  /// Application thread: room for `count` samples rounded up to 64, all zero.
  explicit AlignedSamples(size_t count)
      : size_((count + 63) / 64 * 64),
        data_(size_ ? static_cast<Sample*>(::operator new[](size_ * sizeof(Sample), std::align_val_t{64})) : nullptr) {
    if (data_) std::memset(data_.get(), 0, size_ * sizeof(Sample));
  }
  Sample* data() const { return data_.get(); }
  size_t capacity() const { return size_; }

 private:
  struct Free {
    void operator()(Sample* p) const { ::operator delete[](p, std::align_val_t{64}); }
  };
  size_t size_ = 0;
  std::unique_ptr<Sample[], Free> data_;
};

/// A FIFO of samples with a fixed capacity. The audio-side operations never
/// allocate; a request beyond the capacity is cut to it (it cannot happen with
/// the capacities the host reserves).
class SampleFifo {
 public:
  SampleFifo() = default;
  explicit SampleFifo(size_t capacity) : store_(capacity) {}

  size_t size() const { return size_; }
  size_t capacity() const { return store_.capacity(); }
  Sample* data() const { return store_.data(); }

  /// [rt] Empties the FIFO and fills it with `n` zero samples.
  void ResetTo(size_t n) {
    size_ = n < capacity() ? n : capacity();
    if (size_) std::memset(data(), 0, size_ * sizeof(Sample));
  }
  /// [rt]
  void Append(const Sample* s, size_t n) {
    n = Room(n);
    std::memcpy(data() + size_, s, n * sizeof(Sample));
    size_ += n;
  }
  /// [rt] Appends `n` zeros and returns where they start.
  Sample* AppendZeros(size_t n) {
    Sample* p = data() + size_;
    n = Room(n);
    std::memset(p, 0, n * sizeof(Sample));
    size_ += n;
    return p;
  }
  /// [rt] Extends with zeros to at least `n` samples; returns the start.
  Sample* EnsureZeros(size_t n) {
    if (size_ < n) AppendZeros(n - size_);
    return data();
  }
  /// [rt] Removes the first `n` samples.
  void Drop(size_t n) {
    if (n >= size_) {
      size_ = 0;
      return;
    }
    std::memmove(data(), data() + n, (size_ - n) * sizeof(Sample));
    size_ -= n;
  }

 private:
  size_t Room(size_t n) const { return n < capacity() - size_ ? n : capacity() - size_; }
  AlignedSamples store_;
  size_t size_ = 0;
};

}  // namespace mirlot::asio::host
