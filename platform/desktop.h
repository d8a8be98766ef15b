// Native operations on the desktop window and on the process that the window
// tools (windowstools/) need: showing and placing the window, its icon, its
// size/position/state changes and close requests, starting a program as the
// desktop user, private folders, elevation.
//
// Window operations take the top-level window from platform/webview.h and run
// on the window thread only. Process operations may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace mirlot::platform::desktop {

/// A GtkWindow*, as returned by platform::webview::Window.
using NativeWindow = void*;

void Show(NativeWindow w);      // in its current size and position
void Hide(NativeWindow w);      // Show brings it back where it was
void Maximize(NativeWindow w);  // also shows it
void Restore(NativeWindow w);   // from maximised or minimised; also shows it
/// Asks the window to close as its close button does: the close watcher of
/// Watch may veto it.
void RequestClose(NativeWindow w);
/// Shows the window above the others and gives it the focus.
void Present(NativeWindow w);

/// Sets the window's icon (every size) from a PNG image. Fails with the image
/// loader's text when the bytes are not a readable image.
Error SetIconPng(NativeWindow w, const std::vector<std::uint8_t>& png);

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
/// The window's outer rectangle (frame included) in screen pixels.
Rect Frame(NativeWindow w);
bool IsMaximized(NativeWindow w);
/// Moves (when `move`) and sizes (when `resize`) the window, frame included,
/// and raises it to the top of the stacking order. A size asked for before the
/// window manager has framed the window (just after it was shown) is asked
/// for again once the frame is known. Fails when `w` is not a window.
Error Place(NativeWindow w, bool move, int x, int y, bool resize, int width, int height);

/// What the window reports, on the window thread. Each member may be empty.
/// Changes are reported once a burst of them is over (a maximise moves,
/// sizes and changes state), only of a shown window that the window manager
/// has framed, and only what differs from the last report (the first report
/// gives both size and position).
struct Watcher {
  /// The size or the maximised state changed (frame included).
  std::function<void(int width, int height, bool maximized)> sized;
  /// The top-left corner moved (frame included).
  std::function<void(int x, int y, bool maximized)> moved;
  /// The user or RequestClose asked to close; return true to keep the window
  /// open. Without this, or when it returns false, the window closes and the
  /// main loop of platform/webview.h ends.
  std::function<bool()> closing;
};
/// Starts reporting the window's changes to `watcher` (replacing an earlier
/// one). Fails when `w` is not a window.
Error Watch(NativeWindow w, Watcher watcher);

/// Starts `argv` detached, in a session of its own, as the desktop user: the
/// invoking user (PKEXEC_UID or SUDO_UID) when this process runs elevated,
/// else this process's user. Does not wait; the outcome is returned only for
/// failures to start.
Error ExecuteAsUser(const std::vector<std::string>& argv);

/// Makes `path` (created with missing parents when absent) a folder that only
/// its owner, the current user, may use: the owner gets the owner bits of
/// `mode` (0700: everything), group and others nothing. Fails with the
/// system's text, also when the folder belongs to another user.
Error CreatePrivateFolder(const std::string& path, unsigned mode);

/// True when the process runs with an effective user id of 0.
bool IsElevated();

}  // namespace mirlot::platform::desktop
