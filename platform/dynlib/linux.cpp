/*
 * Thin wrapper over dlopen, dlsym and dlclose.
 */
#include <dlfcn.h>

#include "platform/dynlib.h"

namespace mirlot::platform {

DynLib OpenLibrary(const std::string& path, std::string* reason) {
  // Clears any stale message, so a failure reports this call's own.
  dlerror();
  // RTLD_NODELETE keeps the library mapped after dlclose; RTLD_NOW fails here on an unresolved
  // symbol.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h && reason) {
    const char* e = dlerror();
    *reason = e ? e : "unknown error";
  }
  return DynLib{h};
}

void* LibrarySymbol(DynLib lib, const char* name) {
  if (!lib.handle) return nullptr;
  return ::dlsym(lib.handle, name);
}

void CloseLibrary(DynLib& lib) {
  if (lib.handle) ::dlclose(lib.handle);
  lib.handle = nullptr;
}

}  // namespace mirlot::platform
