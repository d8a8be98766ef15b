/*
 * Converts samples between driver formats and floats one at a time. Read and Write assemble or
 * spread a 32-bit word from 2, 3 or 4 bytes in either byte order. Float formats pass their bit
 * pattern through unchanged. Integer formats are scaled so that full scale maps to ±1.
 */
#include "processor/convert.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace mirlot::torvin {

namespace {

int Bytes(int format) {
  switch (format) {
    case kInt16LE: case kInt16BE: return 2;
    case kInt24LE: case kInt24BE: return 3;
    default: return 4;
  }
}
// Big-endian formats are the even enumerators, so kInt24BE (4) is big-endian and kInt24LE (3)
// little-endian.
bool BigEndian(int format) { return format % 2 == 0; }

uint32_t Read(const uint8_t* p, int bytes, bool big) {
  uint32_t v = 0;
  // Byte i of the value comes from p[i], or from p[bytes-1-i] when big: the bytes 12 34 read
  // big-endian give 0x1234.
  for (int i = 0; i < bytes; ++i) v |= uint32_t(p[big ? bytes - 1 - i : i]) << (8 * i);
  return v;
}
void Write(uint8_t* p, uint32_t v, int bytes, bool big) {
  for (int i = 0; i < bytes; ++i) p[big ? bytes - 1 - i : i] = uint8_t(v >> (8 * i));
}

}  // namespace

void ConvertFrom(const void* src, float* dst, int count, int format) {
  if (format < kInt16LE || format > kFloat32BE) {
    std::memset(dst, 0, sizeof(float) * (count > 0 ? count : 0));
    return;
  }
  const auto* p = static_cast<const uint8_t*>(src);
  const int bytes = Bytes(format);
  const bool big = BigEndian(format);
  if (format >= kFloat32LE) {
    for (int i = 0; i < count; ++i) {
      const uint32_t bits = Read(p + 4 * i, 4, big);
      std::memcpy(&dst[i], &bits, 4);
    }
    return;
  }
  const int shift = 32 - 8 * bytes;  // sign-extend through the top of a 32-bit word
  const double scale = 1.0 / 2147483648.0;
  for (int i = 0; i < count; ++i) {
    // For 24 bits the shift is 8, so 0x800000 becomes 0x80000000; as int32 times 2^-31 that is
    // exactly -1.0.
    const int32_t v = static_cast<int32_t>(Read(p + bytes * i, bytes, big) << shift);
    dst[i] = static_cast<float>(v * scale);
  }
}

void ConvertTo(const float* src, void* dst, int count, int format) {
  if (format < kInt16LE || format > kFloat32BE) return;
  auto* p = static_cast<uint8_t*>(dst);
  const int bytes = Bytes(format);
  const bool big = BigEndian(format);
  if (format >= kFloat32LE) {
    for (int i = 0; i < count; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &src[i], 4);
      Write(p + 4 * i, bits, 4, big);
    }
    return;
  }
  const int bits = 8 * bytes;
  // Full scale is 2^(bits-1). With 24 bits, 1.0 rounds to 8388608, which reaches full scale and is
  // clipped to 8388607.
  const double full = std::ldexp(1.0, bits - 1);
  for (int i = 0; i < count; ++i) {
    const double x = std::nearbyint(static_cast<double>(src[i]) * full);
    int64_t v = 0;
    if (x >= full)
      v = static_cast<int64_t>(full) - 1;
    else if (x < -full)
      v = -static_cast<int64_t>(full);
    else if (x == x)
      v = static_cast<int64_t>(x);
    Write(p + bytes * i, static_cast<uint32_t>(v), bytes, big);
  }
}

}  // namespace mirlot::torvin
