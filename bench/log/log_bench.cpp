// A filtered record must cost no formatting: compare a filtered Level call
// with arguments that would be expensive to format against an empty call
// (the baseline), and against the queued writer's enqueue.
#include <benchmark/benchmark.h>

#include <string>

#include "log/log.h"
#include "log/queue.h"

using namespace mirlot::logging;

namespace {

const std::string kPath(200, 'x');

void Baseline(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kPath.data());
    benchmark::ClobberMemory();
  }
}

void FilteredRecord(benchmark::State& state) {
  SetupLogging("bench", LevelForVerbosity(0));
  for (auto _ : state) {
    Level(Severity::Verb3, "Search DLL in %s (%d, %v, %q)", kPath, 42, 3.5, kPath);
    benchmark::ClobberMemory();
  }
}

void FormattedMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto s = mirlot::Format("Search DLL in %s (%d, %v, %q)", kPath, 42, 3.5, kPath);
    benchmark::DoNotOptimize(s);
  }
}

void FilteredEnqueue(benchmark::State& state) {
  SetupLogging("bench", LevelForVerbosity(0));
  for (auto _ : state) {
    // Filtered at the default level: measures the level test of the queue.
    benchmark::DoNotOptimize(Enqueue(static_cast<int>(Severity::Verb3), "driver message"));
  }
}

}  // namespace

BENCHMARK(Baseline);
BENCHMARK(FilteredRecord);
BENCHMARK(FormattedMessage);
BENCHMARK(FilteredEnqueue);
BENCHMARK_MAIN();
