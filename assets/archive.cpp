#include "assets/archive.h"

// The ZIP image is placed in read-only data by the assembler, so it costs no
// start-up work and no copy.
__asm__(".section .rodata\n"
        ".balign 16\n"
        "mirlot_asset_zip_begin:\n"
        ".incbin \"" MIRLOT_ASSET_ZIP "\"\n"
        "mirlot_asset_zip_end:\n"
        ".previous\n");

extern "C" const std::byte mirlot_asset_zip_begin[];
extern "C" const std::byte mirlot_asset_zip_end[];

namespace mirlot::assets {

std::span<const std::byte> AssetArchive() {
  return {mirlot_asset_zip_begin, static_cast<size_t>(mirlot_asset_zip_end - mirlot_asset_zip_begin)};
}

}  // namespace mirlot::assets
