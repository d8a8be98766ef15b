// The browser window: one GTK top-level window holding one WebKit view.
// A thin layer, so that the browser wrapper (webview/) never sees GTK types.
//
// Threads: the thread that creates the first window becomes the window thread
// (GTK is initialised on it). Every operation here must run on that thread,
// except Dispatch, which may be called from any thread at any time, even with
// a handle that was already destroyed (the call is then dropped).
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace mirlot::platform::webview {

/// A window, by number. 0 is never a window. Numbers are not reused, so a
/// stale handle reaches nothing.
using Handle = std::uint64_t;

/// The top-level native window (a GtkWindow*), for platform/desktop.h.
using NativeWindow = void*;

/// Size hints of SetSize.
enum class Hint : int { None = 0, Min = 1, Max = 2, Fixed = 3 };

/// Runs `context`'s work on the window thread.
using DispatchFn = void (*)(void* context);

/// One call of a bound function from the page: `seq` identifies the call for
/// Return, `request` is the call's arguments as one JSON array text.
using BindingFn = void (*)(const std::string& seq, const std::string& request, void* context);

struct Options {
  bool debug = false;          // developer tools and the context menu
  NativeWindow parent = nullptr;  // null: a top-level window of its own
  /// Folder of the browser's data (cookies, storage, caches). Empty: the
  /// "WEBVIEW2_DATA_FOLDER" environment value when set and at most 259
  /// UTF-16 units long, else $XDG_CONFIG_HOME joined with the program's file
  /// name.
  std::string data_folder;
};

/// Creates the window, shown, with the view filling it (or, with a parent,
/// puts the view into that window). Initialises GTK on first use; fails with
/// "can not open display" when there is no display.
Result<Handle> Create(const Options& options);

/// Destroys the window and its view. Pending dispatches are dropped; bound
/// calls still unanswered are rejected. A second Destroy does nothing.
void Destroy(Handle h);

/// Runs the window thread's main loop until Terminate, or until the window
/// is closed (a close request not vetoed through platform/desktop.h).
void Run(Handle h);

/// Makes Run return. May be called before Run (Run then returns at once).
void Terminate(Handle h);

/// The top-level window; null for an unknown handle.
NativeWindow Window(Handle h);

void Navigate(Handle h, const std::string& url);
void SetHtml(Handle h, const std::string& html);
void SetTitle(Handle h, const std::string& title);
/// Sizes in device-independent pixels.
void SetSize(Handle h, int width, int height, Hint hint);
/// A script that runs at the start of every page load, before the page's own.
void Init(Handle h, const std::string& js);
/// Runs a script in the current page; its result is discarded.
void Eval(Handle h, const std::string& js);

/// Makes `name` a global function of every page (now and after each load)
/// returning a promise. Each call reaches `fn` on the window thread; it is
/// settled by Return with the same `seq`, at once or later. Binding a name
/// again replaces its function.
void Bind(Handle h, const std::string& name, BindingFn fn, void* context);

/// Settles call `seq`: status 0 resolves its promise with the parsed `result`
/// (a JSON text), any other status rejects it with the parsed `result`.
/// An unknown `seq` (already answered, window gone) is ignored.
void Return(Handle h, const std::string& seq, int status, const std::string& result);

/// Runs fn(context) later on the window thread. Any thread; never blocks on
/// the window thread. Dropped (fn is not called) when the window is destroyed
/// before it runs.
void Dispatch(Handle h, DispatchFn fn, void* context);

}  // namespace mirlot::platform::webview
