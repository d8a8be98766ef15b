// The virtual driver: a simulated sound card for tests, benchmarks and the
// program's default device. Its inputs come from a signal generator or a WAV
// file, its outputs go to a WAV file or nowhere, and it can inject the faults
// a real card shows (failing init or start, refused rates, mixed sample
// types, messages, rate changes, nameless channels).
//
// Settings come from its registry entry (see ReadSettings); the loadable
// asio-virtual.so (plugin.cpp) exports the factory. Tests and benchmarks
// may make one in-process with any Settings, and with the manual clock drive
// its buffer switches themselves through Pump.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "asio/host/driver.h"
#include "common/error.h"

namespace mirlot::drivers::virt {

enum class Clock {
  Realtime,   // a real-time thread switches once per buffer period
  Freewheel,  // switches back to back
  Manual,     // the owner calls Pump (tests, benchmarks)
};

struct Fault {
  enum class Kind { Init, Start, Message, Rate, NoName, Mixed };
  Kind kind;
  int32_t value = 0;   // Init/Start: the code; Message: the selector; Rate: the new rate
  bool input = false;  // NoName/Mixed: inputs or outputs
  int channel = 0;     // NoName: the channel
  double at = -1;      // Message/Rate: seconds of audio after start
};

struct Settings {
  int inputs = 8;
  int outputs = 8;
  int32_t inputType = ASIOSTInt32LSB;
  int32_t outputType = ASIOSTInt32LSB;
  int32_t bufferSize = 256;
  int32_t minSize = 32;
  int32_t maxSize = 2048;
  int32_t granularity = -1;
  std::vector<double> rates{44100, 48000};
  Clock clock = Clock::Realtime;
  /// "sine:FREQ", "sweep", "noise" (pink), "silence", "none" (leave the
  /// input buffers to the owner) or a WAV file path, looped.
  std::string inputSource = "silence";
  /// WAV file of all outputs interleaved; empty: outputs are discarded.
  std::string outputFile;
  std::vector<Fault> faults;
  /// A file whose fault lines are applied while running ("@Ns" counts from
  /// the moment the line was read); empty: none.
  std::string controlFile;
};

/// Parses a fault list: entries separated by ',' or ';' or blanks, each one of
/// "init:CODE", "start:CODE", "message:reset|resync|latency|overload@Ns",
/// "rate:HZ@Ns", "noname:inN", "noname:outN", "mixed:in", "mixed:out".
Result<std::vector<Fault>> ParseFaults(std::string_view text);

/// Reads the settings from HKLM\software\asio\<key>: "Inputs", "Outputs",
/// "SampleType", "OutputSampleType", "BufferSize", "SampleRates", "Clock",
/// "InputSource", "OutputFile", "Fault", "ControlFile"; absent values keep
/// their defaults, a value that does not parse is an error.
Result<Settings> ReadSettings(std::string_view key);

class VirtualDriver;

/// Makes a driver; the AsioDriver it returns is owned by whoever calls its
/// destroy operation (the host).
AsioDriver* CreateDriver(Settings settings);

/// The VirtualDriver behind a driver made by CreateDriver (for Pump).
VirtualDriver* FromDriver(AsioDriver* driver);

/// What the real-time clocks of every driver made in this process have seen
/// since it was loaded: buffer switches, the late ones among them (the switch
/// ended after its period was over, so a real card would have dropped or
/// repeated a buffer) and the worst overrun past the period's end.
struct ClockCounts {
  uint64_t switches = 0;
  uint64_t late = 0;
  int64_t worstOverrunNs = 0;
};
/// Any thread. The clock threads count with relaxed atomics only (no lock,
/// no allocation), so the three values are each exact but not one snapshot.
ClockCounts ReadClockCounts();

class VirtualDriver {
 public:
  virtual ~VirtualDriver() = default;
  /// Manual clock, while started, from one thread: runs `switches` buffer
  /// switches back to back on the calling thread. Returns how many ran (0 when
  /// not started).
  virtual int Pump(int switches) = 0;
  /// The two halves of a channel's buffer (null before create_buffers).
  virtual void* Buffer(bool input, int channel, int half) const = 0;
  /// The half the next switch hands over.
  virtual int NextHalf() const = 0;
  /// Frames switched since start.
  virtual int64_t Position() const = 0;
};

}  // namespace mirlot::drivers::virt
