// Termination requests from outside (SIGINT, SIGTERM) delivered to the GTK
// main loop, so the program can shut down in order rather than die.
#pragma once

#include <functional>
#include <memory>

namespace mirlot::platform::signals {

/// While alive, SIGINT and SIGTERM no longer end the process: each calls
/// `on_signal` (with the signal number) on the thread that runs the default
/// GLib main loop (the window thread). Create it on the window thread before
/// any other thread starts; destroy it on the same thread.
class TerminationWatch {
 public:
  static std::unique_ptr<TerminationWatch> Create(std::function<void(int)> on_signal);
  virtual ~TerminationWatch() = default;
};

}  // namespace mirlot::platform::signals
