/*
 * Runs one processor instance, which owns the audio chain, the preset store, the saved state and
 * the meter view, and answers the JSON protocol. The audio thread enters through ProcessPlanar or
 * ProcessInterleaved and only touches the chain. Control requests pass from Handle to Dispatch,
 * and from there to Read, Set, AuthCommand or a preset command. These change the preset and
 * settings under control_ and hand them to the chain with PublishLocked. The update loop drains
 * the chain's meter taps into view_ under meters_, where VuTree reads them; control_ is always
 * released before meters_ is taken, so the two are never held together.
 */
#include "processor/instance.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "processor/log.h"

namespace mirlot::torvin {

namespace {

// Requests larger than 1 MiB are refused before parsing.
constexpr size_t kMaxRequest = 1 << 20;
// JSON nested deeper than this is refused before parsing.
constexpr int kMaxDepth = 32;

// Flush denormals to zero for the duration of one audio call, then restore
// the caller's mode.
class DenormalGuard {
 public:
#if defined(__SSE__)
  DenormalGuard() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }  // FTZ | DAZ
  ~DenormalGuard() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#endif
};

// Nesting depth of a JSON text, counted before parsing so a hostile request
// cannot exhaust the stack of the parser or of the destructor.
int Depth(const std::string& text) {
  int depth = 0, max = 0;
  bool in_string = false;
  // With {"a":[1,"]"]} the result is 2, because the bracket inside the string is skipped. A
  // backslash skips the next character, so an escaped quote does not end a string. Only the
  // maximum depth is returned, even if closers later drive the count negative.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      max = std::max(max, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return max;
}

// Writes compact output and replaces invalid UTF-8 instead of throwing, so an answer can always be
// produced.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json ErrorAnswer(const std::string& command, const std::string& message) {
  return Json{{"ERROR", Json{{"command", command}, {"message", message}}}};
}

// Thrown for protocol errors. Handle sends its message to the client unchanged, while other
// exceptions get an "invalid request: " prefix.
struct Failure {
  std::string message;
};

// Floors at -100 dB and rounds to 0.1 dB: -3.456 gives -3.5, and the -200 dB floor of LinToDb
// shows as -100.
double Round1(double db) { return std::round(std::max(db, -100.0) * 10.0) / 10.0; }

// Holds the worst reading for 2 s, then lets it fall 10 dB/s.
void Track(double pk, double dt, bool down, double& shown, double& hold, double& age) {
  shown = pk;
  // For levels (down false) a higher reading is worse; for gains (down true) a lower one is.
  // Example with down true: hold is -6 dB and a -2 dB reading arrives every 50 ms. After 2 s the
  // hold rises 0.5 dB per call, and the min stops it at the reading.
  const bool worse = down ? pk <= hold : pk >= hold;
  if (worse) {
    hold = pk;
    age = 0;
  } else if ((age += dt) > 2.0) {
    hold = down ? std::min(pk, hold + 10 * dt) : std::max(pk, hold - 10 * dt);
  }
}

Json Descr(const std::string& name, const std::string& factory, const std::string& create, const std::string& modify) {
  return Json{{"name", name}, {"factory_name", factory}, {"create", create}, {"modify", modify}};
}

}  // namespace

std::shared_ptr<Instance> Instance::Create(Options options) {
  return std::shared_ptr<Instance>(new Instance(std::move(options)));
}

Instance::Instance(Options options) : options_(std::move(options)), chunk_(options_.chunk) {
  // Host callbacks, when given, replace the file store entirely. Otherwise presets are files under
  // the storage directory, guarded by the shared preset lock.
  if (options_.host_presets)
    store_ = MakeHostStore(*options_.host_presets);
  else
    store_ = MakeFileStore(options_.storage, options_.preset_lock);
  // SafeFileName cleans the state file name. An empty result leaves state_path_ empty, which
  // disables both loading and saving.
  const std::string safe = SafeFileName(options_.state_file);
  if (!safe.empty()) state_path_ = options_.storage / safe;
  if (safe != options_.state_file)
    Log(kWarn, "state file name \"" + options_.state_file + "\" used as \"" + safe + "\"");
  // Defaults are set first, so a missing or rejected state file leaves the default factory preset
  // in place.
  preset_ = DefaultFactory().preset;
  const std::string now = NowRfc3339();
  presetinfo_ = Descr(DefaultFactory().name, DefaultFactory().name, now, now);
  LoadState();
  // The chain is built after LoadState, so audio starts with the restored preset and settings.
  chain_ = std::make_unique<Chain>(AudioParams{preset_, settings_});
  // These interleaved buffers are used when the host passes null to ProcessInterleaved. planar_
  // holds the deinterleaved left and right halves.
  buffer_in_.assign(2 * chunk_, 0.0f);
  buffer_out_.assign(2 * chunk_, 0.0f);
  planar_.assign(4 * chunk_, 0.0f);
}

