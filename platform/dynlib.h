// Loading shared libraries. A library once loaded stays mapped until the
// process ends, even after Close: function addresses handed to the audio
// host and callbacks still running inside the library stay valid.
#pragma once

#include <string>

namespace mirlot::platform {

struct DynLib {
  void* handle = nullptr;
};

/// Loads the file at `path`. A path without "/" is left to the loader's own
/// search. On failure returns an empty handle and sets `reason` to the
/// loader's message.
DynLib OpenLibrary(const std::string& path, std::string* reason = nullptr);

/// The address of an exported symbol, or null.
void* LibrarySymbol(DynLib lib, const char* name);

/// Releases the handle; the library itself stays mapped.
void CloseLibrary(DynLib& lib);

}  // namespace mirlot::platform
