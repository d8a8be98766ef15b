// Sample conversion between the driver formats and the library's float
// samples. Integer -> float -> integer is bit-exact for 16- and 24-bit
// samples and for 32-bit samples of up to 24 significant bits (what 24-bit
// converters deliver in 32-bit words); float formats are copied bit for bit.
#pragma once

namespace mirlot::torvin {

enum Format { kInt16LE = 1, kInt16BE, kInt24LE, kInt24BE, kInt32LE, kInt32BE, kFloat32LE, kFloat32BE };

/// [rt] `count` samples of `format` at `src` to floats. Unknown formats give silence.
void ConvertFrom(const void* src, float* dst, int count, int format);
/// [rt] `count` floats to `format`, rounded to nearest and clipped; NaN gives 0.
void ConvertTo(const float* src, void* dst, int count, int format);

}  // namespace mirlot::torvin
