// Preset parameters: one flat table of numbers, described once (path, kind,
// range) so that the audio chain, the JSON protocol and the preset files all
// read the same definition.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirlot::torvin {

using Json = nlohmann::ordered_json;

constexpr int kBands = 6;
inline constexpr const char* kBandNames[kBands] = {"sl", "lo", "ml", "mh", "hi", "sh"};
/// Crossover frequencies between the six bands and of the 2-band AGC (Hz).
inline constexpr double kBandSplits[kBands - 1] = {90, 250, 800, 2500, 6500};
constexpr double kAgcSplit = 200;

enum BandField { kThreshold, kRatio, kAttack, kRelease, kGate, kMakeup, kCoupling, kBandFields };

/// Indexes into Preset::v.
enum Param : int {
  kAgcWideOn, kAgcWideGate, kAgcWideMaxGain, kAgcWideSpeed,
  kAgcOn, kAgcGate, kAgcMaxGain, kAgcSpeed, kAgcBalance, kAgcBalanceRange,
  kBandOn,
  kBandBase,
  kLimiterCeiling = kBandBase + kBands * kBandFields, kLimiterRelease,
  kOutputTarget,
  kParamCount
};
constexpr int BandParam(int band, BandField f) { return kBandBase + band * kBandFields + f; }

struct ParamInfo {
  std::string path;  ///< below "preset.", e.g. "bandprocess.lo.ratio"
  bool boolean;      ///< an on/off switch (right "x"), else a number (right "w")
  double min, max;
};
/// The description of every preset parameter, in Preset::v order.
const std::vector<ParamInfo>& Params();
/// The index of a parameter path below "preset.", or -1.
int FindParam(std::string_view path);

/// Only one of the wide-band and the 2-band AGC runs; switching one on
/// switches the other off.
struct Preset {
  std::array<double, kParamCount> v{};

  bool On(Param p) const { return v[p] != 0; }
  /// The "preset" tree of the protocol and of preset files.
  Json ToJson() const;
  /// Sets the values given in `tree` (a partial tree is allowed). On a bad
  /// path or value returns its text and changes nothing.
  std::string Apply(const Json& tree);
};

/// Station settings kept in the instance state, outside presets.
struct Settings {
  bool operate = true;
  double input_gain = 0;  ///< dB
};

struct FactoryPreset {
  std::string name, displayname;
  std::vector<std::string> tags;
  Preset preset;
};
const std::vector<FactoryPreset>& FactoryPresets();
/// The preset a new instance starts with.
const FactoryPreset& DefaultFactory();

}  // namespace mirlot::torvin
