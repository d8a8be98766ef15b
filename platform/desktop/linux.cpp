#include "platform/desktop.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

extern char** environ;

namespace mirlot::platform::desktop {
namespace {

// The window manager announces the size of the frame it puts around a window
// in _NET_FRAME_EXTENTS (left, right, top, bottom). Without a window manager
// that does so, or for an undecorated window, there is no frame.
struct Extents {
  int left = 0, right = 0, top = 0, bottom = 0;
  bool operator==(const Extents&) const = default;
};

/// The frame's extents; nothing while the window manager has not framed the
/// window yet (its rectangle would then be the bare client's).
std::optional<Extents> FrameExtents(GtkWindow* win) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
  if (!gdk || !gtk_widget_get_visible(GTK_WIDGET(win))) return std::nullopt;
  GdkAtom atom = gdk_atom_intern_static_string("_NET_FRAME_EXTENTS");
  if (!GDK_IS_X11_WINDOW(gdk) || !gtk_window_get_decorated(win) ||
      !gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(gdk), atom))
    return Extents{};
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  std::optional<Extents> e;
  if (gdk_property_get(gdk, atom, gdk_atom_intern_static_string("CARDINAL"), 0, 16, FALSE, &type, &format, &length,
                       &data) &&
      format == 32 && length >= static_cast<gint>(4 * sizeof(long))) {
    const long* v = reinterpret_cast<const long*>(data);  // format 32 comes as longs
    e = Extents{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
  }
  g_free(data);
  return e;
}

bool IsFrameExtents(GdkEventProperty* e) {
  return e->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS");
}

struct Placement {
  bool move;
  int x, y;
  bool resize;
  int width, height;
};

// A size asked for and not seen yet. The window manager may frame a window
// after it was sized (at first, and after each hide and show), or change the
// frame: the size is then asked for again with the new frame.
struct SizeRequest {
  int width, height;
  std::optional<Extents> frame;  // the frame it was asked with; none: unknown
};
constexpr char kRequestKey[] = "mirlot-desktop-size-request";

SizeRequest* RequestOf(GtkWindow* win) { return static_cast<SizeRequest*>(g_object_get_data(G_OBJECT(win), kRequestKey)); }

void Apply(GtkWindow* win, const Placement& p, const Extents& frame) {
  // GTK sizes the client area; the frame's share comes off.
  if (p.resize)
    gtk_window_resize(win, std::max(1, p.width - frame.left - frame.right),
                      std::max(1, p.height - frame.top - frame.bottom));
  if (p.move) gtk_window_move(win, p.x, p.y);  // the frame's corner (north-west gravity)
}

// The client's rectangle as the server has it now (GTK's own record may lag
// behind), grown by the frame.
Rect FrameOf(GtkWindow* win, const Extents& frame) {
  Rect r;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
  if (gdk && gtk_widget_get_visible(GTK_WIDGET(win))) {
    gdk_window_get_origin(gdk, &r.x, &r.y);
    gdk_window_get_geometry(gdk, nullptr, nullptr, &r.width, &r.height);
  } else {
    gtk_window_get_position(win, &r.x, &r.y);
    gtk_window_get_size(win, &r.width, &r.height);
  }
  return {r.x - frame.left, r.y - frame.top, r.width + frame.left + frame.right, r.height + frame.top + frame.bottom};
}

// Runs a watcher's function; nothing may unwind into GTK's C frames.
template <class F>
void Guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window report failed: %s\n", e.what());
  }
}

GtkWindow* AsWindow(NativeWindow w) { return w && GTK_IS_WINDOW(w) ? GTK_WINDOW(w) : nullptr; }

// The state behind Watch, kept on the window itself.
struct WatchState {
  Watcher watcher;
  std::optional<Rect> last;  // what was last reported
  bool last_maximized = false;
  guint idle = 0;            // a report is scheduled
  GtkWindow* window = nullptr;
};
constexpr char kWatchKey[] = "mirlot-desktop-watch";

WatchState* WatchOf(GtkWindow* w) { return static_cast<WatchState*>(g_object_get_data(G_OBJECT(w), kWatchKey)); }

