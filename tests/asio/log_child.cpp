// A child process for the log-line tests: sets up logging at VERB5 and runs
// one host lifecycle per case, so the test can read the real error stream.
//   asio_log_child   (MIRLOT_MACHINE_REGISTRY names an empty machine hive)
#include "asio/host/api.h"
#include "log/log.h"
#include "tests/asio/rig.h"

using namespace mirlot;

int main() {
  logging::SetupLogging("TORVIN.QZ.asio", static_cast<int>(logging::Severity::Verb5));
  FreeDriver(LoadDriver("Nope", nullptr, 1, nullptr, nullptr, nullptr));
  {
    auto s = test::ManualCard(2, 256);
    s.faults = drivers::virt::ParseFaults("init:-999").value;
    test::Rig rig(s, 0, 256);
  }
  {
    auto s = test::ManualCard(2, 256);
    s.rates = {44100};
    test::Rig rig(s, 0, 256);
  }
  {
    test::Rig rig(test::ManualCard(2, 256, ASIOSTFloat64LSB), 1, 256);
    StartDriver(rig.host, 256);
  }
  {
    auto s = test::ManualCard(2, 256);
    s.faults = drivers::virt::ParseFaults("rate:44100@0s").value;
    test::Rig rig(s, 1, 256);
    StartDriver(rig.host, 256);
    rig.card->Pump(1);
  }
  return 0;
}
