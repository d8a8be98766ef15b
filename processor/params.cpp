/*
 * Describes every preset parameter once, in a table indexed by parameter number that holds its
 * dotted path, whether it is a switch, and its inclusive range. Presets travel as nested JSON
 * objects. ToJson splits each path at its dots to build the tree. Apply flattens a tree back to
 * paths, checks every leaf against the table, and commits only if all pass. The factory presets
 * are filled through one helper, Make, from a few shared values and one row of numbers per band.
 */
#include "processor/params.h"

#include <cmath>

namespace mirlot::torvin {

const std::vector<ParamInfo>& Params() {
  // Built once on the first call as a function-local static. Each entry is {path, is-boolean, min,
  // max}.
  static const std::vector<ParamInfo> table = [] {
    std::vector<ParamInfo> t(kParamCount);
    // Writes slots base through base+3, so on, gate, max_gain and speed must follow base directly
    // in the index order.
    auto agc = [&](int base, const char* name) {
      std::string p = name;
      t[base] = {p + ".on", true, 0, 1};
      t[base + 1] = {p + ".gate", false, -80, -20};
      t[base + 2] = {p + ".max_gain", false, 0, 40};
      t[base + 3] = {p + ".speed", false, 0.1, 20};
    };
    agc(kAgcWideOn, "agcwide");
    agc(kAgcOn, "agc");
    t[kAgcBalance] = {"agc.balance", false, -12, 12};
    t[kAgcBalanceRange] = {"agc.balance_range", false, 0, 12};
    t[kBandOn] = {"bandprocess.on", true, 0, 1};
    for (int b = 0; b < kBands; ++b) {
      // Gives paths such as "bandprocess.<band name>.ratio", one set of seven per band.
      const std::string p = std::string("bandprocess.") + kBandNames[b] + ".";
      t[BandParam(b, kThreshold)] = {p + "threshold", false, -60, 0};
      t[BandParam(b, kRatio)] = {p + "ratio", false, 1, 20};
      t[BandParam(b, kAttack)] = {p + "attack", false, 0.5, 200};
      t[BandParam(b, kRelease)] = {p + "release", false, 10, 5000};
      t[BandParam(b, kGate)] = {p + "gate", false, -90, -20};
      t[BandParam(b, kMakeup)] = {p + "makeup", false, -12, 24};
      t[BandParam(b, kCoupling)] = {p + "coupling", false, 0, 100};
    }
    t[kLimiterCeiling] = {"limiter.ceiling", false, -12, 0};
    t[kLimiterRelease] = {"limiter.release", false, 5, 1000};
    t[kOutputTarget] = {"output.target", false, -30, -8};
    return t;
  }();
  return table;
}

// A linear scan comparing whole paths, so "agc" or "agc.on.x" find nothing and return -1.
int FindParam(std::string_view path) {
  const auto& t = Params();
  for (int i = 0; i < kParamCount; ++i)
    if (t[i].path == path) return i;
  return -1;
}

namespace {

// Goes down one object level per dot-separated segment and stores the value under the last one.
// For example, "agc.balance" with -2 ends as {"agc":{"balance":-2}}.
void Put(Json& root, const std::string& path, Json value) {
  Json* node = &root;
  size_t start = 0;
  for (size_t dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1)
    node = &(*node)[path.substr(start, dot - start)];
  (*node)[path.substr(start)] = std::move(value);
}

// Collects the leaves of `tree` as (path, value); false when a leaf is not a
// known parameter or the tree has a wrong shape.
bool Leaves(const Json& tree, const std::string& prefix, std::vector<std::pair<int, const Json*>>& out,
            std::string& error) {
  // A non-object ends the path. For example, {"agc":5} looks up "agc", finds no parameter, and
  // fails with unknown variable "preset.agc". An empty object adds no leaves and is accepted.
  if (!tree.is_object()) {
    const int i = FindParam(prefix);
    if (i < 0) {
      error = "unknown variable \"preset." + prefix + "\"";
      return false;
    }
    out.emplace_back(i, &tree);
    return true;
  }
  for (auto it = tree.begin(); it != tree.end(); ++it)
    if (!Leaves(it.value(), prefix.empty() ? it.key() : prefix + "." + it.key(), out, error)) return false;
  return true;
}

}  // namespace

Json Preset::ToJson() const {
  Json j = Json::object();
  const auto& t = Params();
  for (int i = 0; i < kParamCount; ++i) {
    // Switches come out as true or false. Numbers are rounded to three decimals, so 0.12345 is
    // written as 0.123.
    if (t[i].boolean)
      Put(j, t[i].path, v[i] != 0);
    else
      Put(j, t[i].path, std::round(v[i] * 1000.0) / 1000.0);
  }
  return j;
}

std::string Preset::Apply(const Json& tree) {
  std::vector<std::pair<int, const Json*>> leaves;
  std::string error;
  if (!tree.is_object()) return "invalid value for \"preset\"";
  if (!Leaves(tree, "", leaves, error)) return error;
  // Every change goes to a copy, so a bad leaf returns its message with this preset unchanged.
  Preset next = *this;
  const auto& t = Params();
  for (auto [i, value] : leaves) {
    const ParamInfo& p = t[i];
    if (p.boolean) {
      if (!value->is_boolean()) return "invalid value for \"preset." + p.path + "\"";
      next.v[i] = value->get<bool>() ? 1 : 0;
      // The AGC switched on last wins.
      if (value->get<bool>() && i == kAgcWideOn) next.v[kAgcOn] = 0;
      if (value->get<bool>() && i == kAgcOn) next.v[kAgcWideOn] = 0;
    } else {
      if (!value->is_number()) return "invalid value for \"preset." + p.path + "\"";
      const double x = value->get<double>();
      // The bounds are inclusive, so limiter.ceiling 0 passes and 0.5 fails. The negated test also
      // rejects NaN.
      if (!(x >= p.min && x <= p.max)) return "invalid value for \"preset." + p.path + "\"";
      next.v[i] = x;
    }
  }
  *this = next;
  // An empty string means the whole tree was applied.
  return {};
}

namespace {

struct Band {
  double threshold, ratio, attack, release, gate, makeup, coupling;
};

// Both AGCs get gate -50, max gain 30 and the same speed, and wide chooses which of them is on.
// The balance defaults to -2 with a range of 4, and band processing is always on.
FactoryPreset Make(std::string name, std::vector<std::string> tags, bool wide, double target, double agc_speed,
                   double ceiling, double lim_release, const std::array<Band, kBands>& bands, double balance = -2) {
  FactoryPreset f;
  // The display name is copied before name is moved. Reversing these two lines would copy a
  // moved-from string.
  f.displayname = name;
  f.name = std::move(name);
  f.tags = std::move(tags);
  auto& v = f.preset.v;
  v[kAgcWideOn] = wide ? 1 : 0;
  v[kAgcWideGate] = -50;
  v[kAgcWideMaxGain] = 30;
  v[kAgcWideSpeed] = agc_speed;
  v[kAgcOn] = wide ? 0 : 1;
  v[kAgcGate] = -50;
  v[kAgcMaxGain] = 30;
  v[kAgcSpeed] = agc_speed;
  v[kAgcBalance] = balance;
  v[kAgcBalanceRange] = 4;
  v[kBandOn] = 1;
  for (int b = 0; b < kBands; ++b) {
    const Band& d = bands[b];
    v[BandParam(b, kThreshold)] = d.threshold;
    v[BandParam(b, kRatio)] = d.ratio;
    v[BandParam(b, kAttack)] = d.attack;
    v[BandParam(b, kRelease)] = d.release;
    v[BandParam(b, kGate)] = d.gate;
    v[BandParam(b, kMakeup)] = d.makeup;
    v[BandParam(b, kCoupling)] = d.coupling;
  }
  v[kLimiterCeiling] = ceiling;
  v[kLimiterRelease] = lim_release;
  v[kOutputTarget] = target;
  return f;
}

}  // namespace

const std::vector<FactoryPreset>& FactoryPresets() {
  // Thresholds are band peak levels in dBFS at the programme level the AGC
  // holds; low bands release slower than high bands to keep bass steady.
  static const std::vector<FactoryPreset> presets = {
      Make("Speech", {"speech", "talk"}, true, -18, 3, -1.0, 60,
           {{{-30, 2, 20, 400, -60, 0, 30}, {-28, 2.5, 15, 300, -60, 1, 30}, {-26, 3, 8, 200, -60, 2, 30},
             {-26, 3, 5, 150, -60, 2, 30}, {-28, 2.5, 3, 120, -60, 1, 30}, {-30, 2, 2, 100, -60, 0, 30}}}),
      Make("Pop", {"music", "pop"}, false, -16, 3, -1.0, 50,
           {{{-26, 3, 25, 500, -60, 2, 40}, {-24, 3, 18, 350, -60, 2, 40}, {-24, 3, 10, 250, -60, 2, 40},
             {-24, 3, 6, 180, -60, 2, 40}, {-26, 3, 3, 140, -60, 2, 40}, {-28, 3, 2, 120, -60, 2, 40}}}),
      Make("Rock", {"music", "rock"}, false, -15, 3, -1.0, 40,
           {{{-24, 4, 20, 400, -60, 3, 50}, {-22, 4, 15, 300, -60, 3, 50}, {-22, 4, 8, 200, -60, 3, 50},
             {-22, 4, 5, 150, -60, 3, 50}, {-24, 4, 3, 120, -60, 3, 50}, {-26, 4, 2, 100, -60, 3, 50}}}, -1),
      Make("Classical", {"music", "classical"}, true, -20, 1.5, -1.0, 120,
           {{{-20, 1.5, 50, 1200, -65, 0, 60}, {-20, 1.5, 40, 1000, -65, 0, 60}, {-18, 1.5, 30, 800, -65, 0, 60},
             {-18, 1.5, 20, 700, -65, 0, 60}, {-20, 1.5, 15, 600, -65, 0, 60}, {-22, 1.5, 10, 500, -65, 0, 60}}}),
      Make("Light", {"music", "light"}, true, -18, 2, -1.0, 80,
           {{{-24, 2, 30, 700, -62, 1, 50}, {-22, 2, 25, 500, -62, 1, 50}, {-22, 2, 15, 400, -62, 1, 50},
             {-22, 2, 10, 300, -62, 1, 50}, {-24, 2, 6, 250, -62, 1, 50}, {-26, 2, 4, 200, -62, 1, 50}}}),
      Make("Heavy", {"music", "loud"}, false, -13, 4, -1.0, 30,
           {{{-28, 6, 15, 250, -58, 5, 30}, {-26, 6, 10, 180, -58, 5, 30}, {-26, 6, 6, 120, -58, 5, 30},
             {-26, 6, 4, 100, -58, 5, 30}, {-28, 6, 2, 80, -58, 5, 30}, {-30, 6, 1, 60, -58, 5, 30}}}, 0),
  };
  return presets;
}

// Index 1 of the list above is "Pop".
const FactoryPreset& DefaultFactory() { return FactoryPresets()[1]; }

}  // namespace mirlot::torvin
