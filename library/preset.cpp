/*
 * Bridges the library's C preset callbacks to host PresetManager objects through a process-wide
 * table of integer handles. A PresetRegistration puts a manager under a fresh handle and erases it
 * on Reset. That handle, cast to a pointer, is the context the library passes back. Each callback
 * looks the handle up under a shared lock, converts UTF-16 names to UTF-8 and calls the manager.
 * It turns the result into a C value: a malloc'd buffer released by the paired free callback, a 0
 * or -1 code, or null when the lookup, the manager call or an allocation fails or anything throws.
 */
#include "library/preset.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "common/utf8.h"

namespace mirlot::library {
namespace {

// Registered managers by handle. Lookups take the shared side; a callback
// holds its own reference, so ending a registration never waits for one.
struct HandleTable {
  std::shared_mutex mu;
  // Holding a shared_ptr here keeps each manager alive for as long as it is registered.
  std::unordered_map<std::uintptr_t, std::shared_ptr<PresetManager>> managers;
  // Handles start at 1 and are incremented on each registration, so 0 and the null context only
  // ever mean an empty registration; the first registration gets 1, the second 2.
  std::uintptr_t next = 1;
};

HandleTable& Table() {
  static auto* table = new HandleTable;  // the library's threads may call until the process ends
  return *table;
}

// Returns a copy of the shared_ptr taken under the shared lock, so the manager outlives a
// concurrent Reset until the callback drops it; an unknown or reset handle gives null.
std::shared_ptr<PresetManager> Lookup(void* context) {
  HandleTable& t = Table();
  std::shared_lock lock(t.mu);
  auto it = t.managers.find(reinterpret_cast<std::uintptr_t>(context));
  return it == t.managers.end() ? nullptr : it->second;
}

// A null name becomes the empty string.
std::string Name(const char16_t* name) { return ToUtf8(name ? std::u16string_view(name) : std::u16string_view()); }

// Maps a manager result to the C convention: 0 on success, -1 on any error.
int Code(const Error& e) { return e.Ok() ? 0 : -1; }

// The library must release the returned buffer with pmgr_string_free; it is a NUL-terminated copy
// of the preset content.
char* pmgr_read(const char16_t* name, void* context) noexcept try {
  auto m = Lookup(context);
  if (!m) return nullptr;
  Result<std::string> content = m->Read(Name(name));
  if (!content) return nullptr;
  auto* out = static_cast<char*>(std::malloc(content.value.size() + 1));
  if (out) std::memcpy(out, content.value.c_str(), content.value.size() + 1);
  return out;
} catch (...) {
  return nullptr;
}

void pmgr_string_free(char* text) noexcept { std::free(text); }

// A null content is written as an empty preset.
int pmgr_write(const char16_t* name, const char* content, void* context) noexcept try {
  auto m = Lookup(context);
  return m ? Code(m->Write(Name(name), content ? content : "")) : -1;
} catch (...) {
  return -1;
}

// Answers 0 when the preset exists, and -1 when it does not or the handle is unknown.
int pmgr_exists(const char16_t* name, void* context) noexcept try {
  auto m = Lookup(context);
  return m && m->Exists(Name(name)) ? 0 : -1;
} catch (...) {
  return -1;
}

// Frees each string up to the first null entry, then the array itself; this also releases a partly
// filled array from pmgr_list.
void pmgr_list_free(char16_t** names) noexcept {
  if (!names) return;
  for (char16_t** p = names; *p; ++p) std::free(*p);
  std::free(names);
}

char16_t** pmgr_list(void* context) noexcept try {
  auto m = Lookup(context);
  if (!m) return nullptr;
  const std::vector<std::string> names = m->GetAll();
  // calloc zeroes every pointer, so the array always ends with a null entry and unfilled slots
  // stay null. Two names give three pointers, the last one null; no names give a single null
  // pointer rather than a null result.
  auto** out = static_cast<char16_t**>(std::calloc(names.size() + 1, sizeof(char16_t*)));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::u16string wide = ToUtf16(names[i]);
    out[i] = static_cast<char16_t*>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
    if (!out[i]) {
      // The entry that failed and all later ones are still null, so pmgr_list_free stops here.
      pmgr_list_free(out);
      return nullptr;
    }
    // Copies the terminating zero as well.
    std::memcpy(out[i], wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  }
  return out;
} catch (...) {
  return nullptr;
}

int pmgr_remove(const char16_t* name, void* context) noexcept try {
  auto m = Lookup(context);
  return m ? Code(m->Remove(Name(name))) : -1;
} catch (...) {
  return -1;
}

int pmgr_rename(const char16_t* old_name, const char16_t* new_name, void* context) noexcept try {
  auto m = Lookup(context);
  return m ? Code(m->Rename(Name(old_name), Name(new_name))) : -1;
} catch (...) {
  return -1;
}

constexpr char16_t kReplacement = 0xFFFD;

}  // namespace

// The exclusive lock makes taking the next handle and inserting the manager one step for any
// concurrent lookup.
PresetRegistration::PresetRegistration(std::shared_ptr<PresetManager> manager) {
  HandleTable& t = Table();
  std::unique_lock lock(t.mu);
  id_ = t.next++;
  t.managers.emplace(id_, std::move(manager));
}

PresetRegistration::~PresetRegistration() { Reset(); }

// The moved-from registration is left with 0, so its destructor removes nothing.
PresetRegistration::PresetRegistration(PresetRegistration&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

PresetRegistration& PresetRegistration::operator=(PresetRegistration&& other) noexcept {
  if (this != &other) {
    // Drops this registration's own entry before taking over the other handle.
    Reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// An empty registration (id 0) gives a null pointer.
void* PresetRegistration::Context() const { return reinterpret_cast<void*>(id_); }

void PresetRegistration::Reset() {
  if (id_ == 0) return;
  std::shared_ptr<PresetManager> released;  // destroyed outside the lock
  {
    HandleTable& t = Table();
    std::unique_lock lock(t.mu);
    auto it = t.managers.find(id_);
    if (it != t.managers.end()) {
      // Moving the pointer out means that, if this was the last reference, the manager is
      // destroyed after the lock is released, so lookups never wait on its destructor.
      released = std::move(it->second);
      t.managers.erase(it);
    }
  }
  id_ = 0;
}

// The same function pointers serve every registration; only the context differs.
const PresetCallbacks& GetPresetCallbacks() {
  static const PresetCallbacks callbacks{pmgr_read, pmgr_string_free, pmgr_write,  pmgr_exists,
                                         pmgr_list, pmgr_list_free,   pmgr_remove, pmgr_rename};
  return callbacks;
}

// Decodes one sequence at a time: the lead byte gives the length and continuation bytes must be
// 10xxxxxx, adding six bits each. For C3 A9, len is 2 and cp goes from 0x03 to 0xE9.
std::u16string ToUtf16(std::string_view utf8) {
  std::u16string out;
  // A UTF-8 sequence never yields more UTF-16 units than it has bytes, so the byte count is
  // enough.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    bool ok = len != 0 && i + len <= utf8.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(utf8[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are malformed.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    // A malformed sequence skips only its lead byte; a truncated E2 82 at the end gives two
    // U+FFFD, one per byte.
    if (!ok) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // Encodes a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600, and ++i consumes the low half.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace mirlot::library
