/*
 * Implements TerminationWatch with GLib Unix signal sources on the default main context. The
 * constructor adds one source each for SIGINT and SIGTERM. Each source calls a static trampoline
 * that casts its user data back to the watch and runs the stored function. The destructor removes
 * both sources.
 */
#include "platform/signals.h"

#include <glib-unix.h>
#include <signal.h>

namespace mirlot::platform::signals {
namespace {

class GlibWatch final : public TerminationWatch {
 public:
  explicit GlibWatch(std::function<void(int)> fn) : fn_(std::move(fn)) {
    // `this` is the sources' user data, so the watch must outlive them; the destructor removing
    // them keeps that true.
    sources_[0] = g_unix_signal_add(SIGINT, &GlibWatch::OnInt, this);
    sources_[1] = g_unix_signal_add(SIGTERM, &GlibWatch::OnTerm, this);
  }
  ~GlibWatch() override {
    for (guint id : sources_) g_source_remove(id);
  }

 private:
  static gboolean OnInt(gpointer self) { return static_cast<GlibWatch*>(self)->Fire(SIGINT); }
  static gboolean OnTerm(gpointer self) { return static_cast<GlibWatch*>(self)->Fire(SIGTERM); }
  gboolean Fire(int signo) {
    fn_(signo);
    // Keeping the source means a second Ctrl+C still reaches the callback.
    return G_SOURCE_CONTINUE;
  }

  std::function<void(int)> fn_;
  guint sources_[2] = {};
};

}  // namespace

std::unique_ptr<TerminationWatch> TerminationWatch::Create(std::function<void(int)> on_signal) {
  return std::make_unique<GlibWatch>(std::move(on_signal));
}

}  // namespace mirlot::platform::signals
