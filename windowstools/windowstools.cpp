/*
 * Carries out the window and process operations by calling platform::desktop, writing failures to
 * standard error or to the log. HandleWindowSizePos installs three watchers: Sized, Moved and
 * Closing. They filter what the window reports and pass it to callbacks kept in the single
 * file-level Procedure, which is why only one window per process can be followed. Sized keeps the
 * last reported maximised state, and Moved reads it to drop moves while the window is maximised.
 * Closing reads minimize_on_close_flag to decide whether a close becomes a hide.
 */
#include "windowstools/windowstools.h"

#include <atomic>
#include <cstddef>
#include <cstdio>

#include "log/log.h"

namespace mirlot::windowstools {

extern const unsigned char kIconPng[];
extern const std::size_t kIconPngSize;

namespace desktop = platform::desktop;

namespace {

// What the window reports goes through these, on the window thread.
struct Procedure {
  // Starts false, so the first maximised report fires the maximise callback.
  bool maximized = false;  // as last reported
  SizeCallback size;
  PositionCallback position;
  MaximizeCallback maximize;
  std::function<void()> minimize_on_close;
};
Procedure procedure;
std::atomic<int> minimize_on_close_flag{0};

void onWndSize(int width, int height) {
  if (procedure.size && width > 0 && height > 0) procedure.size(width, height);
}

void onWndPosition(int x, int y) {
  if (procedure.position && x > 0 && y > 0) procedure.position(x, y);
}

void onWndMaximize(int state) {
  if (procedure.maximize) procedure.maximize(state);
}

void onMinimizeOnClose() {
  if (procedure.minimize_on_close) procedure.minimize_on_close();
}

// Traced: (800,600,false) reports size 800x600; (1920,1080,true) reports state 1; a second
// maximised change reports nothing; (800,600,false) then reports state 0 but no size.
void Sized(int width, int height, bool maximized) {
  if (maximized) {
    if (!procedure.maximized) {
      procedure.maximized = true;
      onWndMaximize(1);
    }
  } else if (procedure.maximized) {
    procedure.maximized = false;
    onWndMaximize(0);
  } else {
    onWndSize(width, height);
  }
}

void Moved(int x, int y, bool) {
  if (!procedure.maximized) onWndPosition(x, y);
}

// Returning true keeps the window open. Any flag value other than 1 lets the close go ahead.
bool Closing() {
  if (minimize_on_close_flag != 1) return false;
  onMinimizeOnClose();
  return true;
}

}  // namespace

void ShowWindow(Window w) { desktop::Show(w); }
void HideWindow(Window w) { desktop::Hide(w); }
void MaximizeWindow(Window w) { desktop::Maximize(w); }
void RestoreWindow(Window w) { desktop::Restore(w); }
void CloseWindow(Window w) { desktop::RequestClose(w); }
void SetForegroundWindow(Window w) { desktop::Present(w); }

void SetWindowIcon(Window w) {
  if (Error e = desktop::SetIconPng(w, {kIconPng, kIconPng + kIconPngSize}))
    std::fprintf(stderr, "SetWindowIcon Error: %s\n", e.Text().c_str());
}

void SetWindowPosSize(Window w, int x, int y, int width, int height) {
  // A negative coordinate clears the matching "change" flag: x=-1, y=10 keeps the position but
  // still applies the size.
  if (Error e = desktop::Place(w, x >= 0 && y >= 0, x, y, width >= 0 && height >= 0, width, height))
    std::fprintf(stderr, "set_window_pos Error: %s\n", e.Text().c_str());
}

void HandleWindowSizePos(Window w, SizeCallback size, PositionCallback position, MaximizeCallback maximize) {
  procedure.size = std::move(size);
  procedure.position = std::move(position);
  procedure.maximize = std::move(maximize);
  if (Error e = desktop::Watch(w, {Sized, Moved, Closing}))
    std::fprintf(stderr, "HandleWindowSizePos Error: %s\n", e.Text().c_str());
}

void set_minimize_on_close(int flag) { minimize_on_close_flag = flag; }

void SetMinimizeOnCloseCallback(std::function<void()> callback) {
  procedure.minimize_on_close = std::move(callback);
}

void Execute(const std::vector<std::string>& argv) {
  // One argument with a zero character cancels the whole start, with no log line.
  for (const std::string& a : argv)
    if (a.find('\0') != std::string::npos) return;
  // Nobody is told, as on the desktop, but a restart that never comes must
  // leave a trace.
  if (Error e = desktop::ExecuteAsUser(argv))
    logging::Level(logging::Severity::Error, "Execute %q: %s", argv.empty() ? "" : argv[0], e.Text());
}

Error Add_DACL_CurrentUser(const std::string& path, std::uint32_t mask) {
  // Only owner bits are set: GENERIC_READ gives 0500, GENERIC_WRITE adds 0200, GENERIC_ALL alone
  // gives 0700.
  unsigned mode = 0;
  if (mask & (GENERIC_READ | GENERIC_ALL)) mode |= 0500;
  if (mask & (GENERIC_WRITE | GENERIC_ALL)) mode |= 0200;
  return desktop::CreatePrivateFolder(path, mode);
}

}  // namespace mirlot::windowstools
