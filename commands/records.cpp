/*
 * Converts the protocol records to and from nlohmann ordered JSON, and parses and prints preset
 * times. Writers emit members in a fixed order and leave out some empty members. Readers go
 * through Member, so an absent or null member keeps the field's default, and a left-out empty
 * member reads back as the same empty value. Times are text both ways: PresetTime::Parse accepts
 * two layouts and String always prints whole UTC seconds.
 */
#include "commands/records.h"

#include "common/format.h"

namespace mirlot::commands {

namespace {

// Reads member `key` into `out` when present and not null; another type throws.
template <class T>
void Member(const Json& j, const char* key, T& out) {
  // A record that is null as a whole leaves every field at its default; any other non-object, such
  // as an array, throws DecodeError naming its type.
  if (!j.is_object()) {
    if (j.is_null()) return;
    throw DecodeError(Format("json: cannot unmarshal %s into an object", j.type_name()));
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    // For other field types a null member is skipped like an absent one; the PresetTime branch
    // hands a present null to from_json(PresetTime), whose string check throws.
    if constexpr (std::is_same_v<T, PresetTime>) {
      // A time that is absent stays zero; a null one does not parse.
      if (it != j.end()) out = it->template get<PresetTime>();
    }
    return;
  }
  // A value of the wrong type throws nlohmann's type error here, e.g. a number for a string field.
  out = it->template get<T>();
}

}  // namespace

void to_json(Json& j, const SetupAccount& v) {
  j = Json::object();
  j["user"] = v.user;
  j["secret_clear"] = v.secret_clear;
}

void to_json(Json& j, const Status& v) {
  j = Json::object();
  j["preset_changed"] = v.preset_changed;
  j["version"] = v.version;
}

void from_json(const Json& j, Status& v) {
  Member(j, "preset_changed", v.preset_changed);
  Member(j, "version", v.version);
}

void to_json(Json& j, const Info& v) {
  j = Json::object();
  j["product"] = v.product;
  j["version"] = v.version;
  j["title"] = v.title;
  if (!v.preset_extension.empty()) j["preset_extension"] = v.preset_extension;
  if (!v.default_name.empty()) j["default_name"] = v.default_name;
  j["use_presets"] = v.use_presets;
  j["use_undoredo"] = v.use_undoredo;
  if (!v.modules.empty()) j["_modules_"] = v.modules;
  if (!v.modules_infos.empty()) {
    Json m = Json::object();
    // Nested infos are written by calling this function recursively, in the map's sorted key
    // order.
    for (const auto& [name, info] : v.modules_infos) m[name] = info;
    j["_modules_infos_"] = std::move(m);
  }
}

void from_json(const Json& j, Info& v) {
  Member(j, "product", v.product);
  Member(j, "version", v.version);
  Member(j, "title", v.title);
  Member(j, "preset_extension", v.preset_extension);
  Member(j, "default_name", v.default_name);
  Member(j, "use_presets", v.use_presets);
  Member(j, "use_undoredo", v.use_undoredo);
  Member(j, "_modules_", v.modules);
  // Each entry of _modules_infos_ is read with this same function, so nested infos follow the same
  // absent and null rules.
  Member(j, "_modules_infos_", v.modules_infos);
}

void to_json(Json& j, const FactoryDescr& v) {
  j = Json::object();
  j["name"] = v.name;
  j["displayname"] = v.displayname;
  j["library"] = v.library;
  j["tags"] = v.tags;
}

void from_json(const Json& j, FactoryDescr& v) {
  Member(j, "name", v.name);
  Member(j, "displayname", v.displayname);
  Member(j, "library", v.library);
  Member(j, "tags", v.tags);
}

// The zero time is written as "1970-01-01T00:00:00Z", and fractions of a second are dropped.
void to_json(Json& j, const PresetTime& v) { j = v.String(); }

void from_json(const Json& j, PresetTime& v) {
  if (!j.is_string()) throw DecodeError(Format("parsing time %s: not a time", j.dump()));
  auto t = PresetTime::Parse(j.get_ref<const std::string&>());
  if (!t) throw DecodeError(t.error.Text());
  v = t.value;
}

void to_json(Json& j, const PresetDescr& v) {
  j = Json::object();
  j["name"] = v.name;
  j["factory_name"] = v.factory_name;
  j["create"] = v.create;
  j["modify"] = v.modify;
  if (!v.library.empty()) j["library"] = v.library;
  if (!v.tags.empty()) j["tags"] = v.tags;
}

void from_json(const Json& j, PresetDescr& v) {
  Member(j, "name", v.name);
  Member(j, "factory_name", v.factory_name);
  Member(j, "create", v.create);
  Member(j, "modify", v.modify);
  Member(j, "library", v.library);
  Member(j, "tags", v.tags);
}

namespace {

// Reads `n` digits at `pos`; -1 when they are not all digits.
int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

Result<PresetTime> PresetTime::Parse(std::string_view text) {
  using namespace std::chrono;
  const Error bad(Format("parsing time %q: not RFC 3339 and not \"2006-01-02 15:04:05\"", text));
  const int y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2);
  const int h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  // The length test comes before the separator tests, so text[4] to text[16] are read only when at
  // least 19 characters exist.
  if (text.size() < 19 || y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || text[4] != '-' || text[7] != '-' ||
      text[13] != ':' || text[16] != ':') {
    return bad;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad;
  sys_time<nanoseconds> t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  // The space layout must end right after the seconds, with no fraction or zone.
  if (text[10] == ' ') {
    if (text.size() != 19) return bad;
    return PresetTime{t};
  }
  if (text[10] != 'T') return bad;
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    size_t digits = 0;
    int64_t frac = 0;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      if (digits < 9) frac = frac * 10 + (text[pos] - '0');
    }
    if (digits == 0) return bad;
    // The fraction is scaled to nanoseconds: ".5" gives digits 1 and frac 5, then 500000000 ns.
    for (size_t k = digits; k < 9; ++k) frac *= 10;
    t += nanoseconds(frac);
  }
  // After the optional fraction, the zone must end the text: either a single Z or a +hh:mm or
  // -hh:mm offset of exactly six characters.
  if (pos + 1 == text.size() && text[pos] == 'Z') return PresetTime{t};
  if (pos + 6 != text.size() || (text[pos] != '+' && text[pos] != '-') || text[pos + 3] != ':') return bad;
  const int oh = Digits(text, pos + 1, 2), om = Digits(text, pos + 4, 2);
  if (oh < 0 || om < 0 || oh > 23 || om > 59) return bad;
  const auto offset = hours(oh) + minutes(om);
  // Local time minus a positive offset gives UTC: 10:05:01+01:00 becomes 09:05:01Z, and
  // 10:05:01-01:00 would give 11:05:01Z.
  return PresetTime{text[pos] == '+' ? t - offset : t + offset};
}

std::string PresetTime::String() const {
  using namespace std::chrono;
  const auto secs = floor<seconds>(time);
  const auto day_point = floor<days>(secs);
  const year_month_day ymd(day_point);
  const hh_mm_ss hms(secs - day_point);
  return Format("%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace mirlot::commands
