// Test-side access to the fake processing libraries (tests/fakes/fakes.cmake).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/dynlib.h"
#include "tests/fakes/fake_hooks.h"

namespace mirlot::test {

/// The `Library` value that loads a fake variant: an absolute base name
/// without ".so" (build/tests/fakes/<variant>/mirlot.torvin.qz).
inline std::string FakeLibrary(std::string_view variant) {
  return (std::filesystem::path(MIRLOT_FAKES_DIR) / variant / "mirlot.torvin.qz").string();
}

/// A test hook ("fake_...") of the loaded fake at `so_path`. The library is
/// already mapped, so this opens the same module.
template <class F>
F* FakeHook(const std::string& so_path, const char* name) {
  platform::DynLib lib = platform::OpenLibrary(so_path);
  auto* hook = reinterpret_cast<F*>(platform::LibrarySymbol(lib, name));
  platform::CloseLibrary(lib);
  return hook;
}

/// What the fake at `so_path` has recorded so far.
inline FakeRecord ReadFakeRecord(const std::string& so_path) {
  FakeRecord record;
  FakeHook<FakeRecordFn>(so_path, "fake_Record")(&record);
  return record;
}

}  // namespace mirlot::test