void Instance::ProcessPlanar(const float* const* in, float* const* out) {
  DenormalGuard guard;
  chain_->Process(in, out, chunk_);
}

void Instance::ProcessInterleaved(const float* in, float* out) {
  if (!in) in = buffer_in_.data();
  if (!out) out = buffer_out_.data();
  float* l = planar_.data();
  float* r = l + chunk_;
  for (int i = 0; i < chunk_; ++i) {
    l[i] = in[2 * i];
    r[i] = in[2 * i + 1];
  }
  // The same planar buffers serve as input and output, which Chain::Process allows.
  float* const io[2] = {l, r};
  ProcessPlanar(io, io);
  for (int i = 0; i < chunk_; ++i) {
    out[2 * i] = l[i];
    out[2 * i + 1] = r[i];
  }
}

// --- update loop -------------------------------------------------------------

void Instance::RunUpdateLoop(int period_ms) {
  // A non-positive period falls back to 50 ms.
  const auto period = std::chrono::milliseconds(period_ms > 0 ? period_ms : 50);
  std::unique_lock lock(update_);
  // Wakes WaitUpdateReady before the first period.
  update_started_ = true;
  update_cv_.notify_all();
  auto last = std::chrono::steady_clock::now();
  // wait_for returns true once update_stop_ is set, which ends the loop. Each timeout runs one
  // meter update with the lock released, so StopUpdate never waits for it. A stop requested before
  // the loop starts ends it at its first wait.
  while (!update_cv_.wait_for(lock, period, [&] { return update_stop_; })) {
    lock.unlock();
    const auto now = std::chrono::steady_clock::now();
    // dt is the measured time since the last update, not the nominal period, so hold and fall
    // times follow real time.
    UpdateMeters(std::chrono::duration<double>(now - last).count());
    last = now;
    lock.lock();
  }
  update_stop_ = false;  // the request is used up; a new loop may start
}

int Instance::WaitUpdateReady(int timeout_ms) {
  std::unique_lock lock(update_);
  // Returns 0 as soon as the loop has signalled its start, and -1 if timeout_ms passes first. A
  // negative timeout counts as 0.
  return update_cv_.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                             [&] { return update_started_; })
             ? 0
             : -1;
}

void Instance::StopUpdate() {
  std::lock_guard lock(update_);
  update_stop_ = true;
  update_cv_.notify_all();
}

void Instance::UpdateMeters(double dt) {
  MeterTaps& t = chain_->Taps();
  // exchange(0) drains the taps, so the next period starts from zero. frames counts the audio
  // frames summed into the squares since the last read.
  const double frames = t.frames.exchange(0);
  const double vu_pole = std::exp(-dt / 0.3);
  std::lock_guard g(meters_);
  MeterView& v = view_;
  for (int c = 0; c < 2; ++c) {
    auto level = [&](std::atomic<float>& peak, std::atomic<double>& square, double& ms, MeterView::Reading& r) {
      const double p = LinToDb(peak.exchange(0));
      const double s = square.exchange(0);
      // Smooths the mean square with a 300 ms time constant. With dt 0.05 s the pole is exp(-1/6),
      // about 0.85, so each update moves about 15% of the way to this period's mean. With no
      // frames the previous value is kept.
      if (frames > 0) ms = s / frames + (ms - s / frames) * vu_pole;
      Track(p, dt, false, r.pk, r.hold, r.age);
    };
    level(t.in_peak[c], t.in_square[c], v.in_ms[c], v.in[c]);
    level(t.out_peak[c], t.out_square[c], v.out_ms[c], v.out[c]);
    // The AGC gain is loaded rather than exchanged, because it is a current value and not an
    // accumulated extreme.
    Track(t.agc_gain[c].load(), dt, true, v.agc[c].pk, v.agc[c].hold, v.agc[c].age);
  }
  // Band and limiter taps hold the deepest gain since the last read, so exchange resets them for
  // the next period.
  for (int b = 0; b < kBands; ++b) Track(t.band_gain[b].exchange(0), dt, true, v.band[b].pk, v.band[b].hold, v.band[b].age);
  Track(t.limiter_gain.exchange(0), dt, true, v.limiter.pk, v.limiter.hold, v.limiter.age);
  v.agc_gated = t.agc_gated.load();
  v.band_gated = t.band_gated.load();
}

