// The virtual driver's settings from its registry entry.
#include <sstream>

#include "drivers/virtual/virtual.h"
#include "platform/registry.h"

namespace mirlot::drivers::virt {

namespace reg = platform::registry;

namespace {

// An optional integer value: absent keeps `*out`.
Error ReadInt(const reg::Key& key, const char* name, int32_t* out) {
  // The integer is narrowed to 32 bits. A not-found error keeps the caller's default, and any
  // other error comes back prefixed with the value's name.
  auto v = key.GetInteger(name);
  if (v) {
    *out = static_cast<int32_t>(v.value);
    return {};
  }
  return reg::IsNotFound(v.error) ? Error() : Error(std::string(name) + ": " + v.error.Text());
}

Error ReadText(const reg::Key& key, const char* name, std::string* out) {
  auto v = key.GetString(name);
  if (v) {
    *out = v.value;
    return {};
  }
  return reg::IsNotFound(v.error) ? Error() : Error(std::string(name) + ": " + v.error.Text());
}

}  // namespace

// Each value is read into a local or straight into a fresh Settings that holds the defaults. The
// first read error wins; after that, ranges and the text values are checked.
Result<Settings> ReadSettings(std::string_view name) {
  auto key = reg::OpenKey(reg::Hive::LocalMachine, "software\\asio\\" + std::string(name), reg::kKeyRead);
  if (!key) return key.error;
  const reg::Key& k = key.value;
  Settings s;
  // outType starts at -1 so that an absent OutputSampleType falls back to the input type below.
  int32_t inputs = s.inputs, outputs = s.outputs, type = s.inputType, outType = -1;
  std::string rates, clock, fault;
  for (Error e : {ReadInt(k, "Inputs", &inputs), ReadInt(k, "Outputs", &outputs), ReadInt(k, "SampleType", &type),
                  ReadInt(k, "OutputSampleType", &outType), ReadInt(k, "BufferSize", &s.bufferSize),
                  ReadText(k, "SampleRates", &rates), ReadText(k, "Clock", &clock),
                  ReadText(k, "InputSource", &s.inputSource), ReadText(k, "OutputFile", &s.outputFile),
                  ReadText(k, "Fault", &fault), ReadText(k, "ControlFile", &s.controlFile)}) {
    if (e) return e;
  }
  if (inputs < 0 || outputs < 0 || inputs > 1024 || outputs > 1024) return Error("Inputs/Outputs out of range");
  s.inputs = inputs;
  s.outputs = outputs;
  s.inputType = type;
  s.outputType = outType < 0 ? type : outType;
  // The size is checked against the default minSize and maxSize (32 and 2048), because neither
  // limit is read from the registry.
  if (s.bufferSize < s.minSize || s.bufferSize > s.maxSize) return Error("BufferSize out of range");
  // A pipe-separated list such as "44100|48000" replaces the default rates. An entry that stod
  // cannot start, such as an empty one between two pipes, is an error.
  if (!rates.empty()) {
    s.rates.clear();
    std::istringstream in(rates);
    for (std::string r; std::getline(in, r, '|');) {
      try {
        s.rates.push_back(std::stod(r));
      } catch (...) {
        return Error("bad SampleRates " + rates);
      }
    }
  }
  // Only "freewheel", "realtime" or an absent value is accepted, so the manual clock cannot be
  // chosen from the registry.
  if (clock == "freewheel") {
    s.clock = Clock::Freewheel;
  } else if (!clock.empty() && clock != "realtime") {
    return Error("bad Clock " + clock);
  }
  auto faults = ParseFaults(fault);
  if (!faults) return faults.error;
  s.faults = std::move(faults.value);
  return s;
}

}  // namespace mirlot::drivers::virt
