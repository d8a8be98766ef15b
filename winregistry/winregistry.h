// The registry record mapper: writes a plain record into a registry key and reads it
// back, field by field, driven by a static descriptor table per record type.
//
//   struct Parameters {
//     std::string SSLCertificate;
//     bool IsInstalled = false;
//     bool ShowStats = false;
//     static const winregistry::RecordDesc& RegistryRecord() {
//       static const winregistry::FieldDesc fields[] = {
//           winregistry::Field<&Parameters::SSLCertificate>("SSLCertificate"),
//           winregistry::Field<&Parameters::IsInstalled>("IsInstalled", "-"),
//           winregistry::Field<&Parameters::ShowStats>("ShowStats"),
//       };
//       static const winregistry::RecordDesc desc{"Parameters", fields};
//       return desc;
//     }
//   };
//   Error e = winregistry::Save(key, "", params);
//
// Tags: "Name,opt,opt": the registry name (empty: the field's own name) and options
// "omitempty" (an empty field is not written) and "embed" (a nested record is stored in
// the same key). "-" alone: never stored or read. Private fields are never stored.
//
// Field kinds and their registry form:
//   bool                       REG_DWORD 1/0; read from any integer value
//   int8/16/32, uint8/16/32    REG_DWORD (low 32 bits); read from REG_DWORD or REG_QWORD
//   int64, uint64 and wider    REG_QWORD; read from REG_DWORD or REG_QWORD
//   float, double              REG_SZ, shortest decimal text without exponent
//   std::string and string-based types (a struct holding only `std::string text`,
//   such as crypto::PasswordEncrypted)     REG_SZ; read from REG_SZ or REG_EXPAND_SZ
//   records with a text form (MarshalText/UnmarshalText)   REG_SZ of the text
//   records (with RegistryRecord)          a subkey (or the same key with "embed")
//   std::vector/std::array of records      a subkey with "Count" and subkeys "0", "1", ...
//   std::vector/std::array of scalars      REG_MULTI_SZ
//   std::map<key, record>                  a subkey with one subkey per entry
//   std::optional<T>                       as T; an empty one is given a zero T on load
//   anything else: not stored ("Type %s not handled" in the log), refused on load.
// Count values above 65536 are treated as damaged: the field keeps its value.
//
// Threads: any thread; a record must not change while it is saved or loaded.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "common/error.h"
#include "platform/registry.h"

namespace mirlot::winregistry {

namespace reg = platform::registry;

/// A failed read of a field or of a scalar text.
struct UnmarshalTypeError {
  std::string Value;   // the expected kind: "bool", "int", "uint", "float", "string", "slice", "map", or a text
  std::string Type;    // the target type's name
  std::string Struct;  // the record type being loaded (may be empty)
  std::string Field;   // the field's name (may be empty)

  /// "reg: cannot unmarshal VALUE into struct field STRUCT.FIELD of type TYPE", or
  /// "reg: cannot unmarshal VALUE into value of type TYPE" without record and field.
  std::string Message() const;
  operator mirlot::Error() const { return mirlot::Error(Message()); }  // NOLINT: an error value
};

/// Counts above this are taken as damage, never allocated.
inline constexpr uint64_t kMaxCount = 65536;

/// What an identifier decoder reports for a text of the wrong length (an empty one,
/// say); the mapper accepts it and leaves the zero value.
inline constexpr std::string_view kWrongLengthPrefix = "invalid UUID length";

struct Codec;
struct FieldDesc;

/// The descriptor table of one record type.
struct RecordDesc {
  std::string_view type_name;
  std::span<const FieldDesc> fields;
};

/// One field: own name, registry tag, public or not, embedded or not, and how to reach
/// and convert its value.
struct FieldDesc {
  std::string_view name;
  std::string_view tag;
  bool is_public = true;
  bool anonymous = false;
  const Codec* codec = nullptr;
  void* (*access)(void* record) = nullptr;
};

/// Type-erased conversion of one C++ type (one per type, made by CodecFor<T>()).
struct Codec {
  enum class Kind { Bool, Int, Uint, Float, String, Text, Record, RecordList, List, Map, Optional, Other };
  Kind kind = Kind::Other;
  std::string type_name;  // leaves only: use TypeNameOf, which also names composites
  int bits = 0;                      // integers and floats
  // Record: its table (a function, so that record types may refer to each other).
  const RecordDesc& (*describe)() = nullptr;
  const Codec* inner = nullptr;        // element (lists), key (maps), referenced type (optional)
  const Codec* value = nullptr;        // the value's codec (maps)

