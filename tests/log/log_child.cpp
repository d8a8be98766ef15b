// A child process for the logging tests: sets up logging and writes what its
// arguments ask for, so the test can read the real standard error stream.
//   log_child LEVEL lines             INFO, VERB, VERB3, DEBUG and severity 11 records
//   log_child LEVEL threads N LINES   N threads writing LINES long lines each
//   log_child LEVEL library           host_log before and after registering a logger
//   log_child LEVEL fatal             Fatal, then a line that must never appear
//   log_child LEVEL queue             a burst into the queued writer
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/queue.h"

using namespace mirlot::logging;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  SetupLogging("TORVIN.QZ.asio", std::atoi(argv[1]));
  const std::string mode = argv[2];
  if (mode == "lines") {
    Level(Severity::Info, "info %d %s", 1, "one");
    Level(Severity::Verb, "verb %v", true);
    Level(Severity::Verb3, "Search DLL in %s", "/opt/x");
    Level(Severity::Debug, "debug is never written");
    Write(11, "beyond the scale");
    Write(0, "severity none");
    Level(Severity::Warn, "bad utf8 \xff\xfe end");
  } else if (mode == "threads") {
    const int n = std::atoi(argv[3]), lines = std::atoi(argv[4]);
    std::vector<std::thread> ts;
    for (int t = 0; t < n; ++t)
      ts.emplace_back([t, lines] {
        const std::string pad(300, static_cast<char>('a' + t));
        for (int i = 0; i < lines; ++i) Level(Severity::Info, "T%d L%d %s", t, i, pad);
      });
    for (auto& t : ts) t.join();
  } else if (mode == "library") {
    host_log(4, "dropped before registration");
    AppLibraryLogger logger(GetSeverity());
    RegisterLibraryLogger(&logger);
    host_log(4, "library says hello");
    host_log(7, "library verb3");
    host_log(11, "library beyond the scale");
    RegisterLibraryLogger(nullptr);
    host_log(4, "dropped after unregistering");
  } else if (mode == "fatal") {
    Fatal("Failed to load %s: %v", "mirlot.torvin.qz", "can not load dynamic library");
  } else if (mode == "queue") {
    int accepted = 0;
    for (int i = 0; i < 5000; ++i) accepted += Enqueue(4, "queued " + std::to_string(i)) ? 1 : 0;
    Level(Severity::Info, "accepted %d dropped %d", accepted, QueueDropCount());
    return 0;  // the exit handler drains what is left
  }
  Level(Severity::Info, "end");
  return 0;
}