Json Instance::VuTree() {
  bool wide;
  {
    std::lock_guard g(control_);
    wide = preset_.On(kAgcWideOn);
  }
  std::lock_guard g(meters_);
  const MeterView& v = view_;
  auto pair = [](const MeterView::Reading* r, int n, bool hold) {
    Json a = Json::array();
    for (int i = 0; i < n; ++i) a.push_back(Round1(hold ? r[i].hold : r[i].pk));
    return a;
  };
  auto level = [&](const MeterView::Reading* r, const double* ms) {
    Json vu = Json::array();
    // Converts the mean square to dB with 10·log10, floored at 1e-12 (-120 dB), which Round1 then
    // raises to -100.
    for (int c = 0; c < 2; ++c) vu.push_back(Round1(10 * std::log10(std::max(ms[c], 1e-12))));
    return Json{{"vu", {{"pk", pair(r, 2, false)}, {"hold", pair(r, 2, true)}, {"vu", vu}}}};
  };
  auto gain = [&](const MeterView::Reading* r, int n) {
    return Json{{"pk", pair(r, n, false)}, {"hold", pair(r, n, true)}};
  };
  Json vu;
  vu["in"] = level(v.in, v.in_ms);
  // The gated flag goes to the meter of the active AGC mode. Wide-band mode shows one gain, 2-band
  // mode shows two.
  vu["agc"] = {{"gated", v.agc_gated && !wide}, {"gain", gain(v.agc, 2)}};
  vu["agcwide"] = {{"gated", v.agc_gated && wide}, {"gain", gain(v.agc, 1)}};
  vu["bandprocess"] = {{"gated", v.band_gated}, {"gain", gain(v.band, kBands)}};
  vu["limiter"] = {{"gain", gain(&v.limiter, 1)}};
  vu["out"] = level(v.out, v.out_ms);
  vu["setup"] = {{"show_agcwide", wide}, {"show_2bagc", !wide}};
  return vu;
}

// --- state ---------------------------------------------------------------------

Json Instance::StateJson() const {
  // Of the settings, only operate and input gain are written out.
  return Json{{"processorname", name_},
              {"settings", {{"general", {{"operate", settings_.operate}}}, {"input", {{"gain", settings_.input_gain}}}}},
              {"presetinfo", presetinfo_},
              {"preset_changed", preset_changed_},
              {"preset", preset_.ToJson()}};
}

void Instance::LoadState() {
  if (state_path_.empty()) return;
  const auto text = ReadWholeFile(state_path_);
  // A missing state path or an unreadable file leaves the defaults in place without a message.
  if (!text) return;
  // Parsing without exceptions gives a discarded value for bad JSON. That value fails is_object
  // and is logged like any other rejected file.
  const Json j = Json::parse(*text, nullptr, false);
  try {
    if (!j.is_object()) throw Failure{"not an object"};
    // The preset is applied to a copy and committed only when Apply reports no error. The fields
    // after it are assigned one by one as they are read, so a missing later field leaves the
    // earlier assignments in place.
    Preset p = DefaultFactory().preset;
    if (auto e = p.Apply(j.at("preset")); !e.empty()) throw Failure{e};
    preset_ = p;
    name_ = j.at("processorname").get<std::string>();
    settings_.operate = j.at("settings").at("general").at("operate").get<bool>();
    // Input gain is clamped to ±24 dB, the range that Set accepts.
    settings_.input_gain = std::clamp(j.at("settings").at("input").at("gain").get<double>(), -24.0, 24.0);
    const Json& info = j.at("presetinfo");
    presetinfo_ = Descr(info.at("name").get<std::string>(), info.at("factory_name").get<std::string>(),
                        info.at("create").get<std::string>(), info.at("modify").get<std::string>());
    preset_changed_ = j.at("preset_changed").get<bool>();
  } catch (const Failure& f) {
    Log(kWarn, "state file " + state_path_.string() + " ignored: " + f.message);
  } catch (const std::exception& e) {
    Log(kWarn, "state file " + state_path_.string() + " ignored: " + e.what());
  }
}