  // Per-type operations; `v` points at a value of this codec's type.
  bool (*empty)(const void* v) = nullptr;
  void (*reset)(void* v) = nullptr;  // zero value
  // Integers and bools: as 64 bits (two's complement for signed); floats via double.
  uint64_t (*get_int)(const void* v) = nullptr;
  void (*set_int)(void* v, uint64_t x) = nullptr;
  double (*get_float)(const void* v) = nullptr;
  void (*set_float)(void* v, double x) = nullptr;
  std::string* (*str)(void* v) = nullptr;  // String kind: the text itself
  // Text kind: its own text form. Encode may fail (the field is then skipped).
  Result<std::string> (*encode)(const void* v) = nullptr;
  Error (*decode)(void* v, std::string_view text) = nullptr;
  // Containers.
  size_t (*size)(const void* v) = nullptr;
  void* (*element)(void* v, size_t i) = nullptr;  // lists; optional: the value (null if empty)
  bool (*resize)(void* v, size_t n) = nullptr;    // lists: false for a fixed array
  size_t (*fixed_size)() = nullptr;               // arrays: their length, else null
  void (*emplace)(void* v) = nullptr;             // optional: give it a zero value
  // Maps: visit entries; add an entry (key then value, both typed as inner/value).
  void (*for_each)(void* v, void* ctx, void (*fn)(void* ctx, const void* key, void* value)) = nullptr;
  void* (*map_insert)(void* v, const void* key) = nullptr;  // returns the new value slot
  void (*map_erase)(void* v, const void* key) = nullptr;
  void* (*new_key)() = nullptr;                              // a zero key on the heap
  void (*delete_key)(void* key) = nullptr;
};

namespace detail {

template <class T>
concept Record = requires {
  { T::RegistryRecord() } -> std::same_as<const RecordDesc&>;
};

template <class T>
concept TextForm = requires(const T& c, T& m, std::string_view s) {
  c.MarshalText();
  { m.UnmarshalText(s) } -> std::convertible_to<Error>;
};

template <class T>
concept StringBased = !TextForm<T> && std::is_class_v<T> && requires(T& t) {
  { t.text } -> std::same_as<std::string&>;
} && sizeof(T) == sizeof(std::string);

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type { using elem = T; };
template <class T> struct IsArray : std::false_type {};
template <class T, size_t N> struct IsArray<std::array<T, N>> : std::true_type { using elem = T; static constexpr size_t n = N; };
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type { using key = K; using mapped = V; };
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type { using held = T; };

template <class T> std::string IntName() {
  return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
}

/// A leaf type's name in messages: its `kTypeName` when it has one.
template <class T> std::string TypeName() {
  if constexpr (requires { T::kTypeName; }) return std::string(T::kTypeName);
  else return typeid(T).name();
}

template <class C, class F> C OwnerOf(F C::*);

template <class T>
const Codec* MakeCodec();

}  // namespace detail

/// The codec of a C++ type.
template <class T>
const Codec* CodecFor() {
  static const Codec* c = detail::MakeCodec<T>();
  return c;
}

/// A field of record type R at member M. Tag as described above; `is_public` false for
/// fields the mapper must leave alone.
template <auto M>
FieldDesc Field(std::string_view name, std::string_view tag = "", bool is_public = true);

/// An embedded member of record type: handled like a field named by its type's name.
template <auto M>
FieldDesc Embedded(std::string_view tag = "", bool is_public = true);

/// Reads the record from the subkey `path` of `parent` (empty: `parent` itself), opened
/// with KEY_READ. A failed open is returned unchanged, so a missing key reports the
/// registry's "not found" and the record is untouched. Fields absent from the key keep
/// their values (callers set defaults first). `v` must be a pointer to a record
/// ("need a pointer", "interface is not a struct" otherwise).
template <class T>
Error Load(const reg::Key& parent, std::string_view path, T&& v);

/// Writes the record into the subkey `path` (created when missing, KEY_READ|KEY_WRITE).
/// Takes a record or a pointer to one; a null pointer writes nothing.
template <class T>
Error Save(const reg::Key& parent, std::string_view path, const T& v);

/// Deletes the subkey `name` of `parent` with everything below it; succeeds when it
/// does not exist.
Error recurseDeleteKey(const reg::Key& parent, std::string_view name);

/// The untyped core of Load and Save, on an open key.
Error LoadRecord(const reg::Key& key, const RecordDesc& desc, void* record);
Error SaveRecord(reg::Key& key, const RecordDesc& desc, const void* record);
Error LoadAt(const reg::Key& parent, std::string_view path, const RecordDesc& desc, void* record);
Error SaveAt(const reg::Key& parent, std::string_view path, const RecordDesc& desc, const void* record);

/// A type's name as messages show it ("[]Device", "map[string]Instance", "*int32").
std::string TypeNameOf(const Codec& c);

/// Scalar texts of list elements and map keys.
Result<std::string> stringmarshal(const Codec& c, const void* v);
Error stringunmarshal(const Codec& c, std::string_view text, void* v);

// ---------------------------------------------------------------------------------
// Templates.

namespace detail {

template <class T>
const Codec* MakeCodec() {
  auto* c = new Codec;  // one per type, for the life of the program
  c->empty = [](const void* v) {
    const T& x = *static_cast<const T*>(v);
    if constexpr (std::is_arithmetic_v<T>) return x == T{};
    else if constexpr (std::is_same_v<T, std::string>) return x.empty();
    else if constexpr (StringBased<T>) return x.text.empty();
    else if constexpr (IsVector<T>::value || IsArray<T>::value || IsMap<T>::value) return x.size() == 0;
    else if constexpr (IsOptional<T>::value) return !x.has_value();
    else return false;  // a record is never empty
  };
  if constexpr (std::is_default_constructible_v<T> && std::is_move_assignable_v<T>) {
    c->reset = [](void* v) { *static_cast<T*>(v) = T{}; };
  }
  if constexpr (std::is_same_v<T, bool>) {
    c->kind = Codec::Kind::Bool;
    c->type_name = "bool";
    c->get_int = [](const void* v) -> uint64_t { return *static_cast<const bool*>(v) ? 1 : 0; };
    c->set_int = [](void* v, uint64_t x) { *static_cast<bool*>(v) = x != 0; };
  } else if constexpr (std::is_integral_v<T>) {
    c->kind = std::is_signed_v<T> ? Codec::Kind::Int : Codec::Kind::Uint;
    c->type_name = IntName<T>();
    c->bits = sizeof(T) * 8;
    c->get_int = [](const void* v) -> uint64_t {
      const T x = *static_cast<const T*>(v);
      if constexpr (std::is_signed_v<T>) return static_cast<uint64_t>(static_cast<int64_t>(x));  // sign-extended
      else return static_cast<uint64_t>(x);
    };
    c->set_int = [](void* v, uint64_t x) { *static_cast<T*>(v) = static_cast<T>(x); };
  } else if constexpr (std::is_floating_point_v<T>) {
    c->kind = Codec::Kind::Float;
    c->type_name = sizeof(T) == 4 ? "float32" : "float64";
    c->bits = sizeof(T) * 8;
    c->get_float = [](const void* v) { return static_cast<double>(*static_cast<const T*>(v)); };
    c->set_float = [](void* v, double x) { *static_cast<T*>(v) = static_cast<T>(x); };
  } else if constexpr (std::is_same_v<T, std::string>) {
    c->kind = Codec::Kind::String;
    c->type_name = "string";
    c->str = [](void* v) { return static_cast<std::string*>(v); };
  } else if constexpr (StringBased<T>) {
    c->kind = Codec::Kind::String;
    c->type_name = "string";
    c->str = [](void* v) { return &static_cast<T*>(v)->text; };
  } else if constexpr (TextForm<T>) {
    c->kind = Codec::Kind::Text;
    c->type_name = TypeName<T>();
    c->encode = [](const void* v) -> Result<std::string> { return static_cast<const T*>(v)->MarshalText(); };
    c->decode = [](void* v, std::string_view s) -> Error { return static_cast<T*>(v)->UnmarshalText(s); };
  } else if constexpr (Record<T>) {
    c->kind = Codec::Kind::Record;
    c->describe = &T::RegistryRecord;
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    using E = typename std::conditional_t<IsVector<T>::value, IsVector<T>, IsArray<T>>::elem;
    c->inner = CodecFor<E>();
    c->kind = Record<E> && !TextForm<E> ? Codec::Kind::RecordList : Codec::Kind::List;
    c->size = [](const void* v) { return static_cast<const T*>(v)->size(); };
    c->element = [](void* v, size_t i) -> void* { return &(*static_cast<T*>(v))[i]; };
    if constexpr (IsVector<T>::value) {
      c->resize = [](void* v, size_t n) {
        auto& x = *static_cast<T*>(v);
        x.clear();
        x.resize(n);
        return true;
      };
    } else {
      c->resize = [](void* v, size_t) {
        *static_cast<T*>(v) = T{};
        return false;
      };
      c->fixed_size = [] { return IsArray<T>::n; };
    }
  } else if constexpr (IsMap<T>::value) {
    using K = typename IsMap<T>::key;
    using V = typename IsMap<T>::mapped;
    c->kind = Codec::Kind::Map;
    c->inner = CodecFor<K>();
    c->value = CodecFor<V>();
    c->size = [](const void* v) { return static_cast<const T*>(v)->size(); };
    c->for_each = [](void* v, void* ctx, void (*fn)(void*, const void*, void*)) {
      for (auto& [k, val] : *static_cast<T*>(v)) fn(ctx, &k, &val);
    };
    c->map_insert = [](void* v, const void* k) -> void* {
      return &(*static_cast<T*>(v))[*static_cast<const K*>(k)];
    };
    c->map_erase = [](void* v, const void* k) { static_cast<T*>(v)->erase(*static_cast<const K*>(k)); };
    c->new_key = []() -> void* { return new K{}; };
    c->delete_key = [](void* k) { delete static_cast<K*>(k); };
  } else if constexpr (IsOptional<T>::value) {
    using V = typename IsOptional<T>::held;
    c->kind = Codec::Kind::Optional;
    c->inner = CodecFor<V>();
    c->element = [](void* v, size_t) -> void* {
      auto& o = *static_cast<T*>(v);
      return o ? &*o : nullptr;
    };
    c->emplace = [](void* v) { static_cast<T*>(v)->emplace(); };
  } else {
    c->kind = Codec::Kind::Other;
    c->type_name = TypeName<T>();
  }
  return c;
}

}  // namespace detail

template <auto M>
FieldDesc Field(std::string_view name, std::string_view tag, bool is_public) {
  using Owner = decltype(detail::OwnerOf(M));
  using Member = std::remove_cvref_t<decltype(std::declval<Owner&>().*M)>;
  FieldDesc f;
  f.name = name;
  f.tag = tag;
  f.is_public = is_public;
  f.codec = CodecFor<Member>();
  f.access = [](void* r) -> void* { return &(static_cast<Owner*>(r)->*M); };
  return f;
}

template <auto M>
FieldDesc Embedded(std::string_view tag, bool is_public) {
  using Owner = decltype(detail::OwnerOf(M));
  using Member = std::remove_cvref_t<decltype(std::declval<Owner&>().*M)>;
  static_assert(detail::Record<Member>, "an embedded member is a record");
  FieldDesc f = Field<M>(Member::RegistryRecord().type_name, tag, is_public);
  f.anonymous = true;
  return f;
}

template <class T>
Error Load(const reg::Key& parent, std::string_view path, T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (!std::is_pointer_v<U>) {
    return Error("need a pointer");
  } else if constexpr (!detail::Record<std::remove_cv_t<std::remove_pointer_t<U>>>) {
    return Error("interface is not a struct");
  } else {
    if (v == nullptr) return Error("interface is not a struct");
    return LoadAt(parent, path, std::remove_pointer_t<U>::RegistryRecord(), v);
  }
}

template <class T>
Error Save(const reg::Key& parent, std::string_view path, const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    using R = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (!detail::Record<R>) {
      return Error("interface is not a struct");
    } else {
      if (v == nullptr) return {};
      return SaveAt(parent, path, R::RegistryRecord(), v);
    }
  } else if constexpr (!detail::Record<T>) {
    return Error("interface is not a struct");
  } else {
    return SaveAt(parent, path, T::RegistryRecord(), &v);
  }
}

}  // namespace mirlot::winregistry
