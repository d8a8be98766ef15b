// The host core: one CDriver per loaded driver. It owns the driver's buffers,
// the processing instances handed to it, the double-buffered routing between
// driver channels and instance channels, the FIFOs that let driver buffers of
// one size meet processing chunks of another, the worker pool and the switch
// timer. The driver's buffer switch only dispatches work to the pool and waits
// for it; conversion and processing run on the pool's threads.
//
// Threads: the application thread calls the operations below one at a time;
// the driver's callback thread runs BufferSwitch; the pool's workers run
// RunTask. The application never waits for audio except in the routing swap,
// which takes routingMutex for as long as a running switch holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "asio/host/buffers.h"
#include "asio/host/driver.h"
#include "asio/host/pool.h"
#include "asio/host/timing.h"

namespace mirlot::asio::host {

/// The processing library's functions the host calls, from pool threads.
/// ProcessAudio_Planar(instance, inputs, outputs): one chunk of one instance,
/// one pointer per instance channel; the result is not used.
using ProcessAudioPlanarFn = int32_t (*)(void* instance, Sample** inputs, Sample** outputs);
/// AudioConvertFrom(driver half, samples, frames, format code).
using AudioConvertFromFn = void (*)(const void* source, Sample* target, int32_t frames, int32_t format);
/// AudioConvertTo(samples, driver half, frames, format code).
using AudioConvertToFn = void (*)(const Sample* source, void* target, int32_t frames, int32_t format);

/// The format code handed to the convert functions for a driver sample type,
/// or 0 when the host cannot take that type.
int32_t FormatCode(int32_t sampleType);
/// Bytes per sample of a driver sample type (0 for unknown types).
int32_t SampleBytes(int32_t sampleType);

struct RoutingTable {
  // Set by the operations.
  std::vector<uint8_t> inputUsed;                  // per driver input
  std::vector<uint8_t> outputChannelUsed;          // per global output channel
  std::vector<int32_t> outputRouting;              // per driver output: global channel, <0 none
  std::vector<std::vector<int32_t>> inputRouting;  // per instance, per channel: driver input, -1 none
  // Derived by UpdateRouting.
  std::vector<int32_t> usedInputs;
  std::vector<std::vector<int32_t>> inputUsers;  // per driver input: instance per taking channel
  std::vector<int32_t> instanceInputCount;
  std::vector<std::vector<int32_t>> outputTargets;  // per global output channel: driver outputs
  std::vector<int32_t> silentOutputs;
  std::vector<std::atomic<int32_t>> instanceReady;
  std::vector<std::atomic<int32_t>> inputPending;
};

class CDriver {
 public:
  CDriver(void* window, uintptr_t token, ProcessAudioPlanarFn processAudio, AudioConvertFromFn convertFrom,
          AudioConvertToFn convertTo);
  ~CDriver();
  CDriver(const CDriver&) = delete;
  CDriver& operator=(const CDriver&) = delete;

  // Lifecycle, application thread (see api.h for the steps and log lines).
  /// Calls ASIOInit on the current driver; the result goes to lastError.
  int32_t Init(const char* name);
  /// `publish` makes this host the current one before buffers are created.
  int32_t Configure(uint32_t rate, uint32_t channelsIn, uint32_t channelsOut, void (*publish)(CDriver*),
                    const AsioCallbacks* callbacks);
  int32_t Start(uint32_t chunk);
  /// Stops the driver, then `unpublish`es, disposes buffers and exits it.
  void Free(void (*unpublish)(CDriver*));

  // Operations, application thread.
  void AddInstance(void* instance);
  int32_t ChangeInput(int32_t instance, int32_t channel, int32_t input);
  int32_t ChangeOutput(int32_t output, int32_t instance, int32_t channel);
  /// Any thread (reads the active table without a lock).
  int32_t GetInputRouting(int32_t instance, int32_t channel) const;
  int32_t GetOutputRouting(int32_t output) const;
  /// Derives the staging table and swaps it in; waits for a running switch.
  void UpdateRouting();

  /// Any thread.
  Stats GetComputeStats() const { return timer_.Compute(bufferSize_, sampleRate_); }
  Stats GetSwitchStats() const { return timer_.Switch(bufferSize_, sampleRate_); }
  void ResetStats() { timer_.Reset(); }

  int32_t lastError() const { return lastError_; }
  uintptr_t handle() const { return handle_; }
  uint32_t sampleRate() const { return sampleRate_; }
  int32_t inputs() const { return inputs_; }
  int32_t outputs() const { return outputs_; }
  int32_t bufferSize() const { return bufferSize_; }
  int32_t instanceCount() const { return static_cast<int32_t>(instances_.size()); }
  uint32_t instanceChannelsIn() const { return instanceChannelsIn_; }
  uint32_t instanceChannelsOut() const { return instanceChannelsOut_; }
  /// The driver's name of a channel; empty when it gives none.
  const char* InputName(int32_t channel) const;
  const char* OutputName(int32_t channel) const;

  /// [rt] Driver callback thread: one buffer switch on half `index`.
  AsioTime* BufferSwitch(AsioTime* time, int32_t index);
  /// [rt] Pool threads.
  void RunTask(const Task& task);

 private:
  RoutingTable& Active() { return routing_[activeRouting_.load(std::memory_order_acquire)]; }
  const RoutingTable& Active() const { return routing_[activeRouting_.load(std::memory_order_acquire)]; }
  RoutingTable& Staging() { return routing_[1 - activeRouting_.load(std::memory_order_relaxed)]; }
  void Swap();
  void ResetFifos();
  void ShapeTables();
  size_t MaxTasks() const;

  void InputTask(int32_t index, int32_t input);
  void InstanceTask(int32_t index, int32_t instance);
  void OutputTask(int32_t index, int32_t channel);
  void SilenceTask(int32_t index);

  void* sysRef_;
  int32_t lastError_ = 0;
  bool buffersCreated_ = false;
  uintptr_t handle_;
  uint32_t sampleRate_ = 0;
  uint32_t chunkFrames_ = 0;
  int32_t inputs_ = 0;
  int32_t outputs_ = 0;
  bool outputReady_ = false;
  int32_t bufferSize_ = 0;
  int32_t inputType_ = -1;
  int32_t outputType_ = -1;
  std::vector<AsioBufferInfo> bufferInfos_;
  std::vector<AsioChannelInfo> channelInfos_;
  int32_t inputFormat_ = 0;
  int32_t outputFormat_ = 0;
  int32_t outputSampleBytes_ = 0;
  uint32_t instanceChannelsIn_ = 0;
  uint32_t instanceChannelsOut_ = 0;
  std::vector<SampleFifo> inputFifos_;
  std::vector<SampleFifo> outputFifos_;
  std::vector<AlignedSamples> inputStaging_;
  std::vector<AlignedSamples> outputStaging_;
  AlignedSamples silence_;
  uint32_t primeFrames_ = 0;
  std::vector<void*> instances_;
  // Per instance: its input then its output sample pointers for one chunk,
  // kept here so that any channel count works without allocating.
  std::vector<std::vector<Sample*>> channelPointers_;
  ProcessAudioPlanarFn processAudio_;
  AudioConvertFromFn convertFrom_;
  AudioConvertToFn convertTo_;
  std::mutex routingMutex_;
  RoutingTable routing_[2];
  std::atomic<int32_t> activeRouting_{0};
  SwitchTimer timer_;
  std::unique_ptr<WorkerPool> pool_;
  std::vector<Task> taskBatch_;
};

}  // namespace mirlot::asio::host
