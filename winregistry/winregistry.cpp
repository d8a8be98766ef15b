/*
 * Maps records described by RecordDesc, FieldDesc and Codec to registry keys and back. LoadRecord
 * and SaveRecord walk the fields in order, take the value name and options from each field's tag,
 * and dispatch on the codec kind. Scalars become DWORD, QWORD or string values, lists become
 * multi-strings, and nested records become subkeys, or share the key when embedded. Record lists
 * become numbered subkeys plus "Count", and maps become subkeys named by their key's text.
 * stringmarshal and stringunmarshal supply the text forms of list elements and map keys. Saving
 * lists and maps deletes leftover subkeys through recurseDeleteKey.
 */
#include "winregistry/winregistry.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <memory>

#include "common/format.h"
#include "log/log.h"

namespace mirlot::winregistry {

namespace {

using Kind = Codec::Kind;

// name is the registry value or subkey name. omitempty is honoured only by SaveRecord. embed keeps
// a record's fields in the parent key.
struct Tag {
  std::string name;
  bool skip = false;
  bool omitempty = false;
  bool embed = false;
};

// Examples: tag "Port,omitempty" gives name "Port" with omitempty; ",embed" gives the field's own
// name with embed; an empty tag gives the field name. Unknown options are ignored.
Tag ParseTag(const FieldDesc& f) {
  Tag t;
  if (f.tag == "-") {
    t.skip = true;
    return t;
  }
  const size_t comma = f.tag.find(',');
  t.name = std::string(f.tag.substr(0, comma));
  if (t.name.empty()) t.name = std::string(f.name);
  if (comma != std::string_view::npos) {
    std::string_view rest = f.tag.substr(comma + 1);
    for (;;) {
      const size_t next = rest.find(',');
      const std::string_view opt = rest.substr(0, next);
      if (opt == "omitempty") t.omitempty = true;
      if (opt == "embed") t.embed = true;
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  // Private fields, and embedded members that are neither records nor public.
  if (!f.is_public && !(f.anonymous && f.codec->kind == Kind::Record)) t.skip = true;
  return t;
}

// Names the kind of value that failed to read, for FieldError.
const char* KindWord(Kind k) {
  switch (k) {
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Float: return "float";
    default: return "string";
  }
}

// A decode failure with this prefix is treated as an empty value, not as an error.
bool WrongLength(const Error& e) { return e.Text().starts_with(kWrongLengthPrefix); }

// Fixed notation with the shortest digits that read back to the same double, so 1e20 is written as
// "100000000000000000000". 400 characters hold any finite double in this form.
std::string FormatFloat(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The whole text must be consumed: "1.5x" is invalid syntax, and "1e999" is out of range.
Result<double> ParseFloat(std::string_view s) {
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || r.ec == std::errc::invalid_argument || r.ptr != s.data() + s.size()) {
    return Error(Format("strconv.ParseFloat: parsing %q: invalid syntax", s));
  }
  if (r.ec == std::errc::result_out_of_range) return Error(Format("strconv.ParseFloat: parsing %q: value out of range", s));
  return d;
}

/// The registry's key names ignore case; so does the bookkeeping of stale subkeys.
void RemoveName(std::vector<std::string>& names, std::string_view name) {
  // Compares with tolower on unsigned char, so "Item" also removes "ITEM". Every match is erased.
  auto same = [&](const std::string& n) {
    if (n.size() != name.size()) return false;
    for (size_t i = 0; i < n.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(n[i])) != std::tolower(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
  };
  std::erase_if(names, same);
}

// Saving needs both rights, because it lists a key's subkeys before writing into it.
constexpr reg::Access kReadWrite = reg::kKeyRead | reg::kKeyWrite;

Error LoadValue(const reg::Key& key, const std::string& name, const Codec& c, void* v, bool embed,
                std::string_view struct_name, std::string_view field_name);

Error SaveValue(reg::Key& key, const std::string& name, const Codec& c, const void* v, bool embed);

// s and f are the record's type name and the field name used in the message.
UnmarshalTypeError FieldError(const char* word, const Codec& c, std::string_view s, std::string_view f) {
  return UnmarshalTypeError{word, TypeNameOf(c), std::string(s), std::string(f)};
}

// Elements come from one multi-string value. The list is resized to the stored count, but a
// fixed-size list is filled only up to its size: 5 strings into a 3-element array fill 3. The
// first element that fails to parse ends the load, leaving the earlier elements set.
Error LoadList(const reg::Key& key, const std::string& name, const Codec& c, void* v, std::string_view s,
               std::string_view f) {
  const Codec& elem = *c.inner;
  auto texts = key.GetStrings(name);
  if (!texts) {
    // Elements with a text form must be there; other lists keep their value.
    if (elem.kind == Kind::Text) return FieldError("string", c, s, f);
    return {};
  }
  c.resize(v, texts.value.size());
  const size_t n = c.fixed_size ? std::min(c.fixed_size(), texts.value.size()) : texts.value.size();
  for (size_t i = 0; i < n; ++i) {
    if (Error e = stringunmarshal(elem, texts.value[i], c.element(v, i))) return e;
  }
  return {};
}

// Reads subkey name with a DWORD "Count" and item subkeys "0" to "Count-1". A missing subkey
// leaves the list as it was. A missing, non-DWORD or over-kMaxCount Count also leaves it unchanged
// and returns no error.
Error LoadRecordList(const reg::Key& key, const std::string& name, const Codec& c, void* v, std::string_view s,
                     std::string_view f) {
  auto sub = reg::OpenKey(key, name, reg::kKeyRead);
  if (!sub) return reg::IsNotFound(sub.error) ? Error() : Error(FieldError("slice", c, s, f));
  reg::ValueType type{};
  auto count = sub.value.GetInteger("Count", &type);
  if (!count || type != reg::ValueType::Dword || count.value > kMaxCount) return {};
  c.resize(v, count.value);
  const size_t n = c.fixed_size ? std::min<size_t>(c.fixed_size(), count.value) : count.value;
  const Codec& elem = *c.inner;
  for (size_t i = 0; i < n; ++i) {
    auto item = reg::OpenKey(sub.value, std::to_string(i), reg::kKeyRead);
    // A missing item subkey leaves that element as the resize left it.
    if (!item) continue;
    void* slot = c.element(v, i);
    if (LoadRecord(item.value, elem.describe(), slot)) elem.reset(slot);  // a damaged element stays zero
  }
  return {};
}

// The map is cleared first, so entries absent from the registry disappear. Each subkey name is
// parsed as a key, and one unparsable name fails the whole load.
Error LoadMap(const reg::Key& key, const std::string& name, const Codec& c, void* v, std::string_view s,
              std::string_view f) {
  auto sub = reg::OpenKey(key, name, reg::kKeyRead);
  if (!sub) return reg::IsNotFound(sub.error) ? Error() : Error(FieldError("map", c, s, f));
  c.reset(v);
  auto names = sub.value.SubKeyNames();
  if (!names) return names.error;
  const Codec& kc = *c.inner;
  const Codec& vc = *c.value;
  for (const auto& n : names.value) {
    std::unique_ptr<void, void (*)(void*)> k(kc.kind == Kind::Other ? nullptr : c.new_key(), c.delete_key);
    if (stringunmarshal(kc, n, k.get())) return UnmarshalTypeError{n, TypeNameOf(kc), TypeNameOf(c), "[key]"};
    auto item = reg::OpenKey(sub.value, n, reg::kKeyRead);
    if (!item) continue;
    void* slot = c.map_insert(v, k.get());
    const Codec* target = &vc;
    if (vc.kind == Kind::Optional) {
      vc.emplace(slot);
      slot = vc.element(slot, 0);
      target = vc.inner;
    }
    // Only record values are loaded. An entry whose value is not a record, or whose record fails
    // to load, is erased again.
    if (target->kind != Kind::Record || LoadRecord(item.value, target->describe(), slot)) c.map_erase(v, k.get());
  }
  return {};
}

// A value that does not exist leaves the field unchanged, except Text, which is reset. A value
// that exists but cannot be read as the field's kind is an UnmarshalTypeError.
Error LoadValue(const reg::Key& key, const std::string& name, const Codec& c, void* v, bool embed,
                std::string_view s, std::string_view f) {
  switch (c.kind) {
    case Kind::Bool:
    case Kind::Int:
    case Kind::Uint: {
      auto x = key.GetInteger(name);
      if (!x) return reg::IsNotFound(x.error) ? Error() : Error(FieldError(KindWord(c.kind), c, s, f));
      c.set_int(v, x.value);
      return {};
    }
    case Kind::Float: {
      auto text = key.GetString(name);
      if (!text) return reg::IsNotFound(text.error) ? Error() : Error(FieldError("float", c, s, f));
      auto d = ParseFloat(text.value);
      // The parse error is replaced by the field-level error.
      if (!d) return FieldError("float", c, s, f);
      c.set_float(v, d.value);
      return {};
    }
    case Kind::String: {
      auto text = key.GetString(name);
      if (!text) return reg::IsNotFound(text.error) ? Error() : Error(FieldError("string", c, s, f));
      *c.str(v) = std::move(text.value);
      return {};
    }
    case Kind::Text: {
      auto text = key.GetString(name);
      if (!text) {
        if (!reg::IsNotFound(text.error)) return FieldError("string", c, s, f);
        c.reset(v);
        return {};
      }
      return stringunmarshal(c, text.value, v);
    }
    case Kind::Record: {
      if (embed) {
        // Reset before loading, so fields absent from the key end up zero rather than keeping old
        // values.
        c.reset(v);
        return LoadRecord(key, c.describe(), v);
      }
      auto sub = reg::OpenKey(key, name, reg::kKeyRead);
      // Any failure to open the subkey, not only absence, leaves the record unchanged.
      if (!sub) return {};
      c.reset(v);
      return LoadRecord(sub.value, c.describe(), v);
    }
    case Kind::RecordList:
      return LoadRecordList(key, name, c, v, s, f);
    case Kind::List:
      return LoadList(key, name, c, v, s, f);
    case Kind::Map:
      return LoadMap(key, name, c, v, s, f);
    case Kind::Optional:
      // The target is allocated before loading, so an empty optional becomes non-empty even when
      // nothing is stored.
      if (!c.element(v, 0)) c.emplace(v);
      return LoadValue(key, name, *c.inner, c.element(v, 0), embed, s, f);
    case Kind::Other:
      break;
  }
  return Error(Format("unhandled type %s", TypeNameOf(c)));
}

// Writes "Count", then items "0" to "n-1", then deletes the remaining old subkeys. Traced: 5
// stored items now saved as 3 delete "3" and "4". Name matching ignores case.
Error SaveRecordList(reg::Key& key, const std::string& name, const Codec& c, const void* v) {
  auto sub = reg::CreateKey(key, name, kReadWrite);
  if (!sub) return sub.error;
  reg::Key& k = sub.value.key;
  auto present = k.SubKeyNames();
  if (!present) return present.error;
  const size_t n = c.size(v);
  if (Error e = k.SetDword("Count", static_cast<uint32_t>(n))) return e;
  void* list = const_cast<void*>(v);
  for (size_t i = 0; i < n; ++i) {
    const std::string index = std::to_string(i);
    auto item = reg::CreateKey(k, index, kReadWrite);
    if (!item) return item.error;
    if (Error e = SaveRecord(item.value.key, c.inner->describe(), c.element(list, i))) return e;
    RemoveName(present.value, index);
  }
  for (const auto& stale : present.value) {
    if (Error e = recurseDeleteKey(k, stale)) return e;
  }
  return {};
}

// for_each cannot stop early, so the first error is kept in ctx and later entries are skipped. An
// entry with an empty optional value is never marked present, so its old subkey is deleted as
// stale.
Error SaveMap(reg::Key& key, const std::string& name, const Codec& c, const void* v) {
  auto sub = reg::CreateKey(key, name, kReadWrite);
  if (!sub) return sub.error;
  auto present = sub.value.key.SubKeyNames();
  if (!present) return present.error;
  struct Ctx {
    const Codec& c;
    reg::Key& k;
    std::vector<std::string>& present;
    Error error;
  } ctx{c, sub.value.key, present.value, {}};
  c.for_each(const_cast<void*>(v), &ctx, [](void* p, const void* key_value, void* value) {
    auto& x = *static_cast<Ctx*>(p);
    if (x.error) return;
    const Codec* vc = x.c.value;
    if (vc->kind == Kind::Optional) {
      value = vc->element(value, 0);
      if (!value) return;  // an empty reference is left out
      vc = vc->inner;
    }
    auto text = stringmarshal(*x.c.inner, key_value);
    if (!text) {
      x.error = text.error;
      return;
    }
    auto item = reg::CreateKey(x.k, text.value, kReadWrite);
    if (!item) {
      x.error = item.error;
      return;
    }
    if (vc->kind == Kind::Record) {
      x.error = SaveRecord(item.value.key, vc->describe(), value);
    } else {
      // A non-record value gets an empty subkey that is still kept, and saving does not fail.
      logging::Level(logging::Severity::Error, "Type %s not handled", TypeNameOf(*vc));
    }
    RemoveName(x.present, text.value);
  });
  if (ctx.error) return ctx.error;
  for (const auto& stale : present.value) {
    if (Error e = recurseDeleteKey(sub.value.key, stale)) return e;
  }
  return {};
}

// Values are overwritten in place and nothing else in the key is removed.
Error SaveValue(reg::Key& key, const std::string& name, const Codec& c, const void* v, bool embed) {
  switch (c.kind) {
    case Kind::Bool:
      return key.SetDword(name, c.get_int(v) ? 1 : 0);
    case Kind::Int:
    case Kind::Uint:
      // Codecs of 32 bits or fewer are stored as DWORD by truncation; wider ones are stored as
      // QWORD, so an int64 of -1 is stored with all bits set.
      if (c.bits <= 32) return key.SetDword(name, static_cast<uint32_t>(c.get_int(v)));
      return key.SetQword(name, c.get_int(v));
    case Kind::Float:
      return key.SetString(name, FormatFloat(c.get_float(v)));
    case Kind::String:
      return key.SetString(name, *c.str(const_cast<void*>(v)));
    case Kind::Text: {
      auto text = c.encode(v);
      if (!text) return {};  // a value that cannot be written as text is left out
      return key.SetString(name, text.value);
    }
    case Kind::Record: {
      if (embed) return SaveRecord(key, c.describe(), v);
      auto sub = reg::CreateKey(key, name, kReadWrite);
      if (!sub) return sub.error;
      return SaveRecord(sub.value.key, c.describe(), v);
    }
    case Kind::RecordList:
      return SaveRecordList(key, name, c, v);
    case Kind::List: {
      std::vector<std::string> texts;
      void* list = const_cast<void*>(v);
      for (size_t i = 0, n = c.size(v); i < n; ++i) {
        auto t = stringmarshal(*c.inner, c.element(list, i));
        if (!t) return Error("invalid string value");
        texts.push_back(std::move(t.value));
      }
      return key.SetStrings(name, texts);
    }
    case Kind::Map:
      return SaveMap(key, name, c, v);
    // An empty optional writes nothing, so any earlier value stays in the registry.
    case Kind::Optional: {
      const void* target = c.element(const_cast<void*>(v), 0);
      return target ? SaveValue(key, name, *c.inner, target, embed) : Error();
    }
    case Kind::Other:
      break;
  }
  // Other kinds are only logged; the save still succeeds.
  logging::Level(logging::Severity::Error, "Type %s not handled", TypeNameOf(c));
  return {};
}

}  // namespace

// Uses the struct-field form whenever either Struct or Field is set.
std::string UnmarshalTypeError::Message() const {
  if (!Struct.empty() || !Field.empty()) {
    return "reg: cannot unmarshal " + Value + " into" + " struct field " + Struct + "." + Field + " of type " + Type;
  }
  return "reg: cannot unmarshal " + Value + " into" + " value of type " + Type;
}

// Examples: "[]int", a 3-element array "[3]int", "map[string]Foo", "*Foo".
std::string TypeNameOf(const Codec& c) {
  switch (c.kind) {
    case Kind::Record: return std::string(c.describe().type_name);
    case Kind::RecordList:
    case Kind::List: return c.fixed_size ? Format("[%d]", c.fixed_size()) + TypeNameOf(*c.inner) : "[]" + TypeNameOf(*c.inner);
    case Kind::Map: return "map[" + TypeNameOf(*c.inner) + "]" + TypeNameOf(*c.value);
    case Kind::Optional: return "*" + TypeNameOf(*c.inner);
    default: return c.type_name;
  }
}

// Int is cast through int64, so a stored pattern of all ones prints as "-1". A Text encode failure
// yields an empty string rather than an error.
Result<std::string> stringmarshal(const Codec& c, const void* v) {
  switch (c.kind) {
    case Kind::Text: {
      auto t = c.encode(v);
      return t ? t.value : std::string();
    }
    case Kind::String:
      return *c.str(const_cast<void*>(v));
    case Kind::Int:
      return std::to_string(static_cast<int64_t>(c.get_int(v)));
    case Kind::Uint:
      return std::to_string(c.get_int(v));
    case Kind::Float:
      return FormatFloat(c.get_float(v));
    default:
      return Error("invalid string value");
  }
}

// Text of the wrong length resets the value and is accepted.
Error stringunmarshal(const Codec& c, std::string_view text, void* v) {
  switch (c.kind) {
    case Kind::Text: {
      Error e = c.decode(v, text);
      if (e && WrongLength(e)) {
        c.reset(v);
        return {};
      }
      return e;
    }
    case Kind::String:
      *c.str(v) = std::string(text);
      return {};
    case Kind::Int:
    case Kind::Uint: {
      const bool is_signed = c.kind == Kind::Int;
      const char* fn = is_signed ? "strconv.ParseInt" : "strconv.ParseUint";
      int64_t si = 0;
      uint64_t ui = 0;
      auto r = is_signed ? std::from_chars(text.data(), text.data() + text.size(), si)
                         : std::from_chars(text.data(), text.data() + text.size(), ui);
      if (text.empty() || r.ec == std::errc::invalid_argument || r.ptr != text.data() + text.size()) {
        return Error(Format("%s: parsing %q: invalid syntax", fn, text));
      }
      // Below 64 bits the parsed value must fit the codec's width: a signed 8-bit field takes -128
      // to 127, so "200" is out of range, and an unsigned 8-bit field takes up to 255.
      bool fits = r.ec != std::errc::result_out_of_range;
      if (fits && c.bits < 64) {
        fits = is_signed ? (si >= -(int64_t(1) << (c.bits - 1)) && si < (int64_t(1) << (c.bits - 1)))
                         : ui < (uint64_t(1) << c.bits);
      }
      if (!fits) return Error(Format("%s: parsing %q: value out of range", fn, text));
      // A signed value is stored as its two's-complement uint64 bits.
      c.set_int(v, is_signed ? static_cast<uint64_t>(si) : ui);
      return {};
    }
    case Kind::Float: {
      auto d = ParseFloat(text);
      if (!d) return d.error;
      // For 32-bit floats, a finite value beyond FLT_MAX is rejected, while "inf" is accepted.
      if (c.bits == 32 && std::isfinite(d.value) && std::fabs(d.value) > FLT_MAX) {
        return Error(Format("strconv.ParseFloat: parsing %q: value out of range", text));
      }
      c.set_float(v, d.value);
      return {};
    }
    default:
      return UnmarshalTypeError{"string", TypeNameOf(c), "", ""};
  }
}

// Stops at the first failing field; fields before it are already loaded.
Error LoadRecord(const reg::Key& key, const RecordDesc& desc, void* record) {
  for (const FieldDesc& f : desc.fields) {
    const Tag t = ParseTag(f);
    if (t.skip) continue;
    if (Error e = LoadValue(key, t.name, *f.codec, f.access(record), t.embed, desc.type_name, f.name)) return e;
  }
  return {};
}

Error SaveRecord(reg::Key& key, const RecordDesc& desc, const void* record) {
  for (const FieldDesc& f : desc.fields) {
    const Tag t = ParseTag(f);
    if (t.skip) continue;
    const void* v = f.access(const_cast<void*>(record));
    if (t.omitempty && f.codec->empty(v)) continue;
    if (Error e = SaveValue(key, t.name, *f.codec, v, t.embed)) return e;
  }
  return {};
}

// Unlike nested records, a missing key here is an error.
Error LoadAt(const reg::Key& parent, std::string_view path, const RecordDesc& desc, void* record) {
  auto key = reg::OpenKey(parent, path, reg::kKeyRead);
  if (!key) return key.error;
  return LoadRecord(key.value, desc, record);
}

Error SaveAt(const reg::Key& parent, std::string_view path, const RecordDesc& desc, const void* record) {
  auto key = reg::CreateKey(parent, path, kReadWrite);
  if (!key) return key.error;
  return SaveRecord(key.value.key, desc, record);
}

// Children are deleted depth-first. The key's own handle is closed before the key is deleted from
// its parent. A key that is already missing counts as deleted.
Error recurseDeleteKey(const reg::Key& parent, std::string_view name) {
  auto key = reg::OpenKey(parent, name, kReadWrite);
  if (!key) return reg::IsNotFound(key.error) ? Error() : key.error;
  auto subs = key.value.SubKeyNames();
  if (!subs) return subs.error;
  for (const auto& s : subs.value) {
    if (Error e = recurseDeleteKey(key.value, s)) return e;
  }
  key.value.Close();
  return reg::DeleteKey(parent, name);
}

}  // namespace mirlot::winregistry
