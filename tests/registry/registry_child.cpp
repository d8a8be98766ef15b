// Child process for the store's reliability tests.
//   registry_child kill SEED COUNT      writes COUNT values, killed by SIGKILL at a random moment
//   registry_child verify               checks every value the kill mode may have written
//   registry_child writer SECONDS NAME  writes HKCU\NAME\... for SECONDS, prints the count
//   registry_child open                 opens HKCU and HKLM (for the damaged-store test)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "common/format.h"
#include "log/log.h"
#include "platform/registry.h"

namespace reg = mirlot::platform::registry;
using mirlot::Format;

namespace {

// The content write `i` gives its value: long enough to span pages, checkable alone.
std::string Content(long i) {
  std::string s = Format("%d:", i);
  while (s.size() < 3000) s += Format("<%d>", i * 7919 % 100003);
  return s;
}

std::string KeyFor(long i) { return Format("SOFTWARE\\kill\\k%d\\sub%d", i % 7, i % 3); }
std::string NameFor(long i) { return Format("v%d", i % 200); }

int Kill(unsigned seed, long count) {
  std::mt19937 rng(seed);
  // Somewhere inside the run: a write pair takes well over 0.2 ms.
  const int delay_ms = std::uniform_int_distribution<int>(10, static_cast<int>(count / 5))(rng);
  std::thread([delay_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::raise(SIGKILL);
  }).detach();
  const long start = std::uniform_int_distribution<long>(0, 1000000)(rng);
  for (long i = start; i < start + count; ++i) {
    auto key = reg::CreateKey(reg::Hive::CurrentUser, KeyFor(i), reg::kKeyAll);
    if (!key) return std::fprintf(stderr, "create: %s\n", key.error.Text().c_str()), 2;
    if (auto e = key.value.key.SetString(NameFor(i), Content(i))) return std::fprintf(stderr, "set: %s\n", e.Text().c_str()), 2;
    if (auto e = key.value.key.SetStrings("multi", {Content(i), Content(i + 1)})) return 2;
  }
  std::raise(SIGKILL);
  return 0;
}

// Every value present must be one whole write: its number prefix regenerates it exactly.
int Verify() {
  long checked = 0;
  for (long k = 0; k < 7; ++k) {
    for (long s = 0; s < 3; ++s) {
      auto key = reg::OpenKey(reg::Hive::CurrentUser, Format("SOFTWARE\\kill\\k%d\\sub%d", k, s), reg::kKeyRead);
      if (!key) {
        if (reg::IsNotFound(key.error)) continue;
        return std::printf("open: %s\n", key.error.Text().c_str()), 1;
      }
      auto names = key.value.ValueNames();
      if (!names) return std::printf("names: %s\n", names.error.Text().c_str()), 1;
      for (const auto& n : names.value) {
        if (n == "multi") {
          auto m = key.value.GetStrings(n);
          if (!m || m.value.size() != 2) return std::printf("torn multi\n"), 1;
          const long i = std::atol(m.value[0].c_str());
          if (m.value[0] != Content(i) || m.value[1] != Content(i + 1)) return std::printf("torn multi %ld\n", i), 1;
        } else {
          auto v = key.value.GetString(n);
          if (!v) return std::printf("get: %s\n", v.error.Text().c_str()), 1;
          const long i = std::atol(v.value.c_str());
          if (v.value != Content(i) || NameFor(i) != n) return std::printf("torn value %s\n", n.c_str()), 1;
        }
        ++checked;
      }
    }
  }
  std::printf("%ld\n", checked);
  return 0;
}

int Writer(double seconds, const std::string& name) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long i = 0;
  for (; std::chrono::steady_clock::now() < end; ++i) {
    auto key = reg::CreateKey(reg::Hive::CurrentUser, Format("SOFTWARE\\%s\\%d", name, i / 100), reg::kKeyAll);
    if (!key) return std::fprintf(stderr, "create: %s\n", key.error.Text().c_str()), 1;
    if (auto e = key.value.key.SetQword(Format("n%d", i), i)) return std::fprintf(stderr, "set: %s\n", e.Text().c_str()), 1;
  }
  std::printf("%ld\n", i);
  return 0;
}

int OpenBoth() {
  auto user = reg::CreateKey(reg::Hive::CurrentUser, "SOFTWARE\\check", reg::kKeyAll);
  if (!user) return std::printf("user: %s\n", user.error.Text().c_str()), 1;
  if (auto e = user.value.key.SetDword("x", 1)) return std::printf("user set: %s\n", e.Text().c_str()), 1;
  auto machine = reg::CreateKey(reg::Hive::LocalMachine, "software\\check", reg::kKeyAll);
  if (!machine) return std::printf("machine: %s\n", machine.error.Text().c_str()), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  mirlot::logging::SetupLogging("registry_child", 4);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "kill" && argc == 4) return Kill(std::strtoul(argv[2], nullptr, 10), std::atol(argv[3]));
  if (mode == "verify") return Verify();
  if (mode == "writer" && argc == 4) return Writer(std::atof(argv[2]), argv[3]);
  if (mode == "open") return OpenBoth();
  std::fprintf(stderr, "usage: registry_child kill SEED COUNT | verify | writer SECONDS NAME | open\n");
  return 2;
}
