// Driver sample types to and from normalised values in [-1, 1). Header-only:
// the virtual driver's generators and files use it, and so do the test
// doubles of the processing library's converters.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "asio/host/driver.h"

namespace mirlot::drivers {

/// Bytes per sample of a type; 0 for types the driver does not know.
inline int TypeBytes(int32_t type) {
  switch (type) {
    case ASIOSTInt16MSB: case ASIOSTInt16LSB: return 2;
    case ASIOSTInt24MSB: case ASIOSTInt24LSB: return 3;
    case ASIOSTInt32MSB: case ASIOSTInt32LSB: case ASIOSTFloat32MSB: case ASIOSTFloat32LSB:
    case ASIOSTInt32MSB16: case ASIOSTInt32MSB18: case ASIOSTInt32MSB20: case ASIOSTInt32MSB24:
    case ASIOSTInt32LSB16: case ASIOSTInt32LSB18: case ASIOSTInt32LSB20: case ASIOSTInt32LSB24: return 4;
    case ASIOSTFloat64MSB: case ASIOSTFloat64LSB: return 8;
    default: return 0;
  }
}

inline bool IsMsb(int32_t type) { return type < 16; }
inline bool IsFloat(int32_t type) {
  return type == ASIOSTFloat32MSB || type == ASIOSTFloat32LSB || type == ASIOSTFloat64MSB || type == ASIOSTFloat64LSB;
}

/// Significant bits of an integer type (16, 24, 32, or the 32-bit container's
/// right-aligned 16/18/20/24 bits).
inline int IntBits(int32_t type) {
  switch (type) {
    case ASIOSTInt16MSB: case ASIOSTInt16LSB: case ASIOSTInt32MSB16: case ASIOSTInt32LSB16: return 16;
    case ASIOSTInt32MSB18: case ASIOSTInt32LSB18: return 18;
    case ASIOSTInt32MSB20: case ASIOSTInt32LSB20: return 20;
    case ASIOSTInt24MSB: case ASIOSTInt24LSB: case ASIOSTInt32MSB24: case ASIOSTInt32LSB24: return 24;
    default: return 32;
  }
}

/// The little-endian bytes of one sample, reordered in place for MSB types.
inline void ToLittle(uint8_t* bytes, int n, int32_t type) {
  if (!IsMsb(type)) return;
  for (int i = 0; i < n / 2; ++i) {
    const uint8_t t = bytes[i];
    bytes[i] = bytes[n - 1 - i];
    bytes[n - 1 - i] = t;
  }
}

/// Writes `v` (clipped to [-1, 1)) as one sample of `type` at `out`.
inline void Encode(double v, int32_t type, void* out) {
  const int n = TypeBytes(type);
  uint8_t b[8] = {};
  if (type == ASIOSTFloat32MSB || type == ASIOSTFloat32LSB) {
    const float f = static_cast<float>(v);
    std::memcpy(b, &f, 4);
  } else if (type == ASIOSTFloat64MSB || type == ASIOSTFloat64LSB) {
    std::memcpy(b, &v, 8);
  } else {
    const int bits = IntBits(type);
    const double scale = std::ldexp(1.0, bits - 1);
    double s = std::floor(v * scale + 0.5);
    if (s > scale - 1) s = scale - 1;
    if (s < -scale) s = -scale;
    const auto i = static_cast<int64_t>(s);
    for (int k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(static_cast<uint64_t>(i) >> (8 * k));
  }
  ToLittle(b, n, type);  // little-endian to big-endian is the same reversal
  std::memcpy(out, b, n);
}

/// Reads one sample of `type` at `in` as a value in [-1, 1).
inline double Decode(const void* in, int32_t type) {
  const int n = TypeBytes(type);
  uint8_t b[8] = {};
  std::memcpy(b, in, n);
  ToLittle(b, n, type);
  if (type == ASIOSTFloat32MSB || type == ASIOSTFloat32LSB) {
    float f;
    std::memcpy(&f, b, 4);
    return f;
  }
  if (type == ASIOSTFloat64MSB || type == ASIOSTFloat64LSB) {
    double d;
    std::memcpy(&d, b, 8);
    return d;
  }
  uint64_t u = 0;
  for (int k = 0; k < n; ++k) u |= static_cast<uint64_t>(b[k]) << (8 * k);
  const int bits = IntBits(type);
  const int shift = 64 - bits;  // sign-extend from the significant bits
  const int64_t i = static_cast<int64_t>(u << shift) >> shift;
  return std::ldexp(static_cast<double>(i), -(bits - 1));
}

}  // namespace mirlot::drivers
