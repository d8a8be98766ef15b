// Operations on the desktop window and on the process: showing, hiding,
// maximising and placing the window, its icon, following its size, position
// and maximised state, turning the close button into "hide" while the tray
// icon is there, starting a program as the desktop user, private folders.
//
// Window operations take the native window of webview::WebView::Window() and
// run on the window thread only; the callbacks they install run there too.
// Execute and Add_DACL_CurrentUser may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/desktop.h"

namespace mirlot::windowstools {

using Window = platform::desktop::NativeWindow;

void ShowWindow(Window w);      // in its current size and position
void HideWindow(Window w);
void MaximizeWindow(Window w);  // shows it maximised
void RestoreWindow(Window w);   // from maximised or minimised
/// Asks the window to close as its close button does: while minimize-on-close
/// is on the window is only hidden (through the minimize-on-close callback).
void CloseWindow(Window w);
void SetForegroundWindow(Window w);

/// Gives the window the program's icon (built into the program).
void SetWindowIcon(Window w);

/// Moves and sizes the window in one step, frame included, and raises it to
/// the top. A negative x or y leaves the position, a negative width or height
/// the size unchanged. A failure is written to standard error as
/// "set_window_pos Error:" and the reason.
void SetWindowPosSize(Window w, int x, int y, int width, int height);

using SizeCallback = std::function<void(int width, int height)>;
using PositionCallback = std::function<void(int x, int y)>;
using MaximizeCallback = std::function<void(int state)>;  // 1 maximised, 0 not

/// Stores the three callbacks (each may be empty) and follows the window:
/// - a size change while not maximised reports its size, frame included,
///   when width and height are both > 0;
/// - becoming maximised reports state 1 once, however many size changes
///   follow while maximised; leaving it reports state 0 and no size (the
///   next change reports a size again);
/// - a move while not maximised reports the position when x and y are both
///   > 0 (a window at or past the screen's left or top edge is not reported);
/// - a close request while minimize-on-close is on calls the minimize-on-close
///   callback and keeps the window open; otherwise the window closes and the
///   window's message loop ends.
/// A failure to follow the window is written to standard error as
/// "HandleWindowSizePos Error:" and the reason; the callbacks are stored in
/// any case. One window per process.
void HandleWindowSizePos(Window w, SizeCallback size, PositionCallback position, MaximizeCallback maximize);

/// Minimize-on-close: 1 on, 0 off (initially off).
void set_minimize_on_close(int flag);
/// What a close request does while minimize-on-close is on (usually: hide the
/// window). Window thread.
void SetMinimizeOnCloseCallback(std::function<void()> callback);

/// Starts `argv` (argv[0] a path or a name looked up in PATH) detached, as the
/// desktop user rather than with this process's elevation, in a session of
/// its own, and does not wait. Its outcome is not returned (a program that
/// cannot be started leaves an ERROR line in the log); an argument holding a
/// zero character starts nothing.
void Execute(const std::vector<std::string>& argv);

/// Access masks of Add_DACL_CurrentUser.
inline constexpr std::uint32_t GENERIC_READ = 0x80000000u;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000u;

/// Gives the folder `path` to the current user alone, creating it when
/// missing: the owner gets what `mask` grants (read: list and enter, write:
/// create and delete; GENERIC_READ | GENERIC_WRITE gives mode 0700), nobody
/// else anything. Its contents inherit the protection of the folder.
/// Fails with the system's text.
Error Add_DACL_CurrentUser(const std::string& path, std::uint32_t mask);

}  // namespace mirlot::windowstools