bool Instance::SaveState() {
  if (state_path_.empty()) {
    Log(kError, "no state file name: state not saved");
    return false;
  }
  std::string text;
  {
    std::lock_guard g(control_);
    // The state is serialised under control_ and written to disk after the lock is released.
    text = StateJson().dump(1, '\t');
  }
  std::error_code ec;
  // Errors from creating the directory are ignored here; they show up as a failed write.
  std::filesystem::create_directories(state_path_.parent_path(), ec);
  if (!WriteFileAtomic(state_path_, text)) {
    Log(kError, "failed to write state file " + state_path_.string());
    return false;
  }
  return true;
}

// The caller holds control_, so preset_ and settings_ reach the chain as one consistent pair.
void Instance::PublishLocked() { chain_->Publish(AudioParams{preset_, settings_}); }

void Instance::SetMetadata(const std::string& key, const std::string& value) {
  std::lock_guard g(control_);
  metadata_[key] = value;
}

std::vector<std::string> Instance::MetadataKeys() {
  std::lock_guard g(control_);
  std::vector<std::string> keys;
  // metadata_ is a JSON object, and its keys come back in its iteration order.
  for (auto it = metadata_.begin(); it != metadata_.end(); ++it) keys.push_back(it.key());
  return keys;
}

void Instance::PresetChanged(const std::string& name, int kind) {
  std::lock_guard g(control_);
  // Only a change to the preset currently loaded marks it as changed. Kind 1 is logged as a
  // removal and any other kind as a change.
  if (presetinfo_.value("name", "") == name) preset_changed_ = true;
  Log(kVerbose, "preset \"" + name + "\" " + (kind == 1 ? "removed" : "changed") + " by the host");
}

void Instance::AddServer(int64_t id) {
  std::lock_guard g(control_);
  servers_.push_back(id);
}

std::vector<int64_t> Instance::TakeServers() {
  std::lock_guard g(control_);
  // Leaves the list empty, so each server id is handed out for stopping only once.
  return std::exchange(servers_, {});
}

Json Instance::Summary() {
  // VuTree is called before control_ is taken, because it takes control_ itself.
  Json vu = VuTree();
  std::lock_guard g(control_);
  return Json{{"processorname", name_}, {"preset", presetinfo_.value("name", "")}, {"vu", vu}};
}

// --- presets -------------------------------------------------------------------

std::optional<Preset> Instance::ReadUserPreset(const std::string& name, Json* descr) {
  // Returns nullopt for a preset that is missing or unparsable, has no "preset" member, or is
  // rejected by Apply. The tree is applied to a copy of the default factory preset.
  const auto text = store_->Read(name);
  if (!text) return std::nullopt;
  const Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("preset")) return std::nullopt;
  Preset p = DefaultFactory().preset;
  if (!p.Apply(j["preset"]).empty()) return std::nullopt;
  if (descr) {
    auto text_of = [&](const char* k, const std::string& def) {
      return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : def;
    };
    *descr = Descr(name, text_of("factory_name", ""), text_of("create", "1970-01-01T00:00:00Z"),
                   text_of("modify", "1970-01-01T00:00:00Z"));
  }
  return p;
}

Json Instance::PresetList() {
  Json list = Json::array();
  for (const std::string& name : store_->List()) {
    Json d;
    // Presets that fail to read are left out of the list without an error.
    if (ReadUserPreset(name, &d)) list.push_back(d);
  }
  return list;
}

namespace {

const FactoryPreset* FindFactory(const std::string& name) {
  for (const auto& f : FactoryPresets())
    if (f.name == name) return &f;
  return nullptr;
}

Json FactoryDescr(const FactoryPreset& f) {
  return Json{{"name", f.name}, {"displayname", f.displayname}, {"library", Json::array({kProduct})}, {"tags", f.tags}};
}

Json PresetContent(const std::string& name, const std::string& factory, const Preset& p) {
  return Json{{"name", name}, {"factory_name", factory}, {"preset", p.ToJson()}};
}

}  // namespace

// --- protocol --------------------------------------------------------------------

