// The application's view of the audio host: the Driver object around one host
// (asio/host/api.h), the driver list, result codes as errors, and the choice
// of the processing chunk.
//
// Threads: the device layer calls a Driver from one thread at a time; the
// statistics getters may be called from other threads as long as the caller
// keeps the Driver from being closed meanwhile (the device manager's lock).
// RequestReset may come from any thread. A closed Driver answers 0, -1 or
// the error for -1000.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asio/events.h"
#include "common/error.h"

namespace mirlot::asio::host {
class CDriver;
}

namespace mirlot::asio {

/// The text of a result code: "" for 0 and ASE_SUCCESS, the fixed texts of
/// -1000 ... -994, else "ASIO error %d (0x%x)" with the code in both places
/// (a negative code prints as a minus sign and its magnitude: 0x-1).
std::string CodeText(int32_t code);
/// The error for a result code (empty for success).
inline Error CodeError(int32_t code) { return Error(CodeText(code)); }

/// The names of the machine's drivers, in list order (read once).
std::vector<std::string> DeviceList();

class Driver {
 public:
  Driver() = default;
  ~Driver() { Close(); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  /// Loads the driver `name` and initialises it. `window` is the main window's
  /// handle (opaque); the other three are the processing library's
  /// ProcessAudio_Planar, AudioConvertFrom and AudioConvertTo. Failures:
  /// "LoadDriver '<name>' failed", or the init result's error (the driver is
  /// closed again). Makes fresh Reset and DoUpdateRouting events. A driver
  /// still open is closed first.
  Error Load(std::string_view name, void* window, void* processAudio, void* convertFrom, void* convertTo);
  /// Frees the host; a second Close does nothing. The events stay as they are.
  void Close();
  bool IsOpen() const { return handle_ != 0; }

  Error Configure(uint32_t sampleRate, uint32_t instanceChannelsIn, uint32_t instanceChannelsOut);
  Error Start(uint32_t chunkFrames);
  /// "Failed to open ASIO control panel" when the driver has none.
  Error ControlPanel();

  int ChannelIn() const;
  int ChannelOut() const;
  int GetSize() const;
  int GetInstanceCount() const;
  int GetInstanceChannelIn() const;
  int GetInstanceChannelOut() const;
  /// Channel names; a channel without a name is skipped, so later names move up.
  std::vector<std::string> GetInputsName() const;
  std::vector<std::string> GetOutputsName() const;
  /// One name per channel, in channel order; "" for a channel without a name.
  std::vector<std::string> InputNamesByIndex() const;
  std::vector<std::string> OutputNamesByIndex() const;

  void AddInstance(void* instance);
  /// The driver input an instance channel takes, or -1.
  int GetInputRouting(int instance, int channel) const;
  /// (instance, channel) a driver output plays, or (-1, -1).
  std::pair<int, int> GetOutputRouting(int output) const;
  Error ChangeInput(int instance, int channel, int input);
  Error ChangeOutput(int output, int instance, int channel);
  /// Makes the routing set since the last call active (waits for a running switch).
  void UpdateRouting();

  /// min, max, average, deviation, period, total in milliseconds.
  std::array<double, 6> GetComputeStats_ms() const;
  std::array<double, 6> GetSwitchStats_ms() const;
  void ResetStats();

  /// Closes Reset once per Load; any thread.
  void RequestReset();

  /// Closed when the driver asks for a reset (or changed its rate). Null
  /// before the first Load.
  std::shared_ptr<ClosableEvent> Reset() const;
  /// Sent on by the device layer after it changed the routing.
  std::shared_ptr<RendezvousEvent> DoUpdateRouting() const;

 private:
  host::CDriver* c_ = nullptr;
  uintptr_t handle_ = 0;
  std::shared_ptr<ClosableEvent> reset_;
  std::shared_ptr<RendezvousEvent> doUpdateRouting_;
  mutable std::mutex resetMu_;  // guards reset_ (and its closing) and doUpdateRouting_
};

/// Picks the frames per processing chunk for a driver buffer of `driverSize`
/// frames from the library's possible sizes (ascending) and its default, with
/// the VERB3/VERB5 lines of the choice. A size below 1 fails with
/// "Failed to load ASIO device \"<device>\"<br>(Bad driver size in frames)".
Result<uint32_t> ChooseChunkFrames(int driverSize, const std::vector<uint32_t>& possible, uint32_t defaultChunk,
                                   std::string_view device);

}  // namespace mirlot::asio

/// Receives the host's driver messages (0 reset request, 1 resync, 2 latencies
/// changed, 3 overload) for the Driver the token names. Runs on a driver
/// thread; only logs and signals.
extern "C" void asioDriverMessage(uintptr_t token, int32_t message) noexcept;