// Configure and state events come in an order chosen by the window manager
// (a maximise may show its new size before its new state); reporting once
// the burst is over, at low priority, sees both.
gboolean Report(gpointer data) {
  auto* watch = static_cast<WatchState*>(data);
  watch->idle = 0;
  // Nothing is reported of a window not yet framed, nor while a size waits
  // for the frame (it would be the bare client's).
  std::optional<Extents> frame = FrameExtents(watch->window);
  SizeRequest* request = RequestOf(watch->window);
  if (!frame || (request && !request->frame)) return G_SOURCE_REMOVE;
  Rect now = FrameOf(watch->window, *frame);
  if (request && request->width == now.width && request->height == now.height)
    g_object_set_data(G_OBJECT(watch->window), kRequestKey, nullptr);
  bool maximized = IsMaximized(watch->window);
  std::optional<Rect> before = watch->last;
  bool was_maximized = watch->last_maximized;
  watch->last = now;
  watch->last_maximized = maximized;
  // Copies: a callback may replace the watcher.
  Watcher w = watch->watcher;
  if (!before || before->width != now.width || before->height != now.height || was_maximized != maximized) {
    if (w.sized) Guarded([&] { w.sized(now.width, now.height, maximized); });
  }
  if (!before || before->x != now.x || before->y != now.y) {
    if (w.moved) Guarded([&] { w.moved(now.x, now.y, maximized); });
  }
  return G_SOURCE_REMOVE;
}

void Schedule(GtkWindow* w) {
  WatchState* watch = WatchOf(w);
  if (watch && !watch->idle) watch->idle = g_idle_add_full(G_PRIORITY_LOW, Report, watch, nullptr);
}

gboolean OnConfigure(GtkWidget* w, GdkEvent*, gpointer) {
  Schedule(GTK_WINDOW(w));
  return FALSE;
}

gboolean OnState(GtkWidget* w, GdkEventWindowState* e, gpointer) {
  if (e->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_WITHDRAWN)) Schedule(GTK_WINDOW(w));
  return FALSE;
}

gboolean OnProperty(GtkWidget* w, GdkEventProperty* e, gpointer) {
  if (!IsFrameExtents(e)) return FALSE;
  auto* win = GTK_WINDOW(w);
  std::optional<Extents> frame = FrameExtents(win);
  if (!frame) return FALSE;  // withdrawn; a new frame comes later
  if (SizeRequest* request = RequestOf(win); request && request->frame != frame) {
    Apply(win, {false, 0, 0, true, request->width, request->height}, *frame);
    request->frame = frame;
  }
  Schedule(win);
  return FALSE;
}

constexpr char kPropertyHookKey[] = "mirlot-desktop-property-hook";