Json Instance::Variable(const std::string& key) {
  // These three are answered before control_ is taken; VuTree takes control_ itself.
  if (key == "vu") return VuTree();
  if (key == "presetlist") return PresetList();
  if (key == "factorylist") {
    Json list = Json::array();
    for (const auto& f : FactoryPresets()) list.push_back(FactoryDescr(f));
    return list;
  }
  std::lock_guard g(control_);
  if (key == "processorname") return name_;
  if (key == "settings") return StateJson()["settings"];
  if (key == "presetinfo") return presetinfo_;
  if (key == "preset") return preset_.ToJson();
  if (key == "status") return Json{{"preset_changed", preset_changed_}, {"version", kVersion}};
  if (key == "metadata") return metadata_;
  // Unknown names throw Failure, which Handle turns into an error answer.
  throw Failure{"unknown variable \"" + key + "\""};
}

namespace {

constexpr const char* kTopKeys[] = {"processorname", "settings", "presetlist", "presetinfo", "preset",
                                    "status",        "vu",       "factorylist", "metadata"};

// These four keys need View rights.
bool NeedsView(const std::string& key) {
  return key == "preset" || key == "presetlist" || key == "presetinfo" || key == "factorylist";
}

// The request's tree with its leaves replaced by the current values.
Json Fill(const Json& req, const Json& cur, const std::string& path) {
  // Any non-object leaf of the request, or an empty object, takes the whole current value at that
  // point. {"input":{}} against the settings yields the full input object. A key the current tree
  // lacks throws with its dotted path, such as settings.input.x.
  if (!req.is_object() || req.empty()) return cur;
  if (!cur.is_object()) throw Failure{"unknown variable \"" + path + "." + req.begin().key() + "\""};
  Json out = Json::object();
  for (auto it = req.begin(); it != req.end(); ++it) {
    const std::string sub = path + "." + it.key();
    if (!cur.contains(it.key())) throw Failure{"unknown variable \"" + sub + "\""};
    out[it.key()] = Fill(it.value(), cur[it.key()], sub);
  }
  return out;
}

// What differs in `now` from `before` (objects compared member by member).
std::optional<Json> Diff(const Json& now, const Json* before) {
  // With before {"a":1,"b":2} and now {"a":1,"b":3} the result is {"b":3}. Keys found only in
  // before are not reported, non-objects such as arrays are compared whole, and no difference
  // gives nullopt. With no before, all of now is returned.
  if (!before) return now;
  if (!now.is_object() || !before->is_object()) {
    if (now == *before) return std::nullopt;
    return now;
  }
  Json out = Json::object();
  for (auto it = now.begin(); it != now.end(); ++it) {
    const Json* b = before->contains(it.key()) ? &(*before)[it.key()] : nullptr;
    if (auto d = Diff(it.value(), b)) out[it.key()] = *d;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void Merge(Json& into, const Json& from) {
  if (!into.is_object() || !from.is_object()) {
    // Non-objects replace what was there, while objects merge key by key, so the snapshot keeps
    // keys from earlier requests.
    into = from;
    return;
  }
  for (auto it = from.begin(); it != from.end(); ++it) Merge(into[it.key()], it.value());
}

}  // namespace

Json Instance::Read(const Json& arg, const std::string& cmd, Rights rights) {
  if (!arg.is_null() && !arg.is_object()) throw Failure{"invalid request"};
  Json out = Json::object();
  // A null or empty argument reads every top-level key and silently leaves out those that need
  // View. Naming one of those keys without View is an error.
  if (arg.is_null() || arg.empty()) {
    for (const char* k : kTopKeys)
      if (!NeedsView(k) || rights.Has(Rights::View)) out[k] = Variable(k);
    return out;
  }
  for (auto it = arg.begin(); it != arg.end(); ++it) {
    if (std::find(std::begin(kTopKeys), std::end(kTopKeys), it.key()) == std::end(kTopKeys))
      throw Failure{"unknown variable \"" + it.key() + "\""};
    if (NeedsView(it.key()) && !rights.Has(Rights::View)) throw Failure{"access denied"};
    out[it.key()] = Fill(it.value(), Variable(it.key()), it.key());
  }
  (void)cmd;
  return out;
}

Json Instance::Set(const Json& arg, Rights rights, bool& save) {
  if (!arg.is_object()) throw Failure{"invalid request"};
  std::lock_guard g(control_);
  // Set works on copies, so a Failure on any key leaves name, settings and preset unchanged. The
  // copies are committed together after the loop.
  std::string name = name_;
  Settings settings = settings_;
  Preset preset = preset_;
  Json echo = Json::object();
  for (auto it = arg.begin(); it != arg.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "processorname") {
      if (!rights.Has(Rights::Admin)) throw Failure{"access denied"};
      // Names longer than 64 bytes are refused.
      if (!v.is_string() || v.get<std::string>().size() > 64) throw Failure{"invalid value for \"processorname\""};
      name = v.get<std::string>();
    } else if (key == "settings") {
      if (!v.is_object()) throw Failure{"invalid value for \"settings\""};
      for (auto s = v.begin(); s != v.end(); ++s) {
        if (!s.value().is_object()) throw Failure{"unknown variable \"settings." + s.key() + "\""};
        for (auto leaf = s.value().begin(); leaf != s.value().end(); ++leaf) {
          const std::string path = "settings." + s.key() + "." + leaf.key();
          const Json& x = leaf.value();
          if (path == "settings.general.operate") {
            if (!rights.Has(Rights::Load)) throw Failure{"access denied"};
            if (!x.is_boolean()) throw Failure{"invalid value for \"" + path + "\""};
            settings.operate = x.get<bool>();
          } else if (path == "settings.input.gain") {
            if (!rights.Has(Rights::Admin)) throw Failure{"access denied"};
            // The accepted range is -24 to 24 dB inclusive.
            if (!x.is_number() || !(x.get<double>() >= -24 && x.get<double>() <= 24))
              throw Failure{"invalid value for \"" + path + "\""};
            settings.input_gain = x.get<double>();
          } else {
            throw Failure{"unknown variable \"" + path + "\""};
          }
        }
      }
    } else if (key == "preset") {
      // Switches need "x", every other parameter "w".
      std::vector<std::string> paths;
      // Collects the dotted path of each leaf, so {"agc":{"on":true}} gives "agc.on". Paths that
      // FindParam does not know pass this rights check and are left to preset.Apply to accept or
      // refuse.
      std::function<void(const Json&, const std::string&)> walk = [&](const Json& n, const std::string& p) {
        if (!n.is_object()) {
          paths.push_back(p);
          return;
        }
        for (auto c = n.begin(); c != n.end(); ++c) walk(c.value(), p.empty() ? c.key() : p + "." + c.key());
      };
      walk(v, "");
      for (const std::string& p : paths) {
        const int i = FindParam(p);
        if (i >= 0 && !rights.Has(Params()[i].boolean ? Rights::Load : Rights::Write)) throw Failure{"access denied"};
      }
      if (auto e = preset.Apply(v); !e.empty()) throw Failure{e};
    } else if (std::find(std::begin(kTopKeys), std::end(kTopKeys), key) != std::end(kTopKeys)) {
      throw Failure{"read-only variable \"" + key + "\""};
    } else {
      throw Failure{"unknown variable \"" + key + "\""};
    }
  }
  // Everything checked: apply at once.
  if (preset.v != preset_.v) preset_changed_ = true;
  name_ = name;
  settings_ = settings;
  preset_ = preset;
  PublishLocked();
  const Json state = StateJson();
  // The echo answers each requested key with its value after the change, shaped like the request
  // by Fill.
  for (auto it = arg.begin(); it != arg.end(); ++it) echo[it.key()] = Fill(it.value(), state[it.key()], it.key());
  save = true;
  return echo;
}

Json Instance::AuthCommand(Session& s, const Json& arg, Rights rights) {
  // A request carries exactly one sub-command.
  if (!arg.is_object() || arg.size() != 1) throw Failure{"invalid request"};
  const std::string what = arg.begin().key();
  const Json& v = arg.begin().value();
  auto text = [&](const Json& o, const char* k) {
    if (!o.contains(k) || !o[k].is_string()) throw Failure{"invalid request"};
    return o[k].get<std::string>();
  };
  if (what == "init") {
    if (!rights.Has(Rights::Admin)) throw Failure{"access denied"};
    if (!v.is_object()) throw Failure{"invalid request"};
    if (v.contains("setup_account")) {
      const Json& acc = v["setup_account"];
      // setup_is_admin defaults to true when it is absent; when present but not a boolean it
      // counts as false.
      const bool admin = v.contains("setup_is_admin") ? v["setup_is_admin"].is_boolean() && v["setup_is_admin"].get<bool>() : true;
      if (acc.is_null()) {
        // A null account clears the stored one.
        auth_.ClearAccount();
      } else if (acc.is_object()) {
        const std::string user = text(acc, "user");
        if (user.empty()) throw Failure{"invalid request"};
        auth_.SetAccount(user, text(acc, "secret_clear"), admin);
      } else {
        throw Failure{"invalid request"};
      }
    }
    if (v.contains("unlogged_access")) {
      if (!v["unlogged_access"].is_string()) throw Failure{"invalid request"};
      auth_.SetUnlogged(Rights::Parse(v["unlogged_access"].get<std::string>()));
    }
    Log(kVerbose, "access set up");
    return Json{{"init", true}};
  }
  if (what == "login") {
    if (!v.is_object()) throw Failure{"invalid request"};
    if (!auth_.Check(text(v, "user"), text(v, "secret_clear"))) {
      // A failed login also ends any earlier login of this session.
      s.logged_in = false;
      throw Failure{"bad credentials"};
    }
    s.logged_in = true;
    return Json{{"login", true}, {"access", auth_.VisitorRights(true).Text()}};
  }
  if (what == "logout") {
    s.logged_in = false;
    return Json{{"logout", true}};
  }
  throw Failure{"invalid request"};
}

Json Instance::Dispatch(Session& s, const std::string& cmd, const Json& arg, bool& save) {
  // Host sessions get all rights. Visitors get what auth_ grants for their login state.
  const Rights rights = s.host ? Rights::All() : auth_.VisitorRights(s.logged_in);
  auto need = [&](uint8_t r) {
    if (!rights.Has(r)) throw Failure{"access denied"};
  };
  auto name_of = [&](const Json& a) {
    if (!a.is_string() || !ValidPresetName(a.get<std::string>())) throw Failure{"invalid preset name"};
    return a.get<std::string>();
  };
  // _auth is dispatched before the need(0) check.
  if (cmd == "_auth") return AuthCommand(s, arg, rights);
  need(0);  // inactive visitors may only log in
  if (cmd == "get") return Read(arg, cmd, rights);
  if (cmd == "change") {
    Json now = Read(arg, cmd, rights);
    // Returns only what differs from the session's previous snapshot, or {} when nothing changed.
    // The first call returns everything it read, and the snapshot then collects every value read.
    const Json* before = s.last_change ? &*s.last_change : nullptr;
    Json out = Diff(now, before).value_or(Json::object());
    if (!s.last_change) s.last_change = Json::object();
    Merge(*s.last_change, now);
    return out;
  }
  if (cmd == "set") return Set(arg, rights, save);
  if (cmd == "_info")
    return Json{{"product", kProduct},         {"version", kVersion},     {"title", "MIRLOT TORVIN.QZ"},
                {"preset_extension", ".json"}, {"default_name", "Preset"}, {"use_presets", true},
                {"use_undoredo", false}};
  if (cmd == "load") {
    need(Rights::Load);
    const std::string name = name_of(arg);
    Json descr;
    // User presets are tried first, so a user preset shadows a factory preset of the same name. A
    // factory load gets the current time as both its create and modify time.
    std::optional<Preset> p = ReadUserPreset(name, &descr);
    if (!p) {
      const FactoryPreset* f = FindFactory(name);
      if (!f) throw Failure{"preset not found"};
      p = f->preset;
      const std::string now = NowRfc3339();
      descr = Descr(name, name, now, now);
    }
    std::lock_guard g(control_);
    preset_ = *p;
    presetinfo_ = descr;
    // A loaded preset starts out unchanged and goes to the chain at once.
    preset_changed_ = false;
    PublishLocked();
    save = true;
    return name;
  }
  if (cmd == "save") {
    need(Rights::Save);
    const std::string name = name_of(arg);
    Json old;
    // The old preset is read before control_ is taken. If it existed, its create time is kept and
    // only the modify time advances.
    const bool existed = ReadUserPreset(name, &old).has_value();
    std::lock_guard g(control_);
    const std::string now = NowRfc3339();
    // The saved preset keeps the factory name of the preset it came from.
    const std::string factory = presetinfo_.value("factory_name", "");
    Json content = PresetContent(name, factory, preset_);
    content["create"] = existed ? old["create"].get<std::string>() : now;
    content["modify"] = now;
    // The write happens under control_, so the stored content and presetinfo_ match.
    if (!store_->Write(name, content.dump(1, '\t'))) throw Failure{"failed to write preset"};
    presetinfo_ = Descr(name, factory, content["create"], now);
    preset_changed_ = false;
    save = true;
    return name;
  }
  if (cmd == "delete") {
    need(Rights::Save);
    const std::string name = name_of(arg);
    // Deleting does not touch presetinfo_ or the loaded preset.
    if (!store_->Remove(name)) throw Failure{"preset not found"};
    return name;
  }
  if (cmd == "import") {
    need(Rights::Save);
    if (!arg.is_object() || !arg.contains("preset") || !arg.contains("content")) throw Failure{"invalid request"};
    const std::string name = name_of(arg["preset"]);
    // content may be a JSON string, parsed without exceptions, or an object. Both a tree wrapped
    // in "preset" and a bare preset tree are accepted.
    Json content = arg["content"].is_string() ? Json::parse(arg["content"].get<std::string>(), nullptr, false)
                                              : arg["content"];
    if (!content.is_object()) throw Failure{"invalid preset"};
    const Json& tree = content.contains("preset") ? content["preset"] : content;
    Preset p = DefaultFactory().preset;
    if (auto e = p.Apply(tree); !e.empty()) throw Failure{"invalid preset: " + e};
    const std::string now = NowRfc3339();
    const std::string factory = content.contains("factory_name") && content["factory_name"].is_string()
                                    ? content["factory_name"].get<std::string>()
                                    : "";
    Json stored = PresetContent(name, factory, p);
    stored["create"] = now;
    stored["modify"] = now;
    // Import only stores the preset: the loaded preset is unchanged and save stays false.
    if (!store_->Write(name, stored.dump(1, '\t'))) throw Failure{"failed to write preset"};
    return Json{{"preset", name}};
  }
  if (cmd == "export" || cmd == "exportfactory") {
    need(Rights::View);
    // Null or "" exports everything. A named export that finds nothing is an error; an empty
    // export of everything is not.
    const bool all = arg.is_null() || (arg.is_string() && arg.get<std::string>().empty());
    const std::string wanted = all ? std::string() : name_of(arg);
    Json presets = Json::object();
    if (cmd == "exportfactory") {
      for (const auto& f : FactoryPresets())
        if (all || f.name == wanted) presets[f.name] = PresetContent(f.name, f.name, f.preset);
    } else {
      for (const std::string& n : all ? store_->List() : std::vector<std::string>{wanted}) {
        Json d;
        if (auto p = ReadUserPreset(n, &d)) {
          // ReadUserPreset always fills d with string values for factory_name, create and modify.
          Json c = PresetContent(n, d["factory_name"], *p);
          c["create"] = d["create"];
          c["modify"] = d["modify"];
          presets[n] = c;
        }
      }
    }
    if (!all && presets.empty()) throw Failure{"preset not found"};
    return Json{{"presets", presets}};
  }
  throw Failure{"unknown command"};
}

Answer Instance::Handle(Session& session, const std::string& request) {
  std::string cmd;
  try {
    // Checks run cheapest first: size, then nesting depth, then the parse itself.
    if (request.size() > kMaxRequest) throw Failure{"request too large"};
    if (Depth(request) > kMaxDepth) throw Failure{"request nested too deeply"};
    const Json j = Json::parse(request, nullptr, false);
    if (j.is_discarded()) throw Failure{"invalid JSON"};
    if (!j.is_object() || j.size() != 1) throw Failure{"invalid request"};
    // cmd is set before Dispatch so error answers name the command. Failures before this point
    // report an empty command.
    cmd = j.begin().key();
    bool save = false;
    Json result = Dispatch(session, cmd, j.begin().value(), save);
    return Answer{Dump(Json{{cmd, std::move(result)}}), save};
  } catch (const Failure& f) {
    return Answer{Dump(ErrorAnswer(cmd, f.message)), false};
  } catch (const std::exception& e) {
    // Other exceptions, such as JSON type or range errors from get or at, become error answers
    // with their message appended.
    return Answer{Dump(ErrorAnswer(cmd, std::string("invalid request: ") + e.what())), false};
  }
}

}  // namespace mirlot::torvin
