// A host on an in-process virtual driver with pass-through fake instances,
// for tests and benchmarks that drive buffer switches themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "asio/host/api.h"
#include "drivers/virtual/samples.h"
#include "drivers/virtual/virtual.h"
#include "tests/asio/fake_library.h"

namespace mirlot::test {

struct Rig {
  CDriver* host = nullptr;
  drivers::virt::VirtualDriver* card = nullptr;
  drivers::virt::Settings settings;
  std::vector<std::unique_ptr<FakeInstance>> instances;

  /// Loads and configures (48 kHz, `channels` in and out per instance) and
  /// adds `count` instances made for `chunk` frames. Check configured().
  Rig(drivers::virt::Settings s, int count, uint32_t chunk, uint32_t channels = 2) : settings(s) {
    AsioDriver* d = drivers::virt::CreateDriver(s);
    card = drivers::virt::FromDriver(d);
    host = LoadDriverObject(d, "Test", nullptr, 1, reinterpret_cast<void*>(&ProcessAudio_Planar),
                            reinterpret_cast<void*>(&AudioConvertFrom), reinterpret_cast<void*>(&AudioConvertTo));
    configureResult = ConfigureDriver(host, 48000, channels, channels);
    if (configureResult != 0) return;
    for (int i = 0; i < count; ++i) {
      auto f = std::make_unique<FakeInstance>();
      f->channels = static_cast<int>(channels);
      f->frames = static_cast<int>(chunk);
      AddInstance(host, f.get());
      instances.push_back(std::move(f));
    }
  }
  ~Rig() { FreeDriver(host); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool configured() const { return configureResult == 0; }

  /// Writes one buffer of a channel's input for the next switch, as values.
  template <class F>
  void FillInput(int channel, F value) {
    const int32_t type = settings.inputType;
    auto* p = static_cast<uint8_t*>(card->Buffer(true, channel, card->NextHalf()));
    const int bytes = drivers::TypeBytes(type);
    for (int i = 0; i < settings.bufferSize; ++i) drivers::Encode(value(i), type, p + i * bytes);
  }
  /// Runs one switch and returns the half it used.
  int Switch() {
    const int half = card->NextHalf();
    card->Pump(1);
    return half;
  }
  double Output(int channel, int half, int frame) const {
    const auto* p = static_cast<const uint8_t*>(card->Buffer(false, channel, half));
    return drivers::Decode(p + frame * drivers::TypeBytes(settings.outputType), settings.outputType);
  }

  int32_t configureResult = -1;
};

/// Settings of a manually clocked card whose inputs the test writes.
inline drivers::virt::Settings ManualCard(int channels, int32_t bufferSize, int32_t type = ASIOSTInt24LSB) {
  drivers::virt::Settings s;
  s.inputs = s.outputs = channels;
  s.inputType = s.outputType = type;
  s.bufferSize = bufferSize;
  s.rates = {48000};
  s.clock = drivers::virt::Clock::Manual;
  s.inputSource = "none";
  return s;
}

}  // namespace mirlot::test
