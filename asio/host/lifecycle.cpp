// Load, configure, start and free of one host, with their log lines.
#include <algorithm>
#include <cstring>
#include <thread>

#include "asio/host/core.h"
#include "asio/host/sdk.h"
#include "log/log.h"

namespace mirlot::asio::host {

using logging::Severity;
using logging::Level;

// The result is kept in lastError_. ASE_NotPresent is returned without an error line because it
// also comes from Call when no driver is loaded, so callers can treat it apart from a real
// failure.
int32_t CDriver::Init(const char* name) {
  lastError_ = ASIOInit(sysRef_);
  if (lastError_ != ASE_OK && lastError_ != ASE_NotPresent) {
    Level(Severity::Error, "LoadDriver '%s' failed init: %d", name, lastError_);
  }
  return lastError_;
}

namespace {
// Probes one future() selector with a null argument. The answer is only logged and never changes
// how the host is configured.
void LogFuture(int32_t selector, const char* what) {
  const int32_t r = ASIOFuture(selector, nullptr);
  if (r == ASE_SUCCESS) {
    Level(Severity::Verb5, "Driver will report %s", what);
  } else if (r == ASE_NotPresent) {
    Level(Severity::Info, "Driver can not report %s", what);
  } else {
    Level(Severity::Warn, "Driver can not report %s err:%d", what, r);
  }
}
}  // namespace

// Steps run in a fixed order: rate checked then set, channel counts, buffer size, buffer creation,
// channel infos, zeroed outputs, then the worker pool. The first failing driver code is returned,
// or -1 when channels of one direction differ in sample type. Buffers already created stay created
// on a later failure, and Free disposes of them.
int32_t CDriver::Configure(uint32_t rate, uint32_t channelsIn, uint32_t channelsOut, void (*publish)(CDriver*),
                           const AsioCallbacks* callbacks) {
  LogFuture(kAsioCanReportOverload, "overloads");
  LogFuture(kAsioCanTimeInfo, "time info");
  int32_t r = ASIOCanSampleRate(rate);
  if (r != ASE_OK) {
    Level(Severity::Error, "We need samplerate=%d but this is not supported by this driver", rate);
    return r;
  }
  if ((r = ASIOSetSampleRate(rate)) != ASE_OK) {
    Level(Severity::Error, "Setting samplerate=%d failed", rate);
    return r;
  }
  sampleRate_ = rate;
  Level(Severity::Verb4, "sampleRate:%d (OK, supported)", rate);

  if ((r = ASIOGetChannels(&inputs_, &outputs_)) != ASE_OK) {
    Level(Severity::Error, "ASIOGetChannels failed: %d", r);
    return r;
  }
  Level(Severity::Verb4, "ASIO inputs :%d", inputs_);
  Level(Severity::Verb4, "ASIO outputs:%d", outputs_);
  // A negative count from the driver becomes zero, so the size_t sums below cannot wrap.
  inputs_ = std::max(inputs_, 0);
  outputs_ = std::max(outputs_, 0);

  outputReady_ = ASIOOutputReady() == ASE_OK;
  Level(Severity::Verb4, "ASIOOutputReady is %ssupported", outputReady_ ? "" : "not ");

  int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
  if ((r = ASIOGetBufferSize(&minSize, &maxSize, &preferred, &granularity)) != ASE_OK) {
    Level(Severity::Error, "ASIOGetBufferSize failed: %d", r);
    return r;
  }
  Level(Severity::Verb4, "ASIO minSize:%d", minSize);
  Level(Severity::Verb4, "ASIO maxSize:%d", maxSize);
  Level(Severity::Verb4, "ASIO preferredSize:%d", preferred);
  Level(Severity::Verb4, "ASIO granularity:%d", granularity);
  // Only the preferred size is used; min, max and granularity are just logged. For example, 256
  // frames at 48000 Hz logs 5.333 ms.
  bufferSize_ = preferred;
  Level(Severity::Verb4, "Using ASIO size of %d samples (%v ms)", bufferSize_, bufferSize_ * 1000.0 / rate);

  const size_t channels = static_cast<size_t>(inputs_) + static_cast<size_t>(outputs_);
  bufferInfos_.assign(channels, AsioBufferInfo{});
  channelInfos_.assign(channels, AsioChannelInfo{});
  // publish sees both info vectors at their final size; Configure does not resize them after this
  // point.
  publish(this);
  for (size_t i = 0; i < channels; ++i) {
    // Inputs come first, then outputs. With 2 inputs and 4 outputs, index 3 is output channelNum
    // 1.
    const bool input = i < static_cast<size_t>(inputs_);
    bufferInfos_[i].isInput = input;
    bufferInfos_[i].channelNum = static_cast<int32_t>(input ? i : i - inputs_);
  }
  if ((r = ASIOCreateBuffers(bufferInfos_.data(), static_cast<int32_t>(channels), bufferSize_, callbacks)) != ASE_OK) {
    Level(Severity::Error, "ASIOCreateBuffers failed: %d", r);
    return r;
  }
  // Lets Free dispose of the buffers only when this call succeeded.
  buffersCreated_ = true;

  for (size_t i = 0; i < channels; ++i) {
    AsioChannelInfo& info = channelInfos_[i];
    info.channel = bufferInfos_[i].channelNum;
    info.isInput = bufferInfos_[i].isInput;
    if ((r = ASIOGetChannelInfo(&info)) != ASE_OK) {
      Level(Severity::Error, "ASIOGetChannelInfo failed: %d", r);
      return r;
    }
    // Forces a terminator even if the driver filled all 32 bytes.
    info.name[sizeof info.name - 1] = '\0';
    // -1 marks a direction whose type is not yet seen. The first channel of each direction fixes
    // the type, and any later channel with another type aborts.
    int32_t& kept = info.isInput ? inputType_ : outputType_;
    if (kept == -1) kept = info.type;
    if (kept != info.type) {
      Level(Severity::Error, info.isInput ? "Input channels do not have all same format, aborting"
                                          : "Output channels do not have all same format, aborting");
      return -1;
    }
  }

  // Both halves of every output are zeroed so the first playback is silence. At 256 frames of a
  // 4-byte type that is 1024 bytes per half.
  for (int32_t o = 0; o < outputs_; ++o) {
    const size_t bytes = static_cast<size_t>(bufferSize_) * SampleBytes(channelInfos_[inputs_ + o].type);
    for (void* half : bufferInfos_[inputs_ + o].buffers) std::memset(half, 0, bytes);
  }

  instanceChannelsIn_ = channelsIn;
  instanceChannelsOut_ = channelsOut;
  ShapeTables();
  // One worker per channel or instance, at most one per hardware thread. With 8 hardware threads,
  // 16 inputs, 16 outputs and 6 instances this gives 8. When the result is 0 the pool uses hw
  // threads, or 1 if hw is also 0.
  const int hw = static_cast<int>(std::thread::hardware_concurrency());
  int n = std::min(hw, std::max({inputs_, outputs_, instanceCount()}));
  if (n == 0) n = hw ? hw : 1;
  // The old pool is destroyed, and its workers joined, before the new one starts.
  pool_.reset();
  Level(Severity::Info, "Working pool with %d threads", n);
  pool_ = std::make_unique<WorkerPool>(n);
  taskBatch_.reserve(inputs_);
  return ASE_OK;
}

int32_t CDriver::Start(uint32_t chunk) {
  // A chunk of no frames would never consume its input.
  if (chunk == 0) return ASE_InvalidParameter;
  chunkFrames_ = chunk;
  const int32_t inFormat = FormatCode(inputType_);
  // A direction with no channels may keep an unknown type without failing.
  if (inFormat == 0 && inputs_ > 0) {
    Level(Severity::Error, "Unsupported audio format %d, aborting", inputType_);
    return -1;
  }
  const int32_t outFormat = FormatCode(outputType_);
  if (outFormat == 0 && outputs_ > 0) {
    Level(Severity::Error, "Unsupported audio format %d, aborting", outputType_);
    return -1;
  }
  inputFormat_ = inFormat;
  outputFormat_ = outFormat;
  outputSampleBytes_ = SampleBytes(outputType_);

  const size_t frames = static_cast<size_t>(bufferSize_);
  // When the buffer is not a whole number of chunks, every FIFO gets one chunk of extra room.
  // Buffer 256 with chunk 96 leaves 64, so primeFrames_ is 96 and each FIFO holds 352 frames.
  // Buffer 256 with chunk 64 gives 0.
  primeFrames_ = chunk != 0 && frames % chunk != 0 ? chunk : 0;
  // One output FIFO per channel of every instance: 6 stereo instances give 12.
  const size_t globalOut = instances_.size() * instanceChannelsOut_;
  inputFifos_.clear();
  outputFifos_.clear();
  inputStaging_.clear();
  outputStaging_.clear();
  for (int32_t d = 0; d < inputs_; ++d) {
    inputFifos_.emplace_back(frames + primeFrames_);
    inputStaging_.emplace_back(frames);
  }
  for (size_t g = 0; g < globalOut; ++g) {
    outputFifos_.emplace_back(frames + primeFrames_);
    outputStaging_.emplace_back(frames);
  }
  silence_ = AlignedSamples(chunk);
  // Room for a switch's tasks is reserved here, before the driver can call back.
  pool_->Reserve(MaxTasks());
  UpdateRouting();
  ResetStats();

  Level(Severity::Verb5, "Starting ASIO now");
  lastError_ = ASIOStart();
  if (lastError_ != ASE_OK) {
    Level(Severity::Error, "ASIOStart failed: %d", lastError_);
    return lastError_;
  }
  Level(Severity::Verb5, "ASIO started");
  return ASE_OK;
}

// The driver is stopped first, so no buffer switch is running during the steps after it. Then come
// unpublish, disposal of the buffers, exit and destruction of the driver, and last the pool, whose
// workers are joined. Every step runs even if an earlier one failed; without a driver the ASIO
// calls just answer ASE_NotPresent.
void CDriver::Free(void (*unpublish)(CDriver*)) {
  ASIOStop();
  unpublish(this);
  if (buffersCreated_) {
    ASIODisposeBuffers();
    buffersCreated_ = false;
  }
  ASIOExit();
  removeCurrentDriver();
  pool_.reset();
}

}  // namespace mirlot::asio::host
