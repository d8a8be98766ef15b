// The host core on the virtual driver with pass-through instances.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "tests/asio/rig.h"

namespace mirlot::test {
namespace {

using drivers::virt::Clock;

// A ramp that fills 23 bits, distinct per channel, exact in 24-bit and float.
double Signal(int channel, int64_t frame) {
  // k lies in [-2^22, 2^22), so the value lies in [-0.5, 0.5); channel 0, frame 0 gives k =
  // -4194304, which is -0.5. The channel term shifts where each channel's ramp starts.
  const int64_t k = (frame * 7919 + channel * 1000003) % (1 << 23) - (1 << 22);
  return static_cast<double>(k) / (1 << 23);
}

// Runs `switches` switches feeding the ramp on every input and returns, per
// driver output, everything it played.
std::vector<std::vector<double>> Play(Rig& rig, int switches) {
  // Input frame numbers continue across switches (s * frames + i), so all outputs together can be
  // checked against one unbroken ramp.
  const int frames = rig.settings.bufferSize;
  std::vector<std::vector<double>> out(rig.settings.outputs);
  for (int s = 0; s < switches; ++s) {
    for (int c = 0; c < rig.settings.inputs; ++c)
      rig.FillInput(c, [&](int i) { return Signal(c, static_cast<int64_t>(s) * frames + i); });
    // Outputs are read from the same half the inputs were written to for this switch.
    const int half = rig.Switch();
    for (int o = 0; o < rig.settings.outputs; ++o)
      for (int i = 0; i < frames; ++i) out[o].push_back(rig.Output(o, half, i));
  }
  return out;
}

// Output `played` is input `input` delayed by `latency` frames, silence before.
void ExpectDelayed(const std::vector<double>& played, int input, int latency) {
  for (size_t t = 0; t < played.size(); ++t) {
    // Exact equality is intended: the ramp is exact in the 24-bit card format and in float, so
    // pass-through must return it bit for bit. The first `latency` frames must be silence.
    const double want = static_cast<int>(t) < latency ? 0.0 : Signal(input, static_cast<int64_t>(t) - latency);
    ASSERT_EQ(played[t], want) << "frame " << t;
  }
}

// A card buffer size, the chunk size the instance was made for, and the delay in frames expected
// between input and output.
struct Ratio {
  int32_t buffer;
  uint32_t chunk;
  int latency;
};

class ChunkRatio : public ::testing::TestWithParam<Ratio> {};

TEST_P(ChunkRatio, OutputIsContinuousWithTheExpectedLatency) {
  const Ratio r = GetParam();
  Rig rig(ManualCard(2, r.buffer), 1, r.chunk);
  ASSERT_TRUE(rig.configured());
  ASSERT_EQ(StartDriver(rig.host, r.chunk), 0);
  // With 300-frame buffers, 40 switches feed 12000 frames, which is 46 whole 256-frame chunks by
  // integer division; the last 224 frames are never processed.
  const int switches = 40;
  auto out = Play(rig, switches);
  ExpectDelayed(out[0], 0, r.latency);
  ExpectDelayed(out[1], 1, r.latency);
  // Every whole chunk of input was processed once, no more.
  EXPECT_EQ(rig.instances[0]->chunks.load(), switches * r.buffer / static_cast<int>(r.chunk));
}

// A buffer equal to the chunk, or a whole multiple of it, needs no delay. A smaller buffer (64) or
// one that is not a multiple (300) makes the host delay output by one 256-frame chunk.
INSTANTIATE_TEST_SUITE_P(Sizes, ChunkRatio,
                         ::testing::Values(Ratio{256, 256, 0}, Ratio{512, 256, 0}, Ratio{64, 256, 256},
                                           Ratio{300, 256, 256}),
                         [](const auto& info) {
                           // Names each case buffer_chunk, for example 300_256.
                           return std::to_string(info.param.buffer) + "_" + std::to_string(info.param.chunk);
                         });

TEST(Host, UpdateRoutingRestartsTheFifos) {
  Rig rig(ManualCard(2, 64), 1, 256);
  ASSERT_TRUE(rig.configured());
  ASSERT_EQ(StartDriver(rig.host, 256), 0);
  Play(rig, 9);  // leaves input in the FIFOs and output in flight
  // By now 576 frames have been fed, two whole chunks plus 64 left over. The next Play restarts
  // the ramp at frame 0, so passing the check below also shows that none of the old input reaches
  // the outputs.
  UpdateRouting(rig.host);
  // Outputs begin again with the priming and then continue without a gap.
  auto out = Play(rig, 20);
  ExpectDelayed(out[0], 0, 256);
}

TEST(Host, OneChannelOnThreeOutputsIsConvertedOnce) {
  Rig rig(ManualCard(8, 128), 1, 128);
  ASSERT_TRUE(rig.configured());
  ASSERT_EQ(ChangeInput(rig.host, 0, 0, 0), 0);
  ASSERT_EQ(ChangeInput(rig.host, 0, 1, 1), 0);
  // Outputs 0 to 2 all take instance channel 0 and output 3 takes channel 1; outputs 4 to 7 get
  // instance -1, which leaves them unrouted.
  for (int o = 0; o < 8; ++o) ASSERT_EQ(ChangeOutput(rig.host, o, o < 3 ? 0 : o == 3 ? 0 : -1, o == 3 ? 1 : 0), 0);
  ASSERT_EQ(StartDriver(rig.host, 128), 0);
  // Leftovers in the unrouted outputs must be overwritten with silence.
  for (int o = 4; o < 8; ++o)
    for (int h = 0; h < 2; ++h) std::memset(rig.card->Buffer(false, o, h), 0x5a, 128 * 3);
  // Counting starts here so that only this run's conversions count. Twenty calls over 10 switches
  // means the three outputs sharing channel 0 reuse a single conversion.
  const int before = convertToCalls.load();
  auto out = Play(rig, 10);
  EXPECT_EQ(convertToCalls.load() - before, 10 * 2);  // two instance channels per switch
  for (int o = 0; o < 3; ++o) ExpectDelayed(out[o], 0, 0);
  ExpectDelayed(out[3], 1, 0);
  // The 0x5a bytes written earlier must read back as exact zeros in every played frame.
  for (int o = 4; o < 8; ++o)
    for (double v : out[o]) ASSERT_EQ(v, 0.0);
}

TEST(Host, SharedInputsAreTrimmedOnceAfterTheirLastUser) {
  // 300/256 leaves a remainder in the input FIFOs every switch: trimming twice
  // or too early would break the continuity.
  Rig rig(ManualCard(4, 300), 2, 256);
  ASSERT_TRUE(rig.configured());
  // Both channels of instance 0 read input 0, and instance 1 reads inputs 0 and 1. Output o maps
  // to instance o / 2, channel o % 2, so outputs 0 to 2 carry input 0 and output 3 carries input
  // 1.
  ASSERT_EQ(ChangeInput(rig.host, 0, 0, 0), 0);
  ASSERT_EQ(ChangeInput(rig.host, 0, 1, 0), 0);
  ASSERT_EQ(ChangeInput(rig.host, 1, 0, 0), 0);
  ASSERT_EQ(ChangeInput(rig.host, 1, 1, 1), 0);
  for (int o = 0; o < 4; ++o) ASSERT_EQ(ChangeOutput(rig.host, o, o / 2, o % 2), 0);
  ASSERT_EQ(StartDriver(rig.host, 256), 0);
  auto out = Play(rig, 30);
  ExpectDelayed(out[0], 0, 256);
  ExpectDelayed(out[1], 0, 256);
  ExpectDelayed(out[2], 0, 256);
  ExpectDelayed(out[3], 1, 256);
  // The fake sets overlapped when two ProcessAudio_Planar calls on one instance run at the same
  // time.
  for (auto& f : rig.instances) EXPECT_FALSE(f->overlapped);
}

TEST(Host, InstanceWithoutInputsIsNotProcessedAndItsOutputsAreSilent) {
  Rig rig(ManualCard(4, 256), 2, 256);
  ASSERT_TRUE(rig.configured());
  // A negative input is stored as given, as the -5 read back below shows.
  ASSERT_EQ(ChangeInput(rig.host, 1, 0, -1), 0);
  ASSERT_EQ(ChangeInput(rig.host, 1, 1, -5), 0);  // any negative input means none
  for (int o = 0; o < 4; ++o) ASSERT_EQ(ChangeOutput(rig.host, o, o / 2, o % 2), 0);
  ASSERT_EQ(StartDriver(rig.host, 256), 0);
  EXPECT_EQ(GetInputRouting(rig.host, 1, 1), -5);
  auto out = Play(rig, 5);
  ExpectDelayed(out[0], 0, 0);
  // Output 2 is instance 1, channel 0. With no input, that output stays silent and the instance is
  // never called.
  for (double v : out[2]) ASSERT_EQ(v, 0.0);
  EXPECT_EQ(rig.instances[1]->chunks.load(), 0);
}

TEST(Host, AddedInstancesTakeTheNextChannelsAsFarAsTheyExist) {
  Rig rig(ManualCard(4, 256), 3, 256);
  ASSERT_TRUE(rig.configured());
  // New instances take consecutive input pairs, so instance 2 gets inputs 4 and 5, which a 4-input
  // card does not have.
  const int want[3][2] = {{0, 1}, {2, 3}, {4, 5}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(GetInputRouting(rig.host, i, j), want[i][j]);
  // Output 3 maps to instance 1, channel 1, by the same consecutive assignment.
  EXPECT_EQ(GetOutputRouting(rig.host, 3), 3);
  // Instance 2 has no existing input: it is never processed.
  ASSERT_EQ(StartDriver(rig.host, 256), 0);
  Play(rig, 3);
  EXPECT_EQ(rig.instances[2]->chunks.load(), 0);
  // Because buffer and chunk are equal, each of the 3 switches processes instance 1 exactly once.
  EXPECT_EQ(rig.instances[1]->chunks.load(), 3);
}

TEST(Host, RoutingArgumentsAreChecked) {
  Rig rig(ManualCard(4, 256), 2, 256);
  ASSERT_TRUE(rig.configured());
  // Braced initialisers run left to right, so every ChangeInput and ChangeOutput call happens
  // once, in order, before any check.
  struct Case {
    int32_t got;
    int32_t want;
  } cases[] = {
      {ChangeInput(rig.host, 0, 0, 4), -998},  {ChangeInput(rig.host, 2, 0, 0), -998},
      {ChangeInput(rig.host, -1, 0, 0), -998}, {ChangeInput(rig.host, 0, 2, 0), -998},
      {ChangeInput(rig.host, 0, 0, 3), 0},     {ChangeOutput(rig.host, 4, 0, 0), -998},
      {ChangeOutput(rig.host, -1, 0, 0), -998}, {ChangeOutput(rig.host, 0, 2, 0), -998},
      {ChangeOutput(rig.host, 0, 0, 2), -998}, {ChangeOutput(rig.host, 0, -1, 0), 0},
      {ChangeOutput(rig.host, 1, 1, 0), 0},
  };
  // -998 marks an out-of-range argument: an input past the card's 4, an instance past the 2 added,
  // a negative index, or a channel past an instance's 2. Instance -1 on an output is accepted and
  // unroutes it.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  UpdateRouting(rig.host);
  EXPECT_EQ(GetInputRouting(rig.host, 0, 0), 3);
  // Output 0 was unrouted with instance -1. A routed output reads as instance times channels plus
  // channel, so instance 1, channel 0 reads 2.
  EXPECT_LT(GetOutputRouting(rig.host, 0), 0);
  EXPECT_EQ(GetOutputRouting(rig.host, 1), 2);  // instance 1, channel 0, two channels each
  // Out-of-range queries answer -1 rather than failing.
  EXPECT_EQ(GetOutputRouting(rig.host, 4), -1);
  EXPECT_EQ(GetInputRouting(rig.host, 2, 0), -1);
  EXPECT_EQ(GetInputRouting(rig.host, 0, 2), -1);
}

// A card sample type, plus a limit on the test values' significant bits so that the trip through
// float stays exact.
struct TypeCase {
  int32_t type;
  int bits;  // significant bits the values use; 0: any float
};

class SampleType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(SampleType, PassesThroughBitExact) {
  const TypeCase c = GetParam();
  Rig rig(ManualCard(2, 64, c.type), 1, 64);
  ASSERT_TRUE(rig.configured());
  ASSERT_EQ(StartDriver(rig.host, 64), 0);
  const int bytes = drivers::TypeBytes(c.type);
  // Seeded with the type, so each case draws the same values on every run.
  std::mt19937 rng(c.type);
  for (int s = 0; s < 4; ++s) {
    std::vector<uint8_t> sent[2];
    for (int ch = 0; ch < 2; ++ch) {
      rig.FillInput(ch, [&](int) {
        if (c.bits == 0) return static_cast<double>(std::uniform_real_distribution<float>(-1, 1)(rng));
        // k is uniform in [-2^(bits-1), 2^(bits-1)) and is scaled into [-1, 1); with bits 16, k =
        // -32768 gives -1.0. The 32-bit integer types use at most 24 bits because the samples pass
        // through 32-bit float.
        const int64_t k = static_cast<int64_t>(rng() % (1u << c.bits)) - (1 << (c.bits - 1));
        return std::ldexp(static_cast<double>(k), -(c.bits - 1));
      });
      // The raw bytes just written are kept, so the check compares card bytes, not decoded values.
      auto* p = static_cast<uint8_t*>(rig.card->Buffer(true, ch, rig.card->NextHalf()));
      sent[ch].assign(p, p + 64 * bytes);
    }
    const int half = rig.Switch();
    for (int ch = 0; ch < 2; ++ch) {
      auto* p = static_cast<uint8_t*>(rig.card->Buffer(false, ch, half));
      // Buffer and chunk are both 64, so there is no delay and this switch's output half must
      // equal the input bytes exactly.
      ASSERT_EQ(std::vector<uint8_t>(p, p + 64 * bytes), sent[ch]) << "switch " << s << " channel " << ch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, SampleType,
    ::testing::Values(TypeCase{ASIOSTInt16LSB, 16}, TypeCase{ASIOSTInt16MSB, 16}, TypeCase{ASIOSTInt24LSB, 24},
                      TypeCase{ASIOSTInt24MSB, 24}, TypeCase{ASIOSTInt32LSB, 24}, TypeCase{ASIOSTInt32MSB, 24},
                      TypeCase{ASIOSTInt32LSB16, 16}, TypeCase{ASIOSTInt32LSB24, 24},
                      TypeCase{ASIOSTInt32MSB20, 20}, TypeCase{ASIOSTFloat32LSB, 0},
                      TypeCase{ASIOSTFloat32MSB, 0}),
    [](const auto& info) { return "type" + std::to_string(info.param.type); });

TEST(Host, FormatCodesFollowTheSampleType) {
  // Big-endian types take even codes and little-endian types odd ones. Padded 32-bit types share
  // the code of plain 32-bit, while 64-bit floats and an unlisted value get 0.
  const std::pair<int32_t, int32_t> table[] = {
      {ASIOSTInt16MSB, 2}, {ASIOSTInt24MSB, 4}, {ASIOSTInt32MSB, 6},   {ASIOSTInt32MSB16, 6}, {ASIOSTInt32MSB24, 6},
      {ASIOSTFloat32MSB, 8}, {ASIOSTInt16LSB, 1}, {ASIOSTInt24LSB, 3}, {ASIOSTInt32LSB, 5},  {ASIOSTInt32LSB18, 5},
      {ASIOSTFloat32LSB, 7}, {ASIOSTFloat64LSB, 0}, {ASIOSTFloat64MSB, 0}, {32, 0}};
  for (auto [type, code] : table) EXPECT_EQ(asio::host::FormatCode(type), code) << type;
}

TEST(Host, InputsOf32AndOutputsOf24BitsBothWork) {
  auto s = ManualCard(2, 128, ASIOSTInt32LSB);
  // Inputs (code 5) take the fake's direct int32 loop, while 24-bit outputs (code 3) take its
  // generic Encode path.
  s.outputType = ASIOSTInt24LSB;
  Rig rig(s, 1, 128);
  ASSERT_TRUE(rig.configured());
  ASSERT_EQ(StartDriver(rig.host, 128), 0);
  auto out = Play(rig, 4);
  ExpectDelayed(out[0], 0, 0);
}

TEST(Host, FaultsOfTheCardEndTheirStep) {
  {  // 64-bit float inputs cannot be started, and the card is not started
    // In the table above, ASIOSTFloat64LSB maps to format code 0; StartDriver answers -1 for it.
    Rig rig(ManualCard(2, 128, ASIOSTFloat64LSB), 1, 128);
    ASSERT_TRUE(rig.configured());
    EXPECT_EQ(StartDriver(rig.host, 128), -1);
    EXPECT_EQ(rig.card->Pump(1), 0);
  }
  {  // a chunk of no frames is refused before anything starts
    Rig rig(ManualCard(2, 128), 1, 128);
    ASSERT_TRUE(rig.configured());
    EXPECT_EQ(StartDriver(rig.host, 0), ASE_InvalidParameter);
    EXPECT_EQ(rig.card->Pump(1), 0);
  }
  {  // mixed input types
    auto s = ManualCard(2, 128);
    s.faults = drivers::virt::ParseFaults("mixed:in").value;
    Rig rig(s, 1, 128);
    // Configuration fails, so configured() is false and the Rig adds no instances.
    EXPECT_EQ(rig.configureResult, -1);
  }
  {  // a refused rate answers the card's code
    auto s = ManualCard(2, 128);
    s.rates = {44100};
    Rig rig(s, 1, 128);
    // The Rig configures at 48000, but this card lists only 44100.
    EXPECT_EQ(rig.configureResult, ASE_NoClock);
  }
  {  // a failing init is kept for GetError
    auto s = ManualCard(2, 128);
    s.faults = drivers::virt::ParseFaults("init:-999").value;
    Rig rig(s, 1, 128);
    EXPECT_EQ(GetError(rig.host), -999);
  }
  {  // a failing start
    auto s = ManualCard(2, 128);
    s.faults = drivers::virt::ParseFaults("start:-997").value;
    Rig rig(s, 1, 128);
    ASSERT_TRUE(rig.configured());
    EXPECT_EQ(StartDriver(rig.host, 128), -997);
    EXPECT_EQ(GetError(rig.host), -997);
  }
}

TEST(Host, StatisticsStartAfterTheWarmUp) {
  Rig rig(ManualCard(2, 256), 1, 256);
  ASSERT_TRUE(rig.configured());
  ASSERT_EQ(StartDriver(rig.host, 256), 0);
  // The timing tests show the order of the six values: min, max, mean, deviation, buffer period in
  // ms, and sample count times period.
  double s[6];
  rig.card->Pump(10);
  GetComputeStats_ms(rig.host, s);
  // The first 10 switches are warm-up and leave every figure at zero.
  for (double v : s) EXPECT_EQ(v, 0.0);
  GetSwitchStats_ms(rig.host, s);
  for (double v : s) EXPECT_EQ(v, 0.0);
  rig.card->Pump(1);
  GetComputeStats_ms(rig.host, s);
  EXPECT_GT(s[1], 0.0);
  // The period of a 256-frame buffer at 48 kHz is 256 * 1000 / 48000 = 5.333 ms.
  EXPECT_DOUBLE_EQ(s[4], 256 * 1000.0 / 48000);
  EXPECT_DOUBLE_EQ(s[5], 256 * 1000.0 / 48000);  // one measured switch
  GetSwitchStats_ms(rig.host, s);
  EXPECT_EQ(s[5], 0.0);  // the first interval is measured at the 12th switch
  rig.card->Pump(1);
  GetSwitchStats_ms(rig.host, s);
  // With one interval measured, the total equals one period.
  EXPECT_DOUBLE_EQ(s[5], 256 * 1000.0 / 48000);
}

struct Messages {
  // Static because the handler is a plain function pointer. It is cleared before the rig starts
  // and compared after the rig is gone.
  static inline std::vector<std::pair<uintptr_t, int32_t>> got;
  static void Record(uintptr_t token, int32_t message) { got.emplace_back(token, message); }
};

TEST(Host, DriverMessagesReachTheApplication) {
  SetDriverMessageHandler(Messages::Record);
  Messages::got.clear();
  auto s = ManualCard(2, 256);
  // Events at 0, 0.01 and 0.02 s all fall within the 4 pumped switches, which span 4 × 5.333 =
  // 21.3 ms. The rate of 48000 matches the configured rate and adds no message.
  s.faults = drivers::virt::ParseFaults("message:overload@0s message:resync@0s rate:48000@0s rate:44100@0.01s "
                                        "message:latency@0.01s message:reset@0.02s")
                 .value;
  {
    Rig rig(s, 1, 256);
    ASSERT_TRUE(rig.configured());
    ASSERT_EQ(StartDriver(rig.host, 256), 0);
    // The rig lives in this scope, so it is freed before the recorded messages are compared.
    rig.card->Pump(4);
  }
  // The same rate is no news; another one is a reset request.
  const std::vector<std::pair<uintptr_t, int32_t>> want{{1, 3}, {1, 1}, {1, 0}, {1, 2}, {1, 0}};
  EXPECT_EQ(Messages::got, want);
  // Cleared so that later tests do not record into Messages.
  SetDriverMessageHandler(nullptr);
}

TEST(Host, RoutingSwapsWhileTheCardRuns) {
  auto s = ManualCard(4, 64);
  // A freewheeling clock and a sine source keep the card running during the routing changes,
  // instead of the manual pumping the other tests use.
  s.clock = Clock::Freewheel;
  s.inputSource = "sine:997";
  Rig rig(s, 2, 256);
  ASSERT_TRUE(rig.configured());
  ASSERT_EQ(StartDriver(rig.host, 256), 0);
  for (int round = 0; round < 200; ++round) {
    // Odd rounds shift every input by 2 modulo 4, so instance 0 alternates between inputs 0,1 and
    // 2,3.
    const int base = round % 2 ? 2 : 0;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) ASSERT_EQ(ChangeInput(rig.host, i, j, (base + i * 2 + j) % 4), 0);
    for (int o = 0; o < 4; ++o) ASSERT_EQ(ChangeOutput(rig.host, o, o / 2, o % 2), 0);
    UpdateRouting(rig.host);
    EXPECT_EQ(GetInputRouting(rig.host, 0, 0), base);
  }
  FreeDriver(rig.host);
  // Cleared so the Rig destructor passes null to FreeDriver, which the null-host test shows is
  // accepted.
  rig.host = nullptr;
  for (auto& f : rig.instances) EXPECT_FALSE(f->overlapped);
}

TEST(Host, NullHostAnswersEveryEntryPoint) {
  // Prefilled with ones, so the check below proves GetComputeStats_ms writes zeros for a null
  // host.
  double s[6] = {1, 1, 1, 1, 1, 1};
  EXPECT_EQ(ConfigureDriver(nullptr, 48000, 2, 2), ASE_NotPresent);
  EXPECT_EQ(StartDriver(nullptr, 256), ASE_NotPresent);
  EXPECT_EQ(ControlPanel(nullptr), ASE_NotPresent);
  EXPECT_EQ(GetError(nullptr), ASE_NotPresent);
  EXPECT_EQ(GetInputName(nullptr, 0), nullptr);
  EXPECT_EQ(GetOutputName(nullptr, 0), nullptr);
  AddInstance(nullptr, nullptr);
  EXPECT_EQ(ChangeInput(nullptr, 0, 0, 0), ASE_NotPresent);
  EXPECT_EQ(ChangeOutput(nullptr, 0, 0, 0), ASE_NotPresent);
  EXPECT_EQ(GetInputRouting(nullptr, 0, 0), -1);
  EXPECT_EQ(GetOutputRouting(nullptr, 0), -1);
  UpdateRouting(nullptr);
  GetComputeStats_ms(nullptr, s);
  for (double v : s) EXPECT_EQ(v, 0.0);
  GetSwitchStats_ms(nullptr, s);
  ResetStats(nullptr);
  EXPECT_EQ(GetChannelIn(nullptr), 0);
  EXPECT_EQ(GetChannelOut(nullptr), 0);
  EXPECT_EQ(GetSize(nullptr), 0);
  EXPECT_EQ(GetInstanceCount(nullptr), 0);
  EXPECT_EQ(GetInstanceChannelIn(nullptr), 0);
  EXPECT_EQ(GetInstanceChannelOut(nullptr), 0);
  FreeDriver(nullptr);
  EXPECT_EQ(LoadDriverObject(nullptr, "x", nullptr, 1, nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace mirlot::test
