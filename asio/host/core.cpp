/*
 * The routing tables and the buffer switch of CDriver. The application thread edits the staging
 * RoutingTable, UpdateRouting derives its lookup lists, and Swap makes it active under
 * routingMutex_. BufferSwitch holds that mutex, resets the per-switch counters and queues one
 * Input task per used driver input plus one Silence task. Each Input task converts and buffers its
 * input, then queues an instance once all of that instance's inputs are in. Each Instance task
 * processes whole chunks and queues an Output task per routed global channel, which converts into
 * the driver half.
 */
#include "asio/host/core.h"

#include <algorithm>
#include <cstring>

#include "asio/host/sdk.h"

namespace mirlot::asio::host {

// Each sample width gets an LSB code one below its MSB code (16-bit 1/2, 24-bit 3/4, the 32-bit
// integers 5/6, 32-bit float 7/8); any other type, the 64-bit floats included, gives 0.
int32_t FormatCode(int32_t t) {
  switch (t) {
    case ASIOSTInt16MSB: return 2;
    case ASIOSTInt24MSB: return 4;
    case ASIOSTInt32MSB:
    case ASIOSTInt32MSB16:
    case ASIOSTInt32MSB18:
    case ASIOSTInt32MSB20:
    case ASIOSTInt32MSB24: return 6;
    case ASIOSTFloat32MSB: return 8;
    case ASIOSTInt16LSB: return 1;
    case ASIOSTInt24LSB: return 3;
    case ASIOSTInt32LSB:
    case ASIOSTInt32LSB16:
    case ASIOSTInt32LSB18:
    case ASIOSTInt32LSB20:
    case ASIOSTInt32LSB24: return 5;
    case ASIOSTFloat32LSB: return 7;
    default: return 0;
  }
}

// The 32-bit integer and float types fall to the default of 4, as does any type not listed.
int32_t SampleBytes(int32_t t) {
  switch (t) {
    case ASIOSTInt16MSB:
    case ASIOSTInt16LSB: return 2;
    case ASIOSTInt24MSB:
    case ASIOSTInt24LSB: return 3;
    case ASIOSTFloat64MSB:
    case ASIOSTFloat64LSB: return 8;
    default: return 4;
  }
}

CDriver::CDriver(void* window, uintptr_t token, ProcessAudioPlanarFn processAudio, AudioConvertFromFn convertFrom,
                 AudioConvertToFn convertTo)
    : sysRef_(window), handle_(token), processAudio_(processAudio), convertFrom_(convertFrom), convertTo_(convertTo) {}

CDriver::~CDriver() = default;

// Checking channelInfos_ as well as inputs_ means this returns "" before Configure has filled the
// channel infos.
const char* CDriver::InputName(int32_t channel) const {
  if (channel < 0 || channel >= inputs_ || static_cast<size_t>(channel) >= channelInfos_.size()) return "";
  return channelInfos_[channel].name;
}

// channelInfos_ holds the inputs first, then the outputs: with 8 inputs, output 2 is at index 10.
const char* CDriver::OutputName(int32_t channel) const {
  const size_t at = static_cast<size_t>(inputs_) + static_cast<size_t>(channel);
  if (channel < 0 || channel >= outputs_ || at >= channelInfos_.size()) return "";
  return channelInfos_[at].name;
}

// ---- routing (application thread) ----

void CDriver::ShapeTables() {
  // Global output channels are numbered instance by instance: instance k owns
  // k*instanceChannelsOut_ up to the next multiple.
  const size_t globalOut = instances_.size() * instanceChannelsOut_;
  for (RoutingTable& t : routing_) {
    t = RoutingTable{};
    t.inputUsed.assign(inputs_, 0);
    t.outputChannelUsed.assign(globalOut, 0);
    t.outputTargets.assign(globalOut, {});
    t.outputRouting.assign(outputs_, -1);
    t.inputUsers.assign(inputs_, {});
    // A vector of atomics cannot be resized or copied, so a new one is built.
    t.inputPending = std::vector<std::atomic<int32_t>>(inputs_);
  }
}

void CDriver::AddInstance(void* instance) {
  const int32_t o = instanceCount();
  // An edit to the staging table reaches only one table, so it is made twice with a Swap between
  // passes; both tables then hold the new instance. Each Swap also resets the FIFOs.
  for (int pass = 0; pass < 2; ++pass) {
    RoutingTable& t = Staging();
    std::vector<int32_t> row(instanceChannelsIn_);
    // By default instance o channel j takes driver input o*chIn+j: with 2 channels, instance 2
    // takes inputs 4 and 5. A number past the last input is later treated as unrouted.
    for (uint32_t j = 0; j < instanceChannelsIn_; ++j) row[j] = static_cast<int32_t>(o * instanceChannelsIn_ + j);
    t.inputRouting.push_back(std::move(row));
    t.outputChannelUsed.insert(t.outputChannelUsed.end(), instanceChannelsOut_, 0);
    t.outputTargets.resize(t.outputTargets.size() + instanceChannelsOut_);
    for (uint32_t j = 0; j < instanceChannelsOut_; ++j) {
      const int32_t k = static_cast<int32_t>(o * instanceChannelsOut_ + j);
      if (k < outputs_) t.outputRouting[k] = k;
    }
    Swap();
  }
  // Pushed after both passes, so instanceCount() stays o inside the loop.
  instances_.push_back(instance);
  // InstanceTask fills this with the input pointers first and the output pointers after them.
  channelPointers_.emplace_back(instanceChannelsIn_ + instanceChannelsOut_);
}

// A negative input is accepted as "none". Only staging changes; the edit takes effect at
// UpdateRouting.
int32_t CDriver::ChangeInput(int32_t instance, int32_t channel, int32_t input) {
  if (instance < 0 || instance >= instanceCount() || channel < 0 ||
      channel >= static_cast<int32_t>(instanceChannelsIn_) || input >= inputs_) {
    return ASE_InvalidParameter;
  }
  Staging().inputRouting[instance][channel] = input;
  return ASE_OK;
}

int32_t CDriver::ChangeOutput(int32_t output, int32_t instance, int32_t channel) {
  if (instance >= instanceCount() || channel < 0 || channel >= static_cast<int32_t>(instanceChannelsOut_) ||
      output < 0 || output >= outputs_) {
    return ASE_InvalidParameter;
  }
  // Global channel = instance*chOut+channel: with 2 outputs per instance, instance 1 channel 1 is
  // 3. A negative instance unroutes the output.
  Staging().outputRouting[output] = instance < 0 ? -1 : instance * static_cast<int32_t>(instanceChannelsOut_) + channel;
  return ASE_OK;
}

int32_t CDriver::GetInputRouting(int32_t instance, int32_t channel) const {
  // Reads the active table, so pending staging edits are not reported.
  const RoutingTable& t = Active();
  if (instance < 0 || static_cast<size_t>(instance) >= t.inputRouting.size() || channel < 0 ||
      static_cast<size_t>(channel) >= t.inputRouting[instance].size()) {
    return -1;
  }
  return t.inputRouting[instance][channel];
}

int32_t CDriver::GetOutputRouting(int32_t output) const {
  const RoutingTable& t = Active();
  if (output < 0 || static_cast<size_t>(output) >= t.outputRouting.size()) return -1;
  return t.outputRouting[output];
}

void CDriver::UpdateRouting() {
  RoutingTable& t = Staging();
  auto valid = [&](int32_t v) { return v >= 0 && v < inputs_; };
  std::fill(t.inputUsed.begin(), t.inputUsed.end(), 0);
  for (const auto& row : t.inputRouting)
    for (int32_t v : row)
      if (valid(v)) t.inputUsed[v] = 1;
  std::fill(t.outputChannelUsed.begin(), t.outputChannelUsed.end(), 0);
  for (int32_t g : t.outputRouting)
    if (g >= 0 && static_cast<size_t>(g) < t.outputChannelUsed.size()) t.outputChannelUsed[g] = 1;
  t.usedInputs.clear();
  for (int32_t d = 0; d < inputs_; ++d)
    if (t.inputUsed[d]) t.usedInputs.push_back(d);
  // An instance appears once per channel taking an input, so one taking input 3 on two channels is
  // listed twice and counts 2. This matches the two increments InputTask then makes.
  t.inputUsers.assign(inputs_, {});
  t.instanceInputCount.assign(t.inputRouting.size(), 0);
  for (size_t i = 0; i < t.inputRouting.size(); ++i) {
    for (int32_t v : t.inputRouting[i]) {
      if (!valid(v)) continue;
      t.inputUsers[v].push_back(static_cast<int32_t>(i));
      t.instanceInputCount[i] += 1;
    }
  }
  for (auto& targets : t.outputTargets) targets.clear();
  for (int32_t o = 0; o < outputs_; ++o) {
    const int32_t g = t.outputRouting[o];
    if (g >= 0 && static_cast<size_t>(g) < t.outputTargets.size()) t.outputTargets[g].push_back(o);
  }
  t.silentOutputs.clear();
  for (int32_t o = 0; o < outputs_; ++o) {
    const int32_t g = t.outputRouting[o];
    // An output is silent when it is unrouted or when its source instance has no valid input,
    // since that instance is never queued.
    const size_t k = g < 0 || instanceChannelsOut_ == 0 ? 0 : static_cast<size_t>(g) / instanceChannelsOut_;
    if (g < 0 || k >= t.instanceInputCount.size() || t.instanceInputCount[k] == 0) t.silentOutputs.push_back(o);
  }
  // Fresh counters sized to the instance count, for the switch to reset.
  t.instanceReady = std::vector<std::atomic<int32_t>>(t.inputRouting.size());
  t.inputPending = std::vector<std::atomic<int32_t>>(inputs_);
  Swap();
}

void CDriver::Swap() {
  // Waits for a running BufferSwitch to finish. The release store pairs with the acquire in
  // Active.
  std::lock_guard lock(routingMutex_);
  activeRouting_.store(1 - activeRouting_.load(std::memory_order_relaxed), std::memory_order_release);
  ResetFifos();
}

void CDriver::ResetFifos() {
  for (SampleFifo& f : inputFifos_) f.ResetTo(0);
  // Output FIFOs restart with primeFrames_ zeros, input FIFOs empty.
  for (SampleFifo& f : outputFifos_) f.ResetTo(primeFrames_);
}

size_t CDriver::MaxTasks() const {
  // Everything one switch can have queued at once: every input, instance and
  // global output channel, and the silence task.
  return static_cast<size_t>(inputs_) + instances_.size() * (1 + instanceChannelsOut_) + 1;
}

// ---- the buffer switch (driver callback thread) ----

AsioTime* CDriver::BufferSwitch(AsioTime* time, int32_t index) {
  // The timer spans the whole switch, waiting on the pool included.
  timer_.Start();
  {
    std::lock_guard lock(routingMutex_);
    RoutingTable& t = Active();
    // Counts how many of an instance's inputs have arrived in this switch.
    for (auto& r : t.instanceReady) r.store(0, std::memory_order_relaxed);
    // Every use of an input is counted before any task runs, so the last
    // instance to finish with an input is known whatever order tasks run in.
    for (size_t d = 0; d < t.inputPending.size(); ++d)
      t.inputPending[d].store(static_cast<int32_t>(t.inputUsers[d].size()), std::memory_order_relaxed);
    // The batch vector is reused on every switch.
    taskBatch_.clear();
    for (int32_t d : t.usedInputs) taskBatch_.push_back(Task{this, index, Task::Kind::Input, d});
    if (!taskBatch_.empty()) pool_->PushBatch(taskBatch_.data(), taskBatch_.size());
    // One task clears every silent output.
    if (!t.silentOutputs.empty()) pool_->Push(Task{this, index, Task::Kind::Silence, 0});
    pool_->WaitIdle();
    // Called only after the wait, when every output half has been written.
    if (outputReady_) ASIOOutputReady();
  }
  timer_.Stop();
  return time;
}

void CDriver::RunTask(const Task& task) {
  switch (task.kind) {
    case Task::Kind::Input: InputTask(task.index, task.arg); break;
    case Task::Kind::Instance: InstanceTask(task.index, task.arg); break;
    case Task::Kind::Output: OutputTask(task.index, task.arg); break;
    case Task::Kind::Silence: SilenceTask(task.index); break;
  }
}

void CDriver::InputTask(int32_t index, int32_t d) {
  Sample* staging = inputStaging_[d].data();
  convertFrom_(bufferInfos_[d].buffers[index], staging, bufferSize_, inputFormat_);
  inputFifos_[d].Append(staging, static_cast<size_t>(bufferSize_));
  RoutingTable& t = Active();
  for (int32_t i : t.inputUsers[d]) {
    // fetch_add returns the old count, so only the task bringing it to instanceInputCount queues
    // the instance, and it does so once.
    if (t.instanceReady[i].fetch_add(1, std::memory_order_acq_rel) + 1 == t.instanceInputCount[i]) {
      pool_->Push(Task{this, index, Task::Kind::Instance, i});
    }
  }
}

void CDriver::InstanceTask(int32_t index, int32_t k) {
  RoutingTable& t = Active();
  const std::vector<int32_t>& row = t.inputRouting[k];
  auto valid = [&](int32_t v) { return v >= 0 && v < inputs_; };
  // The first valid input serves as the reference for how many frames are buffered.
  const auto ref = std::find_if(row.begin(), row.end(), valid);
  if (ref == row.end()) return;
  SampleFifo& refFifo = inputFifos_[*ref];
  const size_t chunk = chunkFrames_;
  const size_t chIn = instanceChannelsIn_;
  const size_t chOut = instanceChannelsOut_;
  Sample** in = channelPointers_[k].data();
  Sample** out = in + chIn;
  const size_t firstOut = static_cast<size_t>(k) * chOut;

  // Processes every whole chunk buffered: with 256-frame buffers and 100-frame chunks, 256
  // buffered frames run offsets 0 and 100, and 56 remain.
  for (size_t offset = 0; refFifo.size() >= offset + chunk; offset += chunk) {
    // Unrouted channels read the shared silence block.
    for (size_t j = 0; j < chIn; ++j) in[j] = valid(row[j]) ? inputFifos_[row[j]].data() + offset : silence_.data();
    for (size_t j = 0; j < chOut; ++j) {
      SampleFifo& f = outputFifos_[firstOut + j];
      // A routed channel grows by one chunk per chunk run; an unrouted one reuses one chunk of
      // zeroed room at its start.
      out[j] = t.outputChannelUsed[firstOut + j] ? f.AppendZeros(chunk) : f.EnsureZeros(chunk);
    }
    processAudio_(instances_[k], in, out);
  }

  for (size_t j = 0; j < chOut; ++j) {
    if (!t.outputChannelUsed[firstOut + j]) continue;
    SampleFifo& f = outputFifos_[firstOut + j];
    // Each routed channel hands exactly one driver buffer of frames to its Output task and drops
    // them.
    std::memcpy(outputStaging_[firstOut + j].data(), f.data(), static_cast<size_t>(bufferSize_) * sizeof(Sample));
    f.Drop(static_cast<size_t>(bufferSize_));
  }

  // In the example above, 256 - 56 = 200 frames are consumed.
  const size_t consumed = refFifo.size() - refFifo.size() % chunk;
  for (int32_t v : row) {
    if (!valid(v)) continue;
    // fetch_sub returns the old value, so 1 means this is the input's last user in the switch, and
    // only that user drops the consumed frames.
    if (t.inputPending[v].fetch_sub(1, std::memory_order_acq_rel) == 1) inputFifos_[v].Drop(consumed);
  }

  for (size_t j = 0; j < chOut; ++j) {
    // Queued only after outputStaging_ is filled, and only for channels that feed a driver output.
    if (!t.outputTargets[firstOut + j].empty()) {
      pool_->Push(Task{this, index, Task::Kind::Output, static_cast<int32_t>(firstOut + j)});
    }
  }
}

void CDriver::OutputTask(int32_t index, int32_t g) {
  const std::vector<int32_t>& targets = Active().outputTargets[g];
  void* first = bufferInfos_[inputs_ + targets[0]].buffers[index];
  // Converts once into the first target, then copies those driver-format bytes to the other
  // targets.
  convertTo_(outputStaging_[g].data(), first, bufferSize_, outputFormat_);
  const size_t bytes = static_cast<size_t>(bufferSize_) * static_cast<size_t>(outputSampleBytes_);
  for (size_t i = 1; i < targets.size(); ++i) std::memcpy(bufferInfos_[inputs_ + targets[i]].buffers[index], first, bytes);
}

void CDriver::SilenceTask(int32_t index) {
  const size_t bytes = static_cast<size_t>(bufferSize_) * static_cast<size_t>(outputSampleBytes_);
  for (int32_t o : Active().silentOutputs) std::memset(bufferInfos_[inputs_ + o].buffers[index], 0, bytes);
}

}  // namespace mirlot::asio::host