// Follows the window manager's frame announcements, once per window.
void HookProperties(GtkWindow* win) {
  if (g_object_get_data(G_OBJECT(win), kPropertyHookKey)) return;
  gtk_widget_add_events(GTK_WIDGET(win), GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(win, "property-notify-event", G_CALLBACK(OnProperty), nullptr);
  g_object_set_data(G_OBJECT(win), kPropertyHookKey, win);
}

gboolean OnDelete(GtkWidget* w, GdkEvent*, gpointer) {
  WatchState* watch = WatchOf(GTK_WINDOW(w));
  if (!watch || !watch->watcher.closing) return FALSE;
  auto closing = watch->watcher.closing;
  bool keep = false;
  Guarded([&] { keep = closing(); });
  return keep ? TRUE : FALSE;
}

void FreeWatch(gpointer data) {
  auto* watch = static_cast<WatchState*>(data);
  if (watch->idle) g_source_remove(watch->idle);
  delete watch;
}

// The user this process acts for when it runs elevated through pkexec or
// sudo; nothing when it is not elevated or nobody is known.
std::optional<uid_t> InvokingUser() {
  if (geteuid() != 0) return std::nullopt;
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    char* end = nullptr;
    unsigned long uid = std::strtoul(v, &end, 10);
    if (*end == '\0' && uid != 0) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

// A hidden GTK window is placed anew by the window manager when shown again;
// the desktop keeps a hidden window's place, so we do.
constexpr char kPlaceKey[] = "mirlot-desktop-place";

void ShowInPlace(GtkWindow* win) {
  if (!gtk_widget_get_visible(GTK_WIDGET(win))) {
    if (auto* place = static_cast<Rect*>(g_object_get_data(G_OBJECT(win), kPlaceKey)))
      gtk_window_move(win, place->x, place->y);
  }
  gtk_widget_show(GTK_WIDGET(win));
}

}  // namespace

void Show(NativeWindow w) {
  if (auto* win = AsWindow(w)) ShowInPlace(win);
}

void Hide(NativeWindow w) {
  auto* win = AsWindow(w);
  if (!win || !gtk_widget_get_visible(GTK_WIDGET(win))) return;
  if (!gtk_window_is_maximized(win))
    g_object_set_data_full(G_OBJECT(win), kPlaceKey, new Rect(Frame(win)), [](gpointer p) { delete static_cast<Rect*>(p); });
  gtk_widget_hide(GTK_WIDGET(win));
}

void Maximize(NativeWindow w) {
  if (auto* win = AsWindow(w)) {
    gtk_window_maximize(win);
    ShowInPlace(win);
  }
}

void Restore(NativeWindow w) {
  if (auto* win = AsWindow(w)) {
    gtk_window_unmaximize(win);
    gtk_window_deiconify(win);
    ShowInPlace(win);
  }
}

void RequestClose(NativeWindow w) {
  if (auto* win = AsWindow(w)) gtk_window_close(win);
}

void Present(NativeWindow w) {
  if (auto* win = AsWindow(w)) {
    ShowInPlace(win);
    gtk_window_present(win);
  }
}

Error SetIconPng(NativeWindow w, const std::vector<std::uint8_t>& png) {
  auto* win = AsWindow(w);
  if (!win) return Error("not a window");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err);
  ok = gdk_pixbuf_loader_close(loader, ok ? &err : nullptr) && ok;
  Error result;
  if (ok) {
    gtk_window_set_icon(win, gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    result = Error(err ? err->message : "not an image");
  }
  if (err) g_error_free(err);
  g_object_unref(loader);
  return result;
}

Rect Frame(NativeWindow w) {
  auto* win = AsWindow(w);
  return win ? FrameOf(win, FrameExtents(win).value_or(Extents{})) : Rect{};
}

bool IsMaximized(NativeWindow w) {
  auto* win = AsWindow(w);
  return win && gtk_window_is_maximized(win);
}

Error Place(NativeWindow w, bool move, int x, int y, bool resize, int width, int height) {
  auto* win = AsWindow(w);
  if (!win) return Error("not a window");
  std::optional<Extents> frame = FrameExtents(win);
  Apply(win, {move, x, y, resize, width, height}, frame.value_or(Extents{}));
  if (resize) {
    HookProperties(win);
    g_object_set_data_full(G_OBJECT(win), kRequestKey, new SizeRequest{width, height, frame},
                           [](gpointer d) { delete static_cast<SizeRequest*>(d); });
  }
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win))) gdk_window_raise(gdk);
  return {};
}

Error Watch(NativeWindow w, Watcher watcher) {
  auto* win = AsWindow(w);
  if (!win) return Error("not a window");
  if (WatchState* watch = WatchOf(win)) {
    watch->watcher = std::move(watcher);
    return {};
  }
  auto* watch = new WatchState{std::move(watcher), std::nullopt, false, 0, win};
  g_object_set_data_full(G_OBJECT(win), kWatchKey, watch, FreeWatch);
  g_signal_connect(win, "configure-event", G_CALLBACK(OnConfigure), nullptr);
  g_signal_connect(win, "window-state-event", G_CALLBACK(OnState), nullptr);
  g_signal_connect(win, "delete-event", G_CALLBACK(OnDelete), nullptr);
  HookProperties(win);
  return {};
}

Error ExecuteAsUser(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error(std::strerror(EINVAL));
  std::vector<std::string> args;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  if (std::optional<uid_t> uid = InvokingUser()) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return Error("unknown user");
    args = {"setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(pw.pw_gid), "--init-groups",
            "--"};
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("HOME=") || e.starts_with("USER=") || e.starts_with("LOGNAME=");
    });
    env.push_back(std::string("HOME=") + pw.pw_dir);
    env.push_back(std::string("USER=") + pw.pw_name);
    env.push_back(std::string("LOGNAME=") + pw.pw_name);
  }
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> cargs, cenv;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargs[0], nullptr, &attr, cargs.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(std::strerror(rc));
  // Nobody waits for the program; reaping it here leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Error CreatePrivateFolder(const std::string& path, unsigned mode) {
  std::error_code ec;
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return Error(ec.message());
  // Born private: no moment in which others could enter it.
  if (mkdir(path.c_str(), mode & 0700) != 0 && errno != EEXIST) return Error(std::strerror(errno));
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Error(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Error(std::strerror(ENOTDIR));
  if (st.st_uid != geteuid()) return Error(std::strerror(EPERM));
  if (chmod(path.c_str(), mode & 0700) != 0) return Error(std::strerror(errno));
  return {};
}

bool IsElevated() { return geteuid() == 0; }

}  // namespace mirlot::platform::desktop
