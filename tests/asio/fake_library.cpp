/*
 * Stands in for the processing library's three entry points so the host can run without it.
 * ProcessAudio_Planar copies each input channel to the output channel with the same index, for the
 * instance's frame count. The two converters move samples between a driver format code and 32-bit
 * float: codes 5 and 7 take direct loops, and every other code goes through the virtual driver's
 * Encode and Decode with the type TypeOf picks.
 */
#include "tests/asio/fake_library.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "drivers/virtual/samples.h"

namespace mirlot::test {
// Incremented on every AudioConvertTo call, whatever the format; tests read it before and after a
// run and compare.
std::atomic<int> convertToCalls{0};
}

namespace {

// The little-endian or big-endian full-width type of a format code.
int32_t TypeOf(int32_t format) {
  // Indexed directly by format code, so entry 0 is only a placeholder and codes 1 to 8 alternate
  // little- and big-endian types.
  static constexpr int32_t kTypes[] = {-1,
                                       ASIOSTInt16LSB,
                                       ASIOSTInt16MSB,
                                       ASIOSTInt24LSB,
                                       ASIOSTInt24MSB,
                                       ASIOSTInt32LSB,
                                       ASIOSTInt32MSB,
                                       ASIOSTFloat32LSB,
                                       ASIOSTFloat32MSB};
  return format >= 1 && format <= 8 ? kTypes[format] : -1;
}

}  // namespace

extern "C" int32_t ProcessAudio_Planar(void* instance, float** in, float** out) {
  auto* fake = static_cast<mirlot::test::FakeInstance*>(instance);
  // fetch_add returns the count from before this call, so a nonzero value means another call on
  // the same instance has not finished yet.
  if (fake->inFlight.fetch_add(1) != 0) fake->overlapped = true;
  for (int j = 0; j < fake->channels; ++j) std::memcpy(out[j], in[j], sizeof(float) * fake->frames);
  fake->chunks.fetch_add(1);
  fake->inFlight.fetch_sub(1);
  return 0;
}

// 32-bit integers and floats, the usual formats, take a vectorisable path so
// that benchmarks of the host do not measure the generic converter.
extern "C" void AudioConvertFrom(const void* source, float* target, int32_t frames, int32_t format) {
  // Per TypeOf, code 5 is ASIOSTInt32LSB, scaled by 2^-31: 1073741824 becomes 0.5.
  if (format == 5) {
    const auto* in = static_cast<const int32_t*>(source);
    for (int32_t i = 0; i < frames; ++i) target[i] = static_cast<float>(in[i]) * (1.0f / 2147483648.0f);
    return;
  }
  if (format == 7) {
    std::memcpy(target, source, sizeof(float) * frames);
    return;
  }
  const int32_t type = TypeOf(format);
  const int bytes = mirlot::drivers::TypeBytes(type);
  for (int32_t i = 0; i < frames; ++i)
    target[i] = static_cast<float>(mirlot::drivers::Decode(static_cast<const uint8_t*>(source) + i * bytes, type));
}

extern "C" void AudioConvertTo(const float* source, void* target, int32_t frames, int32_t format) {
  mirlot::test::convertToCalls.fetch_add(1);
  if (format == 5) {
    auto* out = static_cast<int32_t*>(target);
    for (int32_t i = 0; i < frames; ++i) {
      const float v = source[i] * 2147483648.0f;
      // Clamped before conversion: a sample of 1.0 scales to 2147483648, one past the int32 range,
      // and is stored as 2147483647.
      out[i] = v >= 2147483647.0f ? 2147483647 : v <= -2147483648.0f ? INT32_MIN : static_cast<int32_t>(std::lrintf(v));
    }
    return;
  }
  if (format == 7) {
    std::memcpy(target, source, sizeof(float) * frames);
    return;
  }
  const int32_t type = TypeOf(format);
  const int bytes = mirlot::drivers::TypeBytes(type);
  for (int32_t i = 0; i < frames; ++i) mirlot::drivers::Encode(source[i], type, static_cast<uint8_t*>(target) + i * bytes);
}
