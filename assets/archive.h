// The page assets (templates/ and static/) packed into the program as one
// ZIP image at build time. The web servers unpack it once (web/webutils.h).
#pragma once

#include <cstddef>
#include <span>

namespace mirlot::assets {

/// The ZIP image linked into the program; valid for the life of the process.
/// Any thread.
std::span<const std::byte> AssetArchive();

}  // namespace mirlot::assets
