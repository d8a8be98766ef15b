// A pass-through stand-in for the processing library's three audio functions:
// converters between driver formats and 32-bit float, and an instance that
// copies input channel j to output channel j.
#pragma once

#include <atomic>
#include <cstdint>

namespace mirlot::test {

struct FakeInstance {
  std::atomic<int> chunks{0};
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};  // ProcessAudio_Planar ran twice at once
  int channels = 2;                     // channels copied through
  int frames = 256;                     // the chunk the instance was made for
};

/// AudioConvertTo calls so far.
extern std::atomic<int> convertToCalls;

}  // namespace mirlot::test

extern "C" {
int32_t ProcessAudio_Planar(void* instance, float** inputs, float** outputs);
void AudioConvertFrom(const void* source, float* target, int32_t frames, int32_t format);
void AudioConvertTo(const float* source, void* target, int32_t frames, int32_t format);
}
