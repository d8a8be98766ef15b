/*
 * Runs the device lifecycle on one thread. It first waits for quit or for the page to be ready,
 * then starts the device and waits for events in turn, stopping and restarting the device after a
 * reset. Theme, reset and routing notifications wake the wait through watchers that close a fresh
 * Rendezvous each round; ThemeEvent keeps only the latest theme plus a pending flag. Changes go to
 * the window, and to web clients whenever the server is running.
 */
#include "app/supervisor.h"

#include <chrono>
#include <memory>

#include "log/log.h"

namespace mirlot::app {

using logging::Level;
using logging::Severity;

void ThemeEvent::Post(std::string theme) {
  std::function<void()> watcher;
  {
    std::lock_guard lock(mu_);
    // After Close, posts are dropped, so no theme follows the close.
    if (closed_) return;
    theme_ = std::move(theme);
    pending_ = true;
    watcher = watcher_;
  }
  // The watcher is called outside the lock, so a watcher that reads the event does not deadlock on
  // mu_.
  if (watcher) watcher();
}

void ThemeEvent::Close() {
  std::function<void()> watcher;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Close leaves no theme but marks the event pending, so the loop wakes once more and its Take
    // yields nullopt.
    theme_.reset();
    pending_ = true;
    watcher = watcher_;
  }
  if (watcher) watcher();
}

std::optional<std::string> ThemeEvent::Take() {
  std::lock_guard lock(mu_);
  pending_ = false;
  // The theme is handed out once; a second Take gives nullopt.
  return std::exchange(theme_, std::nullopt);
}

bool ThemeEvent::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void ThemeEvent::Watch(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  watcher_ = std::move(fn);
}

void Supervisor::Run() {
  Rendezvous* first[] = {in_.quit, in_.pageReady};
  // Index 0 is quit: quitting before the page is ready skips the device entirely, yet done is
  // still counted down.
  if (Rendezvous::WaitAny(first) != 0) {
    // The ASIO driver is loaded, started and stopped from this one thread.
    while (StartDevice() && WaitEvents() == Next::Restart) in_.manager->Stop();
    in_.manager->Stop();
  }
  if (in_.done) in_.done->count_down();
}

void Supervisor::Push(const char* cmd, const devices::Json& data) {
  if (in_.server->IsRunning()) in_.server->SendCommand(cmd, data);
}

bool Supervisor::StartDevice() {
  for (;;) {
    Error e = in_.manager->Start(in_.DeviceUse);
    if (e.Ok()) break;
    in_.device->Stop();
    // The same error is reported only once in a row; previousError_ is cleared after a successful
    // start.
    if (e.Text() != previousError_) {
      Level(Severity::Error, "%s", e.Text());
      std::string html;
      // Newlines become <br> for the window's HTML, so "a\nb" becomes "a<br>b".
      for (char c : e.Text()) html += c == '\n' ? std::string("<br>") : std::string(1, c);
      in_.window->ErrorStartDevice(html);
      previousError_ = e.Text();
    }
    Rendezvous* events[] = {in_.quit, &in_.manager->GetResetDriver(), in_.restartWebServer, in_.updateParam};
    // The one-second timeout retries the start at least once a second; only quit gives up.
    switch (Rendezvous::WaitAny(events, std::chrono::seconds(1))) {
      case 0: return false;
      case 2: in_.server->StartServerWeb(in_.manager->GetParameters()); break;
      case 3:
        in_.window->ReloadParameters();
        Push("ReloadParameters");
        break;
      default: break;  // a second passed, or a reset request: try again now
    }
  }
  // The device is marked started first; the window and web clients then reload the device and the
  // parameters, and the web server restarts with the new parameters.
  in_.device->Start();
  const devices::Device started = in_.manager->GetCurrentDevice();
  logging::Verbose("Device %q started with %d instance(s)", started.name, started.usedinst);
  in_.window->ReloadDevice();
  Push("ReloadDevice");
  in_.window->ReloadParameters();
  Push("ReloadParameters");
  in_.server->StartServerWeb(in_.manager->GetParameters());
  previousError_.clear();
  return true;
}

void Supervisor::AnnounceReset() {
  Level(Severity::Warn, "ASIO reset request");
  in_.device->Stop();
  in_.window->AsioReset();
  Push("AsioReset");
  in_.server->StopServerWeb();
}

Supervisor::Next Supervisor::WaitEvents() {
  for (;;) {
    // Events that cannot block their sender wake the wait by closing `wake`;
    // a fresh one per round, so a stale watcher closes nothing anyone waits on.
    auto wake = std::make_shared<Rendezvous>();
    auto signal = [wake] { wake->Close(); };
    auto reset = in_.manager->GetReset();
    auto routing = in_.manager->GetUpdateRouting();
    if (reset) reset->Watch(signal);
    if (routing) routing->Watch(signal);
    in_.theme->Watch(signal);

    // A closed reset event is handled before anything else: the autorun entry is deleted and
    // AutoRun is cleared in the parameters before the restart.
    if (reset && reset->IsClosed()) {
      in_.info->DeleteAutorun();
      devices::DeviceParameters p = in_.manager->GetParameters();
      p.AutoRun = false;
      in_.manager->SetParameters(p);
      AnnounceReset();
      return Next::Restart;
    }
    // Each handled notification loops back to register the watchers again and recheck, so
    // notifications waiting together are handled one per round.
    if (routing && routing->TryTake()) {
      in_.window->UpdateRouting();
      continue;
    }
    if (in_.theme->Pending()) {
      if (auto theme = in_.theme->Take()) Push("UpdateTheme", *theme);
      continue;
    }

    Rendezvous* events[] = {in_.quit, &in_.manager->GetResetDriver(), in_.restartWebServer, in_.updateParam,
                            wake.get()};
    switch (Rendezvous::WaitAny(events)) {
      // Quit tears down like a reset, then returns Quit; Run still calls Stop afterwards.
      case 0:
        in_.device->Stop();
        in_.window->AsioReset();
        Push("AsioReset");
        in_.server->StopServerWeb();
        return Next::Quit;
      case 1:
        AnnounceReset();
        return Next::Restart;
      case 2: in_.server->StartServerWeb(in_.manager->GetParameters()); break;
      case 3:
        in_.window->ReloadParameters();
        Push("ReloadParameters");
        break;
      default: break;  // woken: the checks above find what came
    }
  }
}

}  // namespace mirlot::app
